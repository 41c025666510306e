/*
 * Builds the pvreader command line with CLI11 and turns the words after the program name into one
 * CommandLine, or into the help, version or usage text that main prints instead. Each command is a
 * CLI11 subcommand whose options and positionals write straight into fields of a single local
 * CommandLine, and whose final callback records which command was chosen. After CLI11 has parsed,
 * CheckTogether applies the rules that span several options or read a file, throwing CLI11's
 * ValidationError so they end as usage errors too. Only a line that passes both steps is moved
 * into ParsedCommandLine::run; otherwise run stays empty and output, errors and exitStatus carry
 * the result.
 */
#include "options.h"

#include <algorithm>
#include <set>

#include <CLI/CLI.hpp>

#include "bundle_options.h"
#include "engine/update_engine.h"
#include "port_path.h"
#include "report_command.h"

namespace {

constexpr char kDescription[] = "Service tool for PV Series readers attached by USB.";

// The footer of the top-level help; the file commands get kFileFooter from the command helper, and
// list, update, station and status replace it with their own.
constexpr char kFooter[] =
    "A flash file NAME is a plain name of 1 to 14 characters, optionally with a\n"
    "drive prefix such as \"0:\"; without one it is on drive 0.\n"
    "\n"
    "The boot string is the 13-character form \"PPPPPPP-MM-NN\" taken from the\n"
    "boot header (characters 17-23, 51-52 and 54-55), as the updater shows it.\n"
    "\"pvreader COMMAND --help\" shows the options of a command.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.";

constexpr char kFileFooter[] =
    "A flash file NAME is a plain name of 1 to 14 characters, optionally with a\n"
    "drive prefix such as \"0:\"; without one it is on drive 0.\n"
    "With several readers attached and none named by --device or --serial, put,\n"
    "rm and fsck --repair refuse and list them; ls, get and fsck read the first\n"
    "by port and say which on standard error.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.";

constexpr char kListFooter[] =
    "The boot string is the 13-character form \"PPPPPPP-MM-NN\" taken from the\n"
    "boot header (characters 17-23, 51-52 and 54-55), as the updater shows it.\n"
    "A reader that cannot be opened is named on standard error with what to do.\n"
    "Exit status: 0 every reader and field read, 1 any could not be read, 2 usage\n"
    "error.";

constexpr char kUpdateDescription[] =
    "Updates the firmware of several readers at once, as the console updater\n"
    "updates one: run it in the directory that holds PVSeriesFirmwareUpdater.ini\n"
    "and the files it names. Each reader is followed by its USB port (the sysfs\n"
    "port path, such as 1-1.4), which it keeps across its restarts.";

constexpr char kUpdateFooter[] =
    "Every status line is printed with the reader's port in front and written to\n"
    "that reader's own session log, PVSeriesFirmwareUpdaterLog_SERIAL_PORT.txt\n"
    "(\"unknown\" for a reader whose serial was not read). A table of the\n"
    "results, the cause of each failure and a count of the readers updated\n"
    "end the run. Output that goes away (a closed pipe, a closed terminal) does\n"
    "not stop the update. SIGINT (Ctrl-C) or SIGTERM stops each update after\n"
    "the step in progress; a second signal names the step still writing, a\n"
    "third stops at once, which can leave a reader without firmware.\n"
    "Exit status: 0 every reader updated, 1 any reader failed, 2 usage error;\n"
    "128 + N when signal N stopped the run.";

constexpr char kStationDescription[] =
    "Updates every reader of the configured series that is attached at the start\n"
    "or plugged in later, once, as pvreader update updates one: run it in the\n"
    "directory that holds PVSeriesFirmwareUpdater.ini and the files it names.\n"
    "Each reader is followed by its USB port across its restarts. A reader that\n"
    "already has the configured firmware and bootloader is not written to; it is\n"
    "shown as already current. A reader pulled and plugged in again gets a turn\n"
    "again.";

constexpr char kStationFooter[] =
    "On a terminal a board shows one row per port, redrawn in place, and the\n"
    "totals; otherwise every event is one line with the date and time. Each\n"
    "reader's status lines go to its own session log,\n"
    "PVSeriesFirmwareUpdaterLog_SERIAL_PORT.txt.\n"
    "SIGINT (Ctrl-C) or SIGTERM stops taking new readers; the updates in progress\n"
    "run to their end, then the totals are printed. A second signal names the\n"
    "readers still in progress; a third stops at once, which can leave them\n"
    "without firmware. SIGHUP is ignored, except with --config: the service reads\n"
    "its file and bundle again and takes them once no turn is in progress (a\n"
    "bad new bundle leaves the one in force).\n"
    "Exit status: 0 no reader failed, 1 any reader failed, 2 usage error;\n"
    "128 + N when stopped at once by signal N.";

constexpr char kStatusFooter[] =
    "Reads PVSeriesFirmwareUpdater.ini in this directory, as update does, and\n"
    "lists each attached reader: port, serial, firmware and bootloader now ->\n"
    "after an update, and what the update would do: update, already current,\n"
    "refused (another program holds it, a firmware mismatch, disabled) or other\n"
    "series. A reader is opened only to read its identity; one that another\n"
    "program holds is not opened.\n"
    "Exit status: 0 the readers were listed, 1 none is attached or the settings\n"
    "cannot be used, 2 usage error.";

// --jobs N: a whole number from 1 to 9999.
const CLI::Validator kJobs(
    [](std::string& n) -> std::string {
        // At most four digits, so stoul below cannot overflow and the largest accepted value is
        // 9999; an empty word or one with a sign or a space fails here.
        const bool digits = !n.empty() && n.size() <= 4 && std::all_of(n.begin(), n.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        // The digit test runs before stoul, so stoul never sees a word it would throw on; "0" and
        // "0000" pass the digit test but give 0 and are refused.
        return digits && std::stoul(n) > 0 ? std::string() : "not a number from 1 to 9999: " + n;
    },
    "", "jobs");

// --report FILE and --labels FILE: a file name, not an empty word.
const CLI::Validator kFile([](std::string& name) -> std::string { return name.empty() ? "needs a FILE" : ""; },
                           "", "file");

// A DRIVE operand: a digit, with or without its colon ("0", "0:").
const CLI::Validator kDrive(
    [](std::string& drive) -> std::string {
        // Used as a transform, so the colon is stripped from the stored value: "0:" reaches
        // line.drive as "0", and every later use sees a bare digit.
        if (drive.size() == 2 && drive[1] == ':')
            drive.pop_back();
        // A word such as "00", "0::" or ":" is left with a size other than one or a non-digit and
        // is refused with the same message.
        return drive.size() == 1 && drive[0] >= '0' && drive[0] <= '9' ? "" : "DRIVE is a digit, such as 0";
    },
    "", "drive");

// The port syntax is judged by IsPortPath alone; a well-formed port with no reader on it is not
// refused here.
const CLI::Validator kPort(
    [](std::string& port) -> std::string {
        return IsPortPath(port) ? "" : port + ": not a USB port path such as 1-4 or 1-1.4";
    },
    "", "port");

// Shared by update and station so both give --jobs the same name, help and 1 to 9999 check.
void AddJobs(CLI::App& command, unsigned& jobs)
{
    command.add_option("-j,--jobs", jobs, "update at most N readers at the same time\n(default: all)")
        ->type_name("N")
        ->check(kJobs);
}

void AddReport(CLI::App& command, std::string& path, const char* help)
{
    command.add_option("--report", path, help)->type_name("FILE")->check(kFile);
}

void AddStationName(CLI::App& command, std::string& name)
{
    // The value is printed into records and journal entries as one line, so a name holding a
    // newline or carriage return is refused; an empty value given on the line is refused too.
    command
        .add_option("--station", name,
                    "the station named in each reader's record and\njournal entry (host, PV_STATION); default:\n"
                    "this machine's host name")
        ->type_name("NAME")
        ->check(CLI::Validator(
            [](const std::string& value) {
                return value.empty() || value.find_first_of("\n\r") != std::string::npos
                           ? std::string("not a one-line name")
                           : std::string();
            },
            ""));
}

constexpr char kVerifyHelp[] =
    "after the update, read every copied file back\nfrom the reader's flash and compare it byte for\nbyte";

// Checks that need more than one option, or a file; a usage error when one fails.
void CheckTogether(CommandLine& line)
{
    // Each pair couples an option's spelling with the field it fills, so one message template
    // covers both; for example --device 1-4 with update gives "--device does not apply to update;
    // name readers with --port".
    for (const auto& [option, value] : {std::pair{"--device", &line.device}, std::pair{"--serial", &line.serial}}) {
        if (!value->empty() && (line.command == Command::Update || line.command == Command::Station ||
                                line.command == Command::Status)) {
            const std::string name = line.command == Command::Update    ? "update"
                                     : line.command == Command::Status ? "status"
                                                                       : "station";
            throw CLI::ValidationError(std::string(option) + " does not apply to " + name +
                                       (line.command == Command::Update ? "; name readers with --port" : ""));
        }
    }
    // Both name a single reader, so giving both is ambiguous and is a usage error before any
    // reader is opened.
    if (!line.device.empty() && !line.serial.empty())
        throw CLI::ValidationError("--device and --serial exclude each other");
    if (line.command == Command::Update)
        CheckBundleSource(line.update.bundle);
    if (line.command == Command::Station)
        CheckBundleSource(line.station.bundle);
    if (line.command == Command::Update) {
        // A repeated port would put the same reader into two updates, so duplicates are found
        // before the --all test; "--port 1-4 --port 1-4" fails as given twice.
        std::set<std::string> seen;
        for (const std::string& port : line.update.ports)
            if (!seen.insert(port).second)
                throw CLI::ValidationError("--port " + port + " given twice");
        if (line.update.all && !line.update.ports.empty())
            throw CLI::ValidationError("--all and --port exclude each other");
        // With no --port the update falls back to every attached reader, so later code can read
        // all without having to treat an empty list as a case of its own.
        if (line.update.ports.empty())
            line.update.all = true;
        // A dry run writes nothing, so a --report file would stay unwritten; refusing it keeps an
        // empty report from looking like a run.
        if (line.update.dryRun && !line.update.reportPath.empty())
            throw CLI::ValidationError("--dry-run writes no report");
    }
    if (line.command == Command::Station) {
        const StationOptions& st = line.station;
        // --now only changes how --stop stops the service, so on its own it has nothing to act on.
        if (st.now && !st.stop)
            throw CLI::ValidationError("--now needs --stop");
        if (st.stop && st.attach)
            throw CLI::ValidationError("--stop and --attach exclude each other");
        // The options that shape a local station run; --jobs can never be 0 once given, since
        // kJobs rejects 0, so a nonzero jobs is taken as given.
        const bool local = st.verify || st.force || st.overrideMismatch || !st.reportPath.empty() ||
                           !st.stationName.empty() || !st.labelsPath.empty() || st.jobs != 0 ||
                           !st.bundle.path.empty();
        // --stop and --attach only talk to a running service, so any run setting, --config
        // included, would be silently ignored and is refused instead.
        if ((st.stop || st.attach) && (local || !st.configPath.empty()))
            throw CLI::ValidationError(std::string(st.stop ? "--stop" : "--attach") +
                                       " talks to the running service and takes no other option");
        // A service run takes everything from its file, so a setting on the line alongside
        // --config is refused rather than merged.
        if (!st.configPath.empty() && local)
            throw CLI::ValidationError("--config takes every setting from its file; no other option applies");
    }
    // The labels file is read here, during parsing, so a missing or malformed file ends as a usage
    // error with exit status 2 before any reader is touched, and the station gets the parsed
    // labels rather than the path.
    if (line.command == Command::Station && !line.station.labelsPath.empty()) {
        std::string error;
        const auto labels = ReadLabels(line.station.labelsPath, error);
        if (!labels)
            throw CLI::ValidationError("--labels " + error);
        line.station.labels = *labels;
    }
}

// The command named on the line, for the hint after a usage error.
std::string Selected(const CLI::App& app)
{
    // CLI11 lists the subcommands met on the line; with none chosen the hint says plain "pvreader
    // --help".
    const auto chosen = app.get_subcommands();
    return chosen.empty() ? std::string() : chosen.front()->get_name();
}

}  // namespace

// Never throws for a bad line: every CLI11 parse or validation error is caught and returned as
// text with kExitUsage.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    CommandLine line;
    CLI::App app(kDescription, "pvreader");
    app.footer(kFooter);
    // Wide enough for the longest option and operand column in the help.
    app.get_formatter()->column_width(26);
    // Renames CLI11's "Subcommands" heading and its SUBCOMMAND placeholder so the help speaks of
    // commands, matching the group that each command is put in.
    app.get_formatter()->label("Subcommands", "Commands");
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.set_version_flag("--version", std::string("pvreader ") + kVersionString,
                         "show the version and exit");
    app.set_help_flag("-h,--help", "show this help");
    // A line with no command is a usage error from CLI11 rather than a run with no command set.
    app.require_subcommand(1);
    // --device and --serial belong to the top-level app, so every command shares one device and
    // serial field; CheckTogether refuses them where they do not apply.
    app.add_option("-d,--device", line.device,
                   "use the reader at PATH: its USB port (1-4), its\nnode /dev/bus/usb/BBB/DDD or the device path\n"
                   "that list shows")
        ->type_name("PATH");
    app.add_option("--serial", line.serial, "use the reader with this serial number")->type_name("TEXT");

