#include "console/console_updater.h"

#include <cstdio>
#include <cstring>

#include <stdio_ext.h>

#include "engine/session_log.h"
#include "engine/string_printf.h"

bool OverrideRequested(int argc, const char* const* argv)
{
    return argc > 1 && std::strcmp(argv[1], "-o") == 0;
}

void ConsoleUpdater::ShowStatus(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Whoever watches a long locate or update sees each line as it happens.
    if (std::fflush(stdout) != 0) {
        // Nobody reads our output any more (SIGPIPE is ignored, so a closed
        // pipe gives EPIPE here). The line is dropped rather than kept for a
        // later write, and the update goes on: the session log below has it.
        __fpurge(stdout);
        std::clearerr(stdout);
    }
    LogLine(text);
}

bool ConsoleUpdater::AskContinue(const std::string& question)
{
    ShowStatus(question);
    if (!engine.overrideMismatch)
        return false;
    ShowStatus("Override option selected");
    return true;
}

void ConsoleUpdater::Run()
{
    OpenSessionLog(".", false);
    EnableSessionLog();
    ShowStatus(StringPrintf("Session Start - Version %s\n\n", kVersionString));

    engine.settingsPath = kSettingsPath;
    if (!engine.SettingsFromIni(engine.settingsPath)) {
        ShowStatus("Mismatch or unrecognized firmware in the " + engine.settingsPath + " file");
        return;
    }

    if (!engine.VerifyFiles())
        return;

    if (engine.IdentifyUnit() != 0) {
        ShowStatus("No PV Series Reader found");
    } else {
        // A mismatch without "-o" ends the run here, without "Session End".
        if (!engine.MatchFirmware())
            return;
        engine.RunUpdate();
    }

    ShowStatus(StringPrintf("Session End -  Version %s\n\n", kVersionString));
}
