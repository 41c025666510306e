// pvreader: service tool for PV Series readers. The command line is parsed
// by ParseCommandLine (options.h); each command lives in its own file:
// list_command.cpp, file_commands.cpp (ls, get, put, rm, fsck),
// update_command.cpp, station_command.cpp and report_command.cpp.
#include <cstdio>
#include <string>
#include <vector>

#include "bundle_command.h"
#include "engine/interruption.h"
#include "engine/process_signals.h"
#include "file_commands.h"
#include "list_command.h"
#include "options.h"
#include "report_command.h"
#include "rdr/usb/platform.h"
#include "station_command.h"
#include "update_command.h"

int main(int argc, char** argv)
{
    // A closed output pipe or terminal must not end a command half way
    // through writing a reader; SIGINT and SIGTERM let an update end its step.
    if (!process_signals::Install())
        std::perror("pvreader: cannot set up the signal handling");

    const ParsedCommandLine parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.run) {
        std::fputs(parsed.output.c_str(), stdout);
        std::fputs(parsed.errors.c_str(), stderr);
        return parsed.exitStatus;
    }
    const CommandLine& line = *parsed.run;
    // The bundle commands touch no reader.
    if (line.command == Command::BundleCreate)
        return BundleCreateCommand(line.bundle);
    if (line.command == Command::BundleShow)
        return BundleShowCommand(line.bundle);
    if (line.command == Command::Report)
        return ReportCommand(line.report);
    if (!PlatformInit()) {
        std::fprintf(stderr, "pvreader: USB initialization failed\n");
        return kExitFailed;
    }
    switch (line.command) {
    case Command::List: return ListCommand(line.json);
    case Command::Station: return StationCommand(line.station);
    case Command::Status: {
        UpdateOptions dryRun;
        dryRun.all = dryRun.dryRun = true;
        return UpdateCommand(dryRun);
    }
    case Command::Update: return UpdateCommand(line.update);
    default: return FileCommand(line);
    }
}
