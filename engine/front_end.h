// The notifications the update engine sends to the program that runs it.
// The console program and the dialog program each implement them; the engine
// holds a reference to its front end and calls nothing else of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// The program a front end belongs to. The two programs run the same update but
// differ in a few steps: the wording of the mismatch questions, which status
// lines they show, and how a failed reopen of the reader is caught.
enum class FrontEndKind { Console, Dialog };

class UpdateFrontEnd {
public:
    virtual ~UpdateFrontEnd() = default;

    // The dialog's steps unless a front end says otherwise; the console
    // program overrides this.
    virtual FrontEndKind Kind() const { return FrontEndKind::Dialog; }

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

    // Set once the program has been asked to close; the update's wait for the
    // restarted reader then gives up at its next pause. Null: nothing closes
    // the program while it updates (the console).
    virtual const std::atomic<bool>* ClosingFlag() const { return nullptr; }

    // One line of the settings report. Every line goes to the session log (by
    // default the process's); a front end that shows the settings (the
    // console) or whose engine keeps a log of its own overrides this. Lines
    // that are never shown do not come here.
    virtual void ShowSettingsLine(const std::string& text);

    // Beside the specified notifications, for front ends that show more than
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

// For the start of both programs' main(). Once the reader is being written,
// the update must run to its own end, so a reader of the program's output
// that goes away (a closed pipe, an ended terminal or ssh session) must not
// end the program: SIGPIPE and SIGHUP are ignored, writes to the output then
// fail and are skipped, and the session log still gets every line.
void KeepRunningWhenOutputGoes();
