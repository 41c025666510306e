// The notifications the update engine sends to the program that runs it.
// The console program and the dialog program each implement them; the engine
// holds a reference to its front end and calls nothing else of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Where the programs' runs of the same update differ, as data: the engine asks
// its front end for this once and follows it; it never asks which program it
// serves.
struct FrontEndPolicy {
    // The end of a firmware mismatch question.
    const char* mismatchEnding;
    // "Bootloader File to be used - <file>" after the bootloader check.
    bool showSelectedBootloader;
    // A failed first open ends the update at once with "Failed to open reader
    // link, aborting FirmareUpdater" (else the failure shows at the restore).
    bool stopWhenFirstOpenFails;
    // After the restart: "Update of Bootloader complete" (and a progress step)
    // when the reader is back; the failure line right after the restart.
    bool reportBootloaderReturn;
    // A file that is not configured still gets its "Update of <name> complete".
    bool reportSkippedFiles;
    // The final soft boot comes before "Update of unit Completed", with the
    // step text, a refresh and "Final Reboot of unit initiated" after it, and
    // the serial string cleared (the dialog reads the identity again).
    bool rebootBeforeCompletedLine;
    // A reader found but refused by the system (EACCES, EPERM, EBUSY) or
    // de-authorised ends the run at once after the locate, with one status
    // line naming the cause (else the identity reads fail and the match asks).
    bool stopWhenRefused = false;
    // Seconds the wait for a restarting reader lasts at most when the
    // settings give it no limit; 0: the settings decide alone.
    int restartWaitLimit = 0;
};

inline constexpr FrontEndPolicy kConsolePolicy{
    "(Use -o command line param to override.)", false, false, false, true, false};
inline constexpr FrontEndPolicy kDialogPolicy{"Do you wish to continue?", true, true, true, false, true};

class UpdateFrontEnd {
public:
    virtual ~UpdateFrontEnd() = default;

    // The dialog's steps unless a front end says otherwise.
    virtual const FrontEndPolicy& Policy() const { return kDialogPolicy; }

    // A status line the user sees; implementations also hand it to LogLine.
    virtual void ShowStatus(const std::string& text) = 0;
    // The text that names the step in progress.
    virtual void SetStatusText(const std::string& text) = 0;
    // Redraw whatever shows the engine's state.
    virtual void RefreshDisplay() = 0;
    // One step of the update is done.
    virtual void StepProgress() = 0;
    // A mismatch question; true to go on.
    virtual bool AskContinue(const std::string& question) = 0;
    // The update sequence has ended, successfully or not.
    virtual void UpdateFinished() = 0;

    // One line of the settings report. Every line goes to the session log (by
    // default the process's); a front end that shows the settings (the
    // console) or whose engine keeps a log of its own overrides this. Lines
    // that are never shown do not come here.
    virtual void ShowSettingsLine(const std::string& text);

    // Set once the program has been asked to close; the update's wait for the
    // restarted reader then gives up at its next pause. Null: nothing closes
    // the program while it updates (the console).
    virtual const std::atomic<bool>* ClosingFlag() const { return nullptr; }

    // Beside the notifications above, for front ends that show more than
    // the status lines; by default they show nothing.

    // An attached reader could not be opened for a reason the user can mend
    // (see LastOpenRefusal): the advice, one line. Comes on the thread that
    // tried the open, at every refused open; showing it once is the front
    // end's choice. Never a status line or a session-log line.
    virtual void ReaderOpenRefused(const std::string& advice);
    // Bytes of the transfer in progress (the bootloader image during its
    // restore, a file during its copy) that have reached the reader: 0 of
    // total when it starts, then after every piece, total of total at its end.
    virtual void TransferProgress(std::uint64_t done, std::uint64_t total);
};