    // Every command is built the same way: its own help flag, the Commands group, and a final
    // callback that writes which into the command field of into. Those callbacks hold a reference
    // to line, so they must all have fired before line is moved at the end.
    auto command = [&app](const char* name, const char* description, Command which, CommandLine& into) {
        CLI::App* sub = app.add_subcommand(name, description);
        sub->group("Commands");
        sub->set_help_flag("-h,--help", "show this help");
        sub->final_callback([&into, which] { into.command = which; });
        // The default footer for every command built here; list, update, station and status
        // overwrite it afterwards.
        sub->footer(kFileFooter);
        return sub;
    };

    CLI::App* list = command("list",
                             "list the attached readers: device path, USB port,\n"
                             "firmware, boot string and serial number; bytes of a\n"
                             "text that do not print are shown as \\xHH",
                             Command::List, line);
    list->footer(kListFooter);
    list->add_flag("--json", line.json,
                   "a JSON array of objects: port, product_id, path,\nfirmware, boot, serial (null when unread, with\n"
                   "the reason in errors), or error for a reader\nthat cannot be opened");

    CLI::App* ls = command("ls",
                           "list the flash directory of DRIVE (a digit, default 0):\n"
                           "name, size in bytes and first sector of every file",
                           Command::Ls, line);
    // ls and fsck both write DRIVE into line.drive, through kDrive, so the colon form is accepted
    // by either.
    ls->add_option("DRIVE", line.drive, "the drive, a digit (default 0)")->type_name("")->transform(kDrive);

