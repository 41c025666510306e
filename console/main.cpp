// PVSeriesFirmwareUpdaterConsole [-o | --help | --version]
//
// Updates the firmware of one attached PV Series reader without asking
// anything. "-o" (first argument, exactly) goes on after a firmware mismatch;
// "--help" and "--version" print their text and touch neither reader nor log.
// Exit status: 1 when the USB library cannot be initialised; 128 + the signal
// (130, 143) when SIGINT or SIGTERM stopped the update or ended the program;
// 0 after every other run, whatever its outcome, which the last status lines
// and the session log tell.
#include <cstdio>
#include <string>

#include "console/console_updater.h"
#include "engine/process_signals.h"
#include "rdr/usb/platform.h"

int main(int argc, char** argv)
{
    if (!process_signals::Install())
        std::perror("PVSeriesFirmwareUpdaterConsole: cannot set up the signal handling");

    if (const std::string text = InformationRequested(argc, argv); !text.empty()) {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (!PlatformInit()) {
        std::fputs("Fatal Error: USB initialization failed\n", stdout);
        return 1;
    }

    ConsoleUpdater updater(OverrideRequested(argc, argv));
    const Outcome outcome = updater.Run();
    if (outcome.kind == OutcomeKind::Interrupted)
        return process_signals::ExitStatus(static_cast<int>(outcome.error));
    return 0;
}
