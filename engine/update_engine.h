// The update engine: one reader's update, shared by every program.
//
// How a front end uses it:
//   1. Implement UpdateFrontEnd (front_end.h): the status lines and the other
//      notifications, and Policy(), the data that says where this program's
//      run differs from the others' (kConsolePolicy, kDialogPolicy, or one of
//      its own). A mismatch question is answered by the front end; whether
//      "-o" was given is its own business.
//   2. Make an UpdateEngine with that front end and a ReaderSession: the
//      session owns the reader's handle and log (the process log and the first
//      reader found by default; a log of its own and a USB port for one reader
//      among several). The engine owns the session; nothing else reaches it.
//   3. Unattended (the console, pvreader update): RunUnattended(settingsPath)
//      runs Session Start, settings, files, identify, match, update and
//      Session End, and returns the Outcome: the step it ended in, the kind of
//      ending and its detail (outcome_text.h names it).
//   4. Interactive (the dialog): SettingsFromIni() once, then Identify() on a
//      worker (the scan) which hands back the identity as a value,
//      MatchFirmware(identity) on the UI thread, and RunUpdate(plan, identity)
//      on a worker. Each returns an Outcome or its answer.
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
#include "engine/update_plan.h"
#include "engine/update_settings.h"

inline constexpr const char* kVersionString = "PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G";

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

// The first "Unit Found" line: "Unit Found - Firmware <firmware>, Boot <boot>".
std::string UnitFoundLine(const std::string& firmware, const std::string& boot);

// The version a reader reports once it runs an image: the image's file name
// without its extension ("FW31484-01-03.bin" gives "FW31484-01-03").
std::string VersionOfImage(const std::string& file);
// Whether a reader that reports this firmware or boot string runs the image
// (compared without case); an empty image name asks for nothing.
bool ReportsVersion(const std::string& reported, const std::string& image);

// The bootloader image the firmware match chooses for a reader with this
// boot string: of a configured pair the one that carries its part number,
// else the bootloader file. It asks nothing.
std::string BootloaderFileFor(const UpdateSettings& settings, const std::string& boot);

// The reader already runs the configured firmware and bootloader: its
// firmware name is the application file's name and its boot string the
// (alternative) bootloader file's, without their extensions, compared without
// case. A string that could not be read never counts as current.
bool AlreadyCurrent(const ReaderIdentity& identity, const UpdateSettings& settings);

// The firmware match's answer: whether the update goes on, and with which
// bootloader image.
struct FirmwareMatch {
    bool proceed = false;
    std::string bootloaderFile;
};

// How the reader's strings fit the configured files, asking nobody: whether
// its bootloader and its application are of the files' series, the subjects
// a mismatch question names, and the bootloader image the match chooses.
struct FirmwareFit {
    bool bootloader = false;
    bool application = false;
    const char* bootloaderSubject = "Bootloader";
    const char* applicationSubject = "Application";
    std::string bootloaderFile;
    bool Fits() const { return bootloader && application; }
};
FirmwareFit FitOf(const ReaderIdentity& identity, const UpdateSettings& settings);

// Checks that the configured bootloader, application and boot.ini files
// exist (file or directory), in that order; empty names pass. The first
// missing one fails the check: FileMissing with the file, and the role as the
// detail, which MissingFileLine turns into its status line ("Bootloader File
// missing - <name>").
Outcome CheckFiles(const UpdateSettings& settings);
std::string MissingFileLine(const Outcome& missing);

// How Identify finds and reads the reader.
struct IdentifyOptions {
    LocateHooks locate;
    // Pin the session to the reader found and take its lock (reader_lock.h),
    // held until UnlockReader: an unattended run holds the reader from here to
    // its end. The dialog's scan holds nothing; its update locks the reader.
    bool hold = true;
    // Show the "Unit Found" lines (or, with a policy that stops at a refused
    // open, the refusal) through the front end.
    bool announce = true;
    // Checked before each identity read: when set, Identify ends with
    // Cancelled.
    const std::atomic<bool>* stop = nullptr;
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
    const UpdateSettings& settings() const { return settings_; }
    // The USB port the session follows ("" while it follows none).
    const std::string& port() const { return session_.port(); }
    // Outcome of the last locate.
    enum class Located { None, BySeriesId, BySharedId };
    Located locateState() const { return locateState_; }

    // The identity of the reader the engine works with: the last Identify's,
    // then the one RunUpdate was given, whose strings the update empties as
    // it changes the reader (the boot string at the first open, the firmware
    // at the application's erase, with the dialog's policy the serial at the
    // final reboot). Read by the thread that runs the engine.
    const std::string& serialString() const { return identity_.serial; }
    const std::string& firmwareString() const { return identity_.firmware; }
    const std::string& bootString() const { return identity_.boot; }

    // Hooks of the unattended run, all optional.
    struct RunHooks {
        // After the reader was identified, before the match.
        std::function<void(const ReaderIdentity&)> identified;
        // Right after identified: true when the reader needs no update (it
        // already has what the update would write). The run then ends there,
        // successfully and with nothing written, after "Session End".
        std::function<bool(const ReaderIdentity&)> needsNoUpdate;
        // Before the update: the plan it runs.
        std::function<void(const UpdatePlan&)> planned;
        // After a complete update, before "Session End": more steps (the wait
        // for the reader's return, a read-back) whose outcome is the run's.
        std::function<Outcome(const UpdatePlan&)> afterUpdate;
    };
    // The unattended run of one update: "Session Start", settings, files,
    // identify, match, update, "Session End" (after the update or a reader
    // that was not found; not after the stops before the reader is looked for
    // or at a firmware mismatch). The caller opens the session log first.
    Outcome RunUnattended(const std::string& settingsPath, const RunHooks& hooks = {});

