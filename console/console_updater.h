// The console front end: status lines on standard output and in the session
// log, and the run of one update in its fixed order.
#pragma once

#include <string>

#include "engine/front_end.h"
#include "engine/update_engine.h"

// True when the first argument is exactly "-o"; later arguments are ignored.
bool OverrideRequested(int argc, const char* const* argv);

class ConsoleUpdater final : public UpdateFrontEnd {
public:
    ConsoleUpdater() = default;

    // One run: session log, settings, reader, update. Every ending is told by
    // the status lines; the caller exits with status 0 whatever happened.
    void Run();

    FrontEndKind Kind() const override { return FrontEndKind::Console; }
    void ShowStatus(const std::string& text) override;
    void SetStatusText(const std::string&) override {}
    void RefreshDisplay() override {}
    void StepProgress() override {}
    bool AskContinue(const std::string& question) override;
    void UpdateFinished() override {}
    void ShowSettingsLine(const std::string& text) override { ShowStatus(text); }

    UpdateEngine engine{*this};
};