    CLI::App* get = command("get",
                            "copy the flash file NAME to LOCALFILE; LOCALFILE is\n"
                            "replaced only by a complete copy",
                            Command::Get, line);
    // get takes NAME then LOCALFILE and put takes LOCALFILE then NAME, so the operands always read
    // from source to destination.
    get->add_option("NAME", line.flashName, "the file in the reader's flash")->type_name("")->required();
    get->add_option("LOCALFILE", line.localFile, "the file on this host")->type_name("")->required();

    CLI::App* put = command("put", "copy LOCALFILE into the flash file NAME, replacing it", Command::Put, line);
    put->add_option("LOCALFILE", line.localFile, "the file on this host")->type_name("")->required();
    put->add_option("NAME", line.flashName, "the file in the reader's flash")->type_name("")->required();

    CLI::App* rm = command("rm", "remove the flash file NAME", Command::Rm, line);
    rm->add_option("NAME", line.flashName, "the file in the reader's flash")->type_name("")->required();

    CLI::App* fsck = command("fsck",
                             "check the flash file system of DRIVE (default 0):\n"
                             "the sectors allocated but in no file, and every\n"
                             "damaged chain of sectors (exit status 1 while\n"
                             "anything is left to mend)",
                             Command::Fsck, line);
    // Only fsck sets repair; the file commands decide from it whether the reader's lock is taken.
    fsck->add_flag("--repair", line.repair, "free the sectors that belong to no file, and\nwrite nothing else");
    fsck->add_option("DRIVE", line.drive, "the drive, a digit (default 0)")->type_name("")->transform(kDrive);