    // Reads the settings file at path and recognises the reader series from
    // the part numbers in the bootloader and application file names. True
    // when a series was recognised (the settings are then logged), false when
    // not (nothing is logged).
    bool SettingsFromIni(const std::string& path);
    // Works with settings read elsewhere (recognised or not); nothing is
    // logged.
    void UseSettings(UpdateSettings settings) { settings_ = std::move(settings); }

    // Waits until a reader of the configured series is attached and sets
    // locateState(). The time limit is locateUSBTimeout / 1000 whole seconds
    // (none when that is 0 or less, and none after a locate that found the
    // shared product id); the locate gives up in the first pass that starts
    // more than the limit after its start. Passes are 100 ms apart; a hit of a
    // series product id is confirmed by searching again until it is found.
    void LocateReader(const LocateHooks& hooks = {});

    // Waits for the reader to come back after a soft boot, within the plan's
    // bounds; gives up early when the front end closes (with a reader not
    // there) or, when given, interrupted is set. Ok when it is back; NotFound
    // (of step) when not.
    Outcome WaitForReturn(const UpdatePlan& plan, UpdateStep step,
                          const std::atomic<bool>* interrupted = nullptr);

    // Finds the reader (locate), optionally pins and locks it, and reads its
    // firmware, boot and serial strings. The identity, or: NotFound (step
    // Locate) when no reader came, InUse when another program holds it (with
    // hold, one status line names the holder; without, the reader is not
    // opened and the outcome's detail names the holder), Cancelled when options.stop was set, and
    // with a policy that stops at a refused open, the refusal.
    OrOutcome<ReaderIdentity> Identify(const IdentifyOptions& options = {});

    // Takes the lock of the reader (reader_lock.h) on the session's port, or
    // on the port of the first attached reader of the series, unless the
    // engine holds it already. On refusal shows one status line that names
    // the holder and returns the InUse outcome; the reader is not touched.
    Outcome LockReader();
    // The clock the locate's pauses and limit and the link test read.
    void UseClock(base::Clock& clock) { session_.UseClock(clock); }
    // Lets go of the lock (the end of an update or of a run).
    void UnlockReader()
    {
        readerLock_.reset();
        session_.TolerateBriefClaims(false);
    }
    // When another program holds the lock of the reader the engine would
    // open (the session's port, else the first attached reader of the
    // series): "the reader on port 1-1 is being updated by pid N (name)";
    // else "" (also while this engine holds the lock itself). Asked by a
    // program that only looks at the reader before it opens it.
    std::string HeldElsewhere() const;

    // CheckFiles (above) on the settings read; a missing file's line is shown.
    Outcome CheckFiles();
    bool VerifyFiles() { return CheckFiles().ok(); }

    // Compares the reader's boot and firmware strings with the configured file
    // names: the bootloader check, which also chooses the bootloader image,
    // then the application check. A mismatch asks the front end whether to go
    // on, in its program's words.
    FirmwareMatch MatchFirmware(const ReaderIdentity& identity);
    // The plan of the update for the bootloader image the match chose.
    UpdatePlan Plan(const FirmwareMatch& match) const;

    // The update of the reader identified: bootloader restore, soft boot and
    // wait for the reader, then the application and configuration files copied
    // into the reader's flash, then a final soft boot. Told through the front
    // end; returns when the sequence has ended, successfully or not, after
    // UpdateFinished. Ok when it went through to the final reboot.
    Outcome RunUpdate(const UpdatePlan& plan, const ReaderIdentity& identity);

    // Reads every file the plan copies back from the reader's flash, on the
    // handle the last open left, and compares it byte for byte with the local
    // file. Shows "Verify of <name> complete" or "Verify of <name> failed -
    // <why>" for each configured file. Ok when all were the same, else the
    // first difference.
    Outcome VerifyCopies(const UpdatePlan& plan);

    // Reads the identity of the reader on the session's port, without a locate.
    ReaderIdentity ReadIdentity(const std::atomic<bool>* stop = nullptr) { return session_.ReadIdentity(stop); }
    // The dialog's link test on the reader the last read opened (see
    // ReaderSession::CheckConnection).
    int CheckConnection(const std::atomic<bool>* stop) { return session_.CheckConnection(stop); }
    // The dialog's monitor: the serial of the reader, read afresh; "" when it
    // cannot be read.
    std::string ReadSerial() { return session_.ReadSerial(); }
    // Restarts the reader (the dialog's reset); stop ends the wait for it to
    // leave the bus.
    Outcome SoftBoot(const std::atomic<bool>* stop) { return session_.SoftBoot(UpdateStep::Restart, stop); }

private:
    // The session's port, or else the port of the first attached reader of
    // the series ("" when there is none).
    std::string PortToPin() const;
    // Shows the line that names another reader found on the pinned port.
    Outcome Told(Outcome outcome);

    // The steps of RunUpdate. BootloaderStep: the restore, then the restart
    // into the new bootloader.
    Outcome BootloaderStep(const UpdatePlan& plan);
    Outcome Restore(const UpdatePlan& plan);
    Outcome Restart(const UpdatePlan& plan);
    Outcome Copy(const UpdatePlan::Copy& copy);
    Outcome FinalReboot();
    // next and file: the step the update was about to start and its file.
    Outcome Interrupted(UpdateStep next, const UpdatePlan& plan, const std::string& file = {});

    UpdateFrontEnd& frontEnd_;
    ReaderSession session_;
    UpdateSettings settings_;
    ReaderIdentity identity_;
    Located locateState_ = Located::None;
    std::optional<ReaderLock> readerLock_;
    // What the running update has written, for the interruption's line.
    bool restored_ = false;
    std::vector<std::string> written_;
};
