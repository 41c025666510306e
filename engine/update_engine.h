// The state of one program run and the engine operations that work on it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/front_end.h"

class ReaderSession;

inline constexpr const char* kVersionString = "PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G";
inline constexpr const char* kSettingsPath = "./PVSeriesFirmwareUpdater.ini";

// The USB product id that every series shows besides its own ids.
inline constexpr std::int32_t kSharedProductId = 0x0040;

// What a locate run on a worker thread shares with the dialog that waits for
// it. Every hook is optional; the console's locate uses none.
struct LocateHooks {
    // Checked after every 100 ms sleep: when set, the locate ends at once
    // without a reader.
    const std::atomic<bool>* closing = nullptr;
    // Cleared at the start; the result of every device search is stored.
    std::atomic<bool>* readerPresent = nullptr;
    // Called at the start, after a hit of the shared product id and after
    // every confirmation search (the dialog posts its refresh message).
    std::function<void()> refresh;
    // Keep the time limit also after a locate that found the shared product
    // id, which otherwise waits without limit: the update's wait for a
    // restarted reader must end even when the reader does not come back.
    bool alwaysLimited = false;
    // Confirm a reader just seen even when closing is set, so that closing
    // ends the wait only while no reader is there: the update's wait gives up
    // on a reader that does not come back, but not on one that is back.
    bool confirmWhenClosing = false;
};

class UpdateEngine {
public:
    // An engine on the process's reader session (readerHandle, the process
    // log, the first reader found): the console's and the dialog's.
    explicit UpdateEngine(UpdateFrontEnd& frontEnd);
    // An engine on a session of its own: its reader handle, its log and the
    // port of its reader. Several such engines may run at once, one thread each.
    // The front end also hears of every reader open on the session that the
    // system refuses (UpdateFrontEnd::ReaderOpenRefused) while the engine exists.
    UpdateEngine(UpdateFrontEnd& frontEnd, ReaderSession& session);
    ~UpdateEngine();
    UpdateEngine(const UpdateEngine&) = delete;
    UpdateEngine& operator=(const UpdateEngine&) = delete;

    UpdateFrontEnd& frontEnd() const { return frontEnd_; }
    ReaderSession& session() const { return session_; }

    // Reads the settings file at path and recognises the reader series from
    // the part numbers in the bootloader and application file names. Returns
    // 1 when a series was recognised (the settings are then logged), 0 when
    // not (nothing is logged).
    int SettingsFromIni(const std::string& path);

    // Waits until a reader of the configured series is attached and sets
    // locateState. The time limit is locateUSBTimeout / 1000 whole seconds
    // (none when that is 0 or less, and none after a locate that found the
    // shared product id); the locate gives up in the first pass that starts
    // more than the limit after its start. Passes are 100 ms apart; a hit of a
    // series product id is confirmed by searching again until it is found.
    void LocateReader(const LocateHooks& hooks = {});

    // The dialog's locate: LocateReader on a worker thread, waited for without
    // limit. 0 when a reader was found, kNoReaderLocated when not.
    int LocateReaderOnWorker(const LocateHooks& hooks);

    // Console: waits for the reader, reads its firmware, boot and serial
    // strings and shows them. 0 when a reader was found, -1 when not (then no
    // status line is shown).
    int IdentifyUnit();

    // Checks that the configured bootloader, application and boot.ini files
    // exist (file or directory), in that order; empty names pass. The first
    // missing one is shown ("... File missing - <name>") and fails the check.
    bool VerifyFiles();

    // Compares the reader's boot and firmware strings with the configured file
    // names: the bootloader check, which also chooses m_SelectedBootloaderFile,
    // then the application check. A mismatch asks the front end whether to go
    // on, in its program's words. The dialog also shows the bootloader chosen.
    // True to go on with the update.
    bool MatchFirmware();

    // The update: bootloader restore, soft boot and wait for the reader, then
    // the application and configuration files copied into the reader's flash,
    // then a final soft boot. Told only through the front end; returns when
    // the sequence has ended, successfully or not, after UpdateFinished. The
    // dialog runs it on a worker thread, which owns the identity strings
    // until UpdateFinished. True when it went through to the final reboot;
    // the console and the dialog tell the outcome by the status lines alone.
    bool RunUpdate();

    // Reads every file the update copies back from the reader's flash, on the
    // handle the last open left, and compares it byte for byte with the local
    // file. Shows "Verify of <name> complete" or "Verify of <name> failed -
    // <why>" for each configured file. True when all were the same.
    bool VerifyCopies();

    // Settings, read by SettingsFromIni (milliseconds unless noted).
    std::int32_t locateUSBTimeout = 30000;
    std::int32_t locateUSBTimeoutRest = 10000;  // logged only
    std::int32_t formatTimeout = 60000;         // logged only
    std::int32_t copyTimeout = 30000;           // logged only
    bool removeDevices = false;                 // logged only
    std::string m_BootloaderFile;
    std::string m_BootloaderAltFile;
    std::string m_ApplicationFile;
    std::string m_BootIniFile;
    std::string m_N5OSFile;
    std::string m_N5AppFile;

    // Series identification: 0 until a series is recognised, then 1 to 4.
    std::int32_t series = 0;
    // Product ids the locate looks for, in index order; entry 0 is the shared
    // id, entries 1 and 2 come from the series, 0 marks an empty entry.
    std::array<std::int32_t, 10> usbProductIds{};
    // Caption of the dialog's scan button for the recognised series; empty
    // until one is recognised. The dialog applies it, the console ignores it.
    std::string scanButtonCaption;

    // The bootloader image the update writes, chosen by the firmware match.
    std::string m_SelectedBootloaderFile;

    // Identity of the attached reader; empty when not read.
    std::string serialString;
    std::string firmwareString;
    std::string bootString;

    // Outcome of the last locate: 0 none, 1 found by a series product id,
    // 2 found by the shared product id.
    std::int32_t locateState = 0;

    // Console "-o": a firmware mismatch is reported and the update goes on.
    bool overrideMismatch = false;

    std::string settingsPath;

private:
    UpdateFrontEnd& frontEnd_;
    ReaderSession& session_;
};