    CLI::App* update = command("update",
                               "update the firmware of several readers at once",
                               Command::Update, line);
    // Update's help ends with its description and then the footer, each after a blank line, in
    // place of kFileFooter.
    update->footer(std::string("\n") + kUpdateDescription + "\n\n" + kUpdateFooter);
    update->add_flag("--all", line.update.all, "every attached reader of the configured series\n(the default)");
    // Each --port adds one entry to ports; duplicates and the mix with --all are caught in
    // CheckTogether, not here.
    update->add_option("--port", line.update.ports, "the reader on PORT; may be given more than once")
        ->type_name("PORT")
        ->check(kPort);
    update->add_flag("-o", line.update.overrideMismatch, "go on after a firmware mismatch");
    update->add_flag("--verify", line.update.verify, kVerifyHelp);
    update->add_flag("--force", line.update.force, "update also a reader that is already current");
    update->add_flag("-n,--dry-run", line.update.dryRun,
                     "write nothing: list each reader with its firmware\nand bootloader now and after, and what an update\n"
                     "would do (update, already current, refused)");
    AddJobs(*update, line.update.jobs);
    AddReport(*update, line.update.reportPath,
              "append one JSON object per reader to FILE (JSON\nLines), as pvreader station writes them");
    AddStationName(*update, line.update.stationName);
    AddBundleSource(*update, line.update.bundle);

