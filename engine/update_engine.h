// The update engine: one reader's update, shared by every program.
//
// How a front end uses it:
//   1. Implement UpdateFrontEnd (front_end.h): the status lines and the other
//      notifications, and Policy(), the data that says where this program's
//      run differs from the others' (kConsolePolicy, kDialogPolicy, or one of
//      its own).
//   2. Make an UpdateEngine with that front end and a ReaderSession: the
//      session owns the reader's handle and log (the process log and the first
//      reader found by default; a log of its own and a USB port for one reader
//      among several). The engine owns the session; nothing else closes or
//      resets its handle.
//   3. Unattended (the console, pvreader update): RunUnattended() runs Session
//      Start, settings, files, identify, match, update and Session End, and
//      returns the Outcome: the step it ended in, the kind of ending and its
//      detail. CauseText(outcome) is the line that names the cause, for
//      tables and logs; the status lines stay as the program always showed.
//   4. Interactive (the dialog): LoadSettings() once, then on a worker
//      ReadIdentity() after a locate (the scan), MatchFirmware() on the UI
//      thread, RunUpdate() on a worker. Each returns an Outcome or its answer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/front_end.h"
#include "engine/outcome.h"
#include "engine/reader_lock.h"
#include "engine/reader_session.h"
#include "engine/update_settings.h"

inline constexpr const char* kVersionString = "PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G";
inline constexpr const char* kSettingsPath = "./PVSeriesFirmwareUpdater.ini";

// The identity strings of a reader as one read found them, with whether each
// query succeeded: a string that is empty because its query failed is not the
// same as one that the reader legitimately does not have.
struct ReaderIdentity {
    // The result code of the first read's open when it failed, else 0.
    std::uint32_t openError = 0;
    std::string firmware;
    std::string boot;
    std::string serial;
    bool firmwareRead = false;
    bool bootRead = false;
    bool serialRead = false;
};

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
    // Checked as closing is (a reader just seen is confirmed first): a stop
    // asked for by a signal ends the update's wait for its restarted reader.
    const std::atomic<bool>* interrupted = nullptr;
    // Keep the time limit also after a locate that found the shared product
    // id, which otherwise waits without limit: the update's wait for a
    // restarted reader must end even when the reader does not come back.
    bool alwaysLimited = false;
    // Confirm a reader just seen even when closing is set, so that closing
    // ends the wait only while no reader is there: the update's wait gives up
    // on a reader that does not come back, but not on one that is back.
    bool confirmWhenClosing = false;
    // Seconds the locate lasts at most when the settings give it no limit;
    // 0: none.
    std::int32_t fallbackLimit = 0;
};

class UpdateEngine {
public:
    // An engine on a session of its own: by default the process's log and the
    // first reader found (the console's and the dialog's). Several engines
    // with sessions for different ports may run at once, one thread each. The
    // front end also hears of every reader open on the session that the
    // system refuses (UpdateFrontEnd::ReaderOpenRefused).
    explicit UpdateEngine(UpdateFrontEnd& frontEnd, ReaderSession session = ReaderSession());
    ~UpdateEngine();
    UpdateEngine(const UpdateEngine&) = delete;
    UpdateEngine& operator=(const UpdateEngine&) = delete;

    UpdateFrontEnd& frontEnd() const { return frontEnd_; }
    ReaderSession& session() { return session_; }

    // Hooks of the unattended run, all optional.
    struct RunHooks {
        // After the reader was identified (the serial is known), before the match.
        std::function<void()> identified;
        // Right after identified: true when the reader needs no update (it
        // already has what the update would write). The run then ends there,
        // successfully and with nothing written, after "Session End".
        std::function<bool()> needsNoUpdate;
        // After a complete update, before "Session End": more steps (the wait
        // for the reader's return, a read-back) whose outcome is the run's.
        std::function<Outcome()> afterUpdate;
    };
    // The unattended run of one update: "Session Start", settings, files,
    // identify, match, update, "Session End" (after the update or a reader
    // that was not found; not after the stops before the reader is looked for
    // or at a firmware mismatch). The caller opens the session log first.
    Outcome RunUnattended(const RunHooks& hooks = {});

