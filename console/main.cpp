// PVSeriesFirmwareUpdaterConsole [-o | --help | --version]
//
// Updates the firmware of one attached PV Series reader without asking
// anything. "-o" (first argument, exactly) goes on after a firmware mismatch;
// "--help" and "--version" print their text and touch neither reader nor log.
// The exit status only tells whether the program could start: 1 when the USB
// library cannot be initialised, 0 after every run, whatever its outcome,
// except an update stopped by SIGINT or SIGTERM: 128 + the signal (130, 143).
#include <cstdio>
#include <string>

#include "console/console_updater.h"
#include "engine/front_end.h"
#include "engine/interruption.h"
#include "rdr/usb/platform.h"

int main(int argc, char** argv)
{
    KeepRunningWhenOutputGoes();
    interruption::Install();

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
        return 128 + static_cast<int>(outcome.error);
    return 0;
}