    CLI::App* station = command("station",
                                "update every reader as it is plugged in, with a live\n"
                                "board and a record per reader, until stopped",
                                Command::Station, line);
    station->footer(std::string("\n") + kStationDescription + "\n\n" + kStationFooter);
    station->add_flag("--verify", line.station.verify, kVerifyHelp);
    AddReport(*station, line.station.reportPath,
              "append one JSON object per reader to FILE (JSON\nLines): host, port, label, serial, product_id,\n"
              "firmware and bootloader before and after, images\n(file, sha256), result (ok, failed,\n"
              "already-current, refused), failure (step, kind,\ndetail), start, end, duration_s");
    AddStationName(*station, line.station.stationName);
    station->add_option("--labels", line.station.labelsPath,
                        "lines PORT=LABEL (such as 1-1.4=Slot 3): the\nlabel is shown beside the port")
        ->type_name("FILE")
        ->check(kFile);
    station->add_flag("--force", line.station.force, "update also a reader that is already current");
    station->add_flag("-o", line.station.overrideMismatch, "go on after a firmware mismatch");
    AddJobs(*station, line.station.jobs);
    AddBundleSource(*station, line.station.bundle);
    // The file itself is not opened here; kFile refuses only an empty name.
    station->add_option("--config", line.station.configPath,
                        "run as the line's service with the settings in\nFILE (such as /etc/pvreader/station.conf); a\n"
                        "bundle signed by a trusted key is required")
        ->type_name("FILE")
        ->check(kFile);
    station->add_flag("--stop", line.station.stop,
                      "ask the running service to stop once the turns\nin progress have ended");
    station->add_flag("--now", line.station.now,
                      "with --stop: stop at once, each reader in\nprogress recorded as cut short");
    station->add_flag("--attach", line.station.attach, "draw the board of the running service");

    AddBundleCommand(app, line);
    AddReportCommand(app, line);

    // status gets no options of its own; main turns it into an update dry run over every reader.
    CLI::App* status = command("status",
                               "what pvreader update would do to each attached\n"
                               "reader, as update --dry-run; writes nothing",
                               Command::Status, line);
    status->footer(kStatusFooter);

    ParsedCommandLine parsed;
    try {
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        // Final callbacks run during this call, so line.command is set by the time CheckTogether
        // reads it.
        app.parse(reversed);
        CheckTogether(line);
    } catch (const CLI::CallForHelp&) {
        // CLI11's help gives the help of the command named on the line when there is one, so
        // "pvreader ls --help" shows the ls options; run stays empty, so main only prints.
        parsed.output = app.help();
        return parsed;
    } catch (const CLI::CallForVersion& version) {
        // The version flag's exception carries the text given to set_version_flag, which is
        // printed followed by a newline.
        parsed.output = std::string(version.what()) + "\n";
        return parsed;
    } catch (const CLI::ParseError& error) {
        const std::string command = Selected(app);
        std::string problem = error.what();
        // A word where the command belongs: CLI11 takes it for a stray argument.
        if (command.empty() && !app.remaining().empty() && !app.remaining().front().starts_with("-"))
            problem = "unknown command " + app.remaining().front();
        parsed.exitStatus = kExitUsage;
        // The hint names the chosen command when there is one, such as Run "pvreader put --help"
        // for the usage.
        parsed.errors = "pvreader: " + problem + "\nRun \"pvreader " +
                        (command.empty() ? "" : command + " ") + "--help\" for the usage.\n";
        return parsed;
    }
    // Moved only after both parsing and CheckTogether succeed, so a set run always holds a line
    // that passed every check.
    parsed.run = std::move(line);
    return parsed;
}