    // Reads the settings file at path into settings and recognises the reader
    // series from the part numbers in the bootloader and application file
    // names. Returns 1 when a series was recognised (the settings are then
    // logged), 0 when not (nothing is logged).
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

    // Reads the firmware, boot and serial strings of the located reader, in
    // that order (each read opens the reader afresh, the boot string's uses
    // the firmware read's handle). stop, when given and set, ends the reads
    // before the next one. Changes nothing in the engine.
    ReaderIdentity ReadIdentity(const std::atomic<bool>* stop = nullptr);

    // Console: waits for the reader, takes its lock (LockReader), reads its
    // firmware, boot and serial strings and shows them. 0 when a reader was
    // found, -1 when not (then no status line is shown), -2 when another
    // program holds its lock (the status line says who).
    int IdentifyUnit();
    // After IdentifyUnit: the outcome when the system refused to open the
    // reader (permissions, another program's claim, a disabled reader).
    std::optional<Outcome> RefusedOpen() const;

    // Takes the lock of the reader (reader_lock.h) on the session's port, or
    // on the port of the first attached reader of the series, unless the
    // engine holds it already. On refusal shows one status line that names
    // the holder and returns the InUse outcome; the reader is not touched.
    Outcome LockReader();
    // Lets go of the lock (the end of an update or of a run).
    void UnlockReader() { readerLock_.reset(); }

    // Checks that the configured bootloader, application and boot.ini files
    // exist (file or directory), in that order; empty names pass. The first
    // missing one is shown ("... File missing - <name>") and fails the check.
    Outcome CheckFiles();
    // Before the update changes anything: every file it would send that
    // exists must be a regular file this program can read. The first that is
    // not is shown ("Update stopped before it changed the unit - <name> is
    // <why>") and fails the check (ImageFile). RunUpdate checks this first.
    Outcome CheckImages();
    bool VerifyFiles() { return CheckFiles().ok(); }

    // Compares the reader's boot and firmware strings with the configured file
    // names: the bootloader check, which also chooses m_SelectedBootloaderFile,
    // then the application check. A mismatch asks the front end whether to go
    // on, in its program's words. True to go on with the update.
    bool MatchFirmware();

    // The update: bootloader restore, soft boot and wait for the reader, then
    // the application and configuration files copied into the reader's flash,
    // then a final soft boot. Told through the front end; returns when the
    // sequence has ended, successfully or not, after UpdateFinished. The
    // dialog runs it on a worker thread, which owns the identity strings
    // until UpdateFinished. Ok when it went through to the final reboot.
    Outcome RunUpdate();

    // Reads every file the update copies back from the reader's flash, on the
    // handle the last open left, and compares it byte for byte with the local
    // file. Shows "Verify of <name> complete" or "Verify of <name> failed -
    // <why>" for each configured file. Ok when all were the same, else the
    // first difference.
    Outcome VerifyCopies();

    // The settings, read by SettingsFromIni.
    UpdateSettings settings;

    // The bootloader image the update writes, chosen by the firmware match.
    std::string m_SelectedBootloaderFile;

    // Identity of the attached reader; empty when not read.
    std::string serialString;
    std::string firmwareString;
    std::string bootString;
    // Whether the firmware and boot strings above could be read (false when
    // their query failed, true for a string the reader does not have).
    bool firmwareRead = true;
    bool bootRead = true;
    // Whether serialString is the serial the reader answered with; only then
    // does the update hold every reopen to it.
    bool serialRead = false;

    // Outcome of the last locate: 0 none, 1 found by a series product id,
    // 2 found by the shared product id.
    std::int32_t locateState = 0;

    // Console "-o": a firmware mismatch is reported and the update goes on.
    bool overrideMismatch = false;

    std::string settingsPath;

private:
    // The session's port, or else the port of the first attached reader of
    // the series ("" when there is none).
    std::string PortToPin() const;

    UpdateFrontEnd& frontEnd_;
    ReaderSession session_;
    std::uint32_t identifyOpenError_ = 0;
    std::optional<ReaderLock> readerLock_;
    Outcome lockRefusal_;  // the last refusal of LockReader
};
