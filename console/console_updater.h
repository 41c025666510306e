// The console front end: status lines on standard output and in the session
// log, and the run of one update in its fixed order.
#pragma once

#include <cstdio>
#include <string>

#include "console/progress_line.h"
#include "engine/front_end.h"
#include "engine/update_engine.h"

// True when the first argument is exactly "-o"; later arguments are ignored.
bool OverrideRequested(int argc, const char* const* argv);

inline constexpr const char* kConsoleProgramName = "PVSeriesFirmwareUpdaterConsole";

// "--help" and "--version", only as the exact first argument: the text to
// print on standard output before exiting with status 0. Empty for every
// other command line, which runs an update.
std::string InformationRequested(int argc, const char* const* argv);

class ConsoleUpdater final : public UpdateFrontEnd {
public:
    // Status lines go to standard output; the progress line and the advice
    // about a reader that cannot be opened go to diagnostics (standard error).
    // A session log that cannot be written is said once on diagnostics too.
    // overrideMismatch ("-o"): a firmware mismatch is reported and the update
    // goes on.
    explicit ConsoleUpdater(bool overrideMismatch = false, std::FILE* diagnostics = stderr);
    ~ConsoleUpdater() override;

    // One run: session log, settings, reader, update. Every ending is told by
    // the status lines and is one entry in the system journal (when there is
    // one); the caller exits with status 0, or with 128 + the signal when the
    // outcome is Interrupted.
    Outcome Run();

    const FrontEndPolicy& Policy() const override { return kConsolePolicy; }
    void ShowStatus(const std::string& text) override;
    void SetStatusText(const std::string&) override {}
    void RefreshDisplay() override {}
    void StepProgress() override {}
    bool AskContinue(const std::string& question) override;
    void UpdateFinished() override {}
    void ShowSettingsLine(const std::string& text) override { ShowStatus(text); }
    // Said once per run, on diagnostics only: the status lines and the log
    // keep their texts.
    void ReaderOpenRefused(const std::string& advice) override;
    void TransferProgress(std::uint64_t done, std::uint64_t total) override;

private:
    UpdateEngine engine_{*this};
    bool overrideMismatch_;
    std::FILE* diagnostics_;
    ProgressLine progress_;
    std::string refusal_;           // the advice of the first refused open
    std::size_t transfersDone_ = 0;  // transfers that reached their end
};
