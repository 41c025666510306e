// pvreader's command line: each row a command line, what it runs with which
// options, or how it ends (help, version, usage error) with which status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"

namespace {

// Every field of a parsed command line, one per line, so that a difference
// shows by name.
std::string Describe(const CommandLine& c)
{
    std::ostringstream out;
    // Joins with commas and no leading separator: {"a.pem", "b.pem"} gives "a.pem,b.pem", and an
    // empty list gives "".
    auto join = [](const std::vector<std::string>& v) {
        std::string all;
        for (const std::string& s : v)
            all += (all.empty() ? "" : ",") + s;
        return all;
    };
    // The command is printed as its enum number. Parsed and expected lines both go through this
    // same text, so a CommandLine field left out here is never compared by any row.
    out << "command " << static_cast<int>(c.command) << "\ndevice " << c.device << "\njson " << c.json << "\ndrive "
        << c.drive << "\nrepair " << c.repair << "\nflashName " << c.flashName << "\nlocalFile " << c.localFile
        << "\nupdate.all " << c.update.all << "\nupdate.ports " << join(c.update.ports) << "\nupdate.o "
        << c.update.overrideMismatch << "\nupdate.verify " << c.update.verify << "\nupdate.jobs " << c.update.jobs
        << "\nupdate.report " << c.update.reportPath << "\nstation.verify " << c.station.verify << "\nstation.force "
        << c.station.force << "\nstation.o " << c.station.overrideMismatch << "\nstation.report "
        << c.station.reportPath << "\nstation.labels " << c.station.labelsPath << "\nstation.jobs " << c.station.jobs
        << "\nserial " << c.serial << "\nupdate.force " << c.update.force << "\nupdate.dryRun " << c.update.dryRun
        << "\nupdate.bundle " << c.update.bundle.path << " trust " << join(c.update.bundle.trust) << " older "
        << c.update.bundle.allowOlder << "\nstation.bundle " << c.station.bundle.path << " trust "
        << join(c.station.bundle.trust) << " older " << c.station.bundle.allowOlder << "\nbundle.output "
        << c.bundle.output << "\nbundle.key " << c.bundle.key << "\nbundle.workOrder " << c.bundle.workOrder
        << "\nbundle.serials " << c.bundle.serialsPath << "\nbundle.file " << c.bundle.file << "\nbundle.trust "
        << join(c.bundle.trust) << "\nbundle.json " << c.bundle.json << "\nupdate.station " << c.update.stationName
        << "\nstation.station " << c.station.stationName << "\nstation.config " << c.station.configPath
        << "\nstation.stop " << c.station.stop << " now " << c.station.now << " attach " << c.station.attach << "\n";
    return out.str();
}

// One row of the table of accepted command lines.
struct RunCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(CommandLine&)> expect;  // from a default command line
    // PrintTo lets GoogleTest show a failing row by its name instead of its raw bytes.
    friend void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }
};

class CommandLineRuns : public testing::TestWithParam<RunCase> {};

TEST_P(CommandLineRuns, WithTheseOptions)
{
    const ParsedCommandLine parsed = ParseCommandLine(GetParam().args);
    // ASSERT stops the test before *parsed.run is used when parsing ended early, and the errors
    // text then shows why.
    ASSERT_TRUE(parsed.run) << parsed.errors;
    EXPECT_EQ(parsed.output, "");
    EXPECT_EQ(parsed.errors, "");
    // The expectation starts from a default CommandLine, so every field the row's lambda does not
    // set must stay at its default.
    CommandLine expected;
    GetParam().expect(expected);
    // The two Describe texts are compared, so a mismatch shows the differing fields by name.
    EXPECT_EQ(Describe(*parsed.run), Describe(expected));
}

// Builds an expectation for update: it sets the command, then hands the update options to set. set
// is captured by value because the returned lambda outlives this call.
auto Update(std::function<void(UpdateOptions&)> set)
{
    return [set](CommandLine& c) {
        c.command = Command::Update;
        set(c.update);
    };
}

// The same for station: it sets the command, then edits the station options.
auto Station(std::function<void(StationOptions&)> set)
{
    return [set](CommandLine& c) {
        c.command = Command::Station;
        set(c.station);
    };
}

// The last argument turns each row's name into its test name, so names must be unique and consist
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineRuns,
    testing::Values(
        RunCase{"UpdateJobsAndPortWithEquals", {"update", "--jobs=2", "--port=1-1"},
                Update([](UpdateOptions& u) { u.jobs = 2, u.ports = {"1-1"}; })},
        RunCase{"UpdateJobsJoined", {"update", "-j2"}, Update([](UpdateOptions& u) { u.jobs = 2, u.all = true; })},
        RunCase{"UpdateJobsApart", {"update", "-j", "4"}, Update([](UpdateOptions& u) { u.jobs = 4, u.all = true; })},
        RunCase{"UpdateLongJobsApart", {"update", "--jobs", "9999"},
                Update([](UpdateOptions& u) { u.jobs = 9999, u.all = true; })},
        RunCase{"UpdateShortOptionsBundled", {"update", "-oj3"},
                Update([](UpdateOptions& u) { u.overrideMismatch = true, u.jobs = 3, u.all = true; })},
        RunCase{"UpdateEveryOption",
                {"update", "--port", "1-1.4", "--port", "1-1.5", "-o", "--verify", "--report", "r.jsonl"},
                Update([](UpdateOptions& u) {
                    // The comma operator chains these assignments into one statement. Ports keep
                    // the order given. With a port named, all keeps its default, whereas the
                    // update rows without --port expect all to be true.
                    u.ports = {"1-1.4", "1-1.5"}, u.overrideMismatch = true, u.verify = true, u.reportPath = "r.jsonl";
                })},
        RunCase{"UpdateAll", {"update", "--all", "--verify"},
                Update([](UpdateOptions& u) { u.all = true, u.verify = true; })},
        RunCase{"StationReportWithEquals", {"station", "--report=r.jsonl"},
                Station([](StationOptions& s) { s.reportPath = "r.jsonl"; })},
        RunCase{"UpdateNamesItsStation", {"update", "--station=bench 2"},
                Update([](UpdateOptions& u) { u.all = true, u.stationName = "bench 2"; })},
        RunCase{"StationNamesItself", {"station", "--station", "line-7"},
                Station([](StationOptions& s) { s.stationName = "line-7"; })},
        RunCase{"StationEveryFlag", {"station", "--verify", "--force", "-o", "--jobs", "2"},
                Station([](StationOptions& s) { s.verify = s.force = s.overrideMismatch = true, s.jobs = 2; })},
        RunCase{"UpdateFromABundle",
                {"update", "--bundle", "fw.pvb", "--trust", "a.pem", "--trust=b.pem", "--allow-older"},
                Update([](UpdateOptions& u) {
                    // --trust given apart and with "=" add to one list in order. With no port
                    // named, all is expected as well.
                    u.all = true, u.bundle.path = "fw.pvb", u.bundle.trust = {"a.pem", "b.pem"},
                    u.bundle.allowOlder = true;
                })},
        RunCase{"StationFromABundle", {"station", "--bundle=fw.pvb", "--trust", "k.pem", "--report", "r.jsonl"},
                Station([](StationOptions& s) {
                    // For station the bundle options fill station.bundle, and the top-level
                    // command fields stay at their defaults.
                    s.bundle.path = "fw.pvb", s.bundle.trust = {"k.pem"}, s.reportPath = "r.jsonl";
                })},
        RunCase{"StationAsTheService", {"station", "--config", "/etc/pvreader/station.conf"},
                Station([](StationOptions& s) { s.configPath = "/etc/pvreader/station.conf"; })},
        RunCase{"StationStopAtOnce", {"station", "--stop", "--now"},
                Station([](StationOptions& s) { s.stop = true, s.now = true; })},
        RunCase{"StationAttach", {"station", "--attach"}, Station([](StationOptions& s) { s.attach = true; })},
        RunCase{"BundleCreateEveryOption",
                {"bundle", "create", "-o", "fw.pvb", "--key", "k.pem", "--work-order", "WO-7", "--serials", "s.txt"},
                [](CommandLine& c) {
                    // bundle create fills c.bundle; the next row shows that --key may be left out.
                    c.command = Command::BundleCreate, c.bundle.output = "fw.pvb", c.bundle.key = "k.pem",
                    c.bundle.workOrder = "WO-7", c.bundle.serialsPath = "s.txt";
                }},
        RunCase{"BundleCreateUnsigned", {"bundle", "create", "--output=fw.pvb"},
                [](CommandLine& c) { c.command = Command::BundleCreate, c.bundle.output = "fw.pvb"; }},
        RunCase{"BundleShow", {"bundle", "show", "fw.pvb", "--trust", "a.pem", "--trust", "b.pem", "--json"},
                [](CommandLine& c) {
                    // show takes its file as an operand. Its --json goes to bundle.json, not to
                    // the top-level json that list uses.
                    c.command = Command::BundleShow, c.bundle.file = "fw.pvb", c.bundle.trust = {"a.pem", "b.pem"},
                    c.bundle.json = true;
                }},
        RunCase{"List", {"list"}, [](CommandLine&) {}},
        RunCase{"ListJson", {"list", "--json"}, [](CommandLine& c) { c.json = true; }},
        RunCase{"LsOnTheDeviceNamed", {"--device", "/dev/bus/usb/001/005", "ls", "1:"},
                [](CommandLine& c) { c.command = Command::Ls, c.device = "/dev/bus/usb/001/005", c.drive = "1"; }},
        RunCase{"DeviceWithEquals", {"--device=/dev/bus/usb/001/005", "rm", "a.bin"},
                [](CommandLine& c) { c.command = Command::Rm, c.device = "/dev/bus/usb/001/005", c.flashName = "a.bin"; }},
        RunCase{"Get", {"-d", "/dev/x", "get", "0:app.bin", "app.bin"},
                [](CommandLine& c) {
                    // Here the flash name keeps its "0:" prefix, whereas ls "1:" above became
                    // drive "1". -d is the short form of --device.
                    c.command = Command::Get, c.device = "/dev/x", c.flashName = "0:app.bin", c.localFile = "app.bin";
                }},
        RunCase{"Put", {"put", "local.bin", "app.bin"},
                [](CommandLine& c) { c.command = Command::Put, c.localFile = "local.bin", c.flashName = "app.bin"; }},
        RunCase{"FsckRepairDrive", {"fsck", "--repair", "2"},
                [](CommandLine& c) { c.command = Command::Fsck, c.repair = true, c.drive = "2"; }},
        RunCase{"FsckDefaultDrive", {"fsck"}, [](CommandLine& c) { c.command = Command::Fsck; }},
        RunCase{"RmOnTheSerialNamed", {"--serial", "SN0002", "rm", "a.bin"},
                [](CommandLine& c) { c.command = Command::Rm, c.serial = "SN0002", c.flashName = "a.bin"; }},
        RunCase{"LsOnThePortNamed", {"-d", "1-1.4", "ls"},
                [](CommandLine& c) { c.command = Command::Ls, c.device = "1-1.4"; }},
        RunCase{"UpdateDryRunForced", {"update", "-n", "--force", "--port", "1-2"},
                Update([](UpdateOptions& u) { u.dryRun = u.force = true, u.ports = {"1-2"}; })},
        RunCase{"Status", {"status"}, [](CommandLine& c) { c.command = Command::Status; }}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// Command lines that end before any command runs: the exit status, and the
// texts that must appear on standard output or standard error.
struct EndCase {
    const char* name;
    std::vector<std::string> args;
    // 0 for help and version, 2 for a usage error, across every row of the table.
    int exitStatus;
    std::vector<std::string> shown;  // on standard output (status 0) or standard error
    // Defaults to empty, so most rows leave it out.
    std::vector<std::string> absent = {};  // texts that must not appear there
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class CommandLineEnds : public testing::TestWithParam<EndCase> {};

TEST_P(CommandLineEnds, WithThisStatus)
{
    const ParsedCommandLine parsed = ParseCommandLine(GetParam().args);
    // No row in this table may yield a command to run.
    EXPECT_FALSE(parsed.run);
    EXPECT_EQ(parsed.exitStatus, GetParam().exitStatus);
    // Status 0 means the text belongs on standard output; any other status means standard error.
    // The stream not chosen must then be empty.
    const std::string& text = parsed.exitStatus == 0 ? parsed.output : parsed.errors;
    EXPECT_EQ(parsed.exitStatus == 0 ? parsed.errors : parsed.output, "");
    if (parsed.exitStatus != 0) {
        // Every error message starts with the program's name.
        EXPECT_TRUE(text.starts_with("pvreader: ")) << text;
    }
    // Each wanted piece is found by substring search, so a row checks only the pieces it lists.
    for (const std::string& want : GetParam().shown)
        EXPECT_NE(text.find(want), std::string::npos) << "no \"" << want << "\" in:\n" << text;
    // absent catches text that must not show, such as the station option's value name printed
    // twice as NAME:NAME.
    for (const std::string& unwanted : GetParam().absent)
        EXPECT_EQ(text.find(unwanted), std::string::npos) << "\"" << unwanted << "\" in:\n" << text;
}

// Limits the rows pin down: --jobs takes 1 to 9999 (9999 runs above, 0 and 10000 end here), and an
// unknown option or command ends with status 2. --labels reads its file while parsing, so a
// missing file is a usage error too.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineEnds,
    testing::Values(
        EndCase{"Version", {"--version"}, 0, {"pvreader ", "SW40718"}},
        EndCase{"StationNameNotOneLine", {"station", "--station", "a\nb"}, 2, {"--station", "not a one-line name"}},
        EndCase{"StationNameEmpty", {"update", "--station="}, 2, {"--station", "NAME"}},
        EndCase{"Help", {"--help"}, 0,
                {"Commands:\n", "  list ", "  ls ", "  get ", "  put ", "  rm ", "  fsck ", "  update ", "  station ",
                 "  status ", "-d,--device PATH", "--serial TEXT", "--version"}},
        EndCase{"UpdateHelpListsItsOptions", {"update", "--help"}, 0,
                {"Usage: pvreader update", "--all", "--port PORT", "-o ", "--verify", "-j,--jobs N", "--report FILE",
                 "--force", "-n,--dry-run"}},
        EndCase{"StationHelpListsItsOptions", {"station", "-h"}, 0,
                {"Usage: pvreader station", "--verify", "--report FILE", "--labels FILE", "--force", "-o ",
                 "-j,--jobs N", "128 + N"}},
        EndCase{"FsckHelp", {"fsck", "--help"}, 0, {"--repair", "DRIVE"}},
        EndCase{"StationHelpNamesTheStationOnce", {"station", "--help"}, 0, {"--station NAME "}, {"NAME:NAME"}},
        EndCase{"UpdateHelpNamesTheStationOnce", {"update", "--help"}, 0, {"--station NAME "}, {"NAME:NAME"}},
        EndCase{"ReportHelpListsItsViews", {"report", "--help"}, 0,
                {"--work-order ID", "--bundle B", "--serials FILE", "--serial SN", "--csv", "--html F", "--by WHAT",
                 "3 the work order is incomplete", "serial,listed,state,when,station,port"}},
        EndCase{"ReportWorkOrderWithoutItsSerials", {"report", "r.jsonl", "--work-order", "WO-1"}, 2,
                {"--work-order needs its serials: --bundle B or --serials FILE"}},
        EndCase{"ReportSerialsWithoutWorkOrder", {"report", "r.jsonl", "--serials", "s.txt"}, 2,
                {"--serials needs --work-order ID"}},
        EndCase{"ReportJsonAndCsv", {"report", "r.jsonl", "--json", "--csv"}, 2, {"--json and --csv exclude"}},
        EndCase{"ReportByWhatItCannot", {"report", "r.jsonl", "--by", "week"}, 2, {"--by"}},
        EndCase{"ReportByAWorkOrder", {"report", "r.jsonl", "--serial", "SN1", "--by", "day"}, 2,
                {"--by applies to the summary, not to --serial"}},
        EndCase{"JobsZero", {"update", "--jobs=0"}, 2, {"--jobs", "not a number from 1 to 9999"}},
        EndCase{"JobsZeroJoined", {"update", "-j0"}, 2, {"--jobs"}},
        EndCase{"JobsTooMany", {"station", "--jobs", "10000"}, 2, {"--jobs"}},
        EndCase{"JobsNotANumber", {"update", "--jobs", "two"}, 2, {"--jobs"}},
        EndCase{"JobsWithoutValue", {"update", "--jobs"}, 2, {"--jobs"}},
        EndCase{"UnknownOption", {"update", "--labels", "l.txt"}, 2, {"--labels", "pvreader update --help"}},
        EndCase{"UnknownStationOption", {"station", "--all"}, 2, {"--all"}},
        EndCase{"UnknownToolOption", {"--bogus", "list"}, 2, {"--bogus"}},
        EndCase{"UnknownCommand", {"frobnicate"}, 2, {"unknown command frobnicate"}},
        EndCase{"NoCommand", {}, 2, {"pvreader --help"}},
        EndCase{"GetOneOperand", {"get", "onlyone"}, 2, {"LOCALFILE"}},
        EndCase{"RmTwoOperands", {"rm", "a", "b"}, 2, {"b"}},
        EndCase{"DriveNotADigit", {"ls", "12"}, 2, {"DRIVE is a digit"}},
        EndCase{"ListExtraArgument", {"list", "--xml"}, 2, {"--xml"}},
        EndCase{"AllAndPort", {"update", "--all", "--port", "1-1"}, 2, {"--all and --port"}},
        EndCase{"PortTwice", {"update", "--port=1-1.4", "--port", "1-1.4"}, 2, {"1-1.4 given twice"}},
        EndCase{"PortNotAPortPath", {"update", "--port", "usb1"}, 2, {"not a USB port path"}},
        EndCase{"ReportEmpty", {"update", "--report="}, 2, {"--report"}},
        EndCase{"ReportWithoutFile", {"station", "--report"}, 2, {"--report"}},
        EndCase{"DeviceWithUpdate", {"--device", "/dev/x", "update"}, 2, {"name readers with --port"}},
        EndCase{"SerialWithUpdate", {"--serial", "SN1", "update"}, 2, {"--serial does not apply to update"}},
        EndCase{"DeviceWithStatus", {"--device", "1-1", "status"}, 2, {"--device does not apply to status"}},
        EndCase{"DeviceAndSerial", {"--device", "1-1", "--serial", "SN1", "ls"}, 2, {"exclude each other"}},
        EndCase{"DryRunWithReport", {"update", "--dry-run", "--report", "r.jsonl"}, 2, {"--dry-run writes no report"}},
        EndCase{"StatusTakesNoPort", {"status", "--port", "1-1"}, 2, {"--port"}},
        EndCase{"StatusHelp", {"status", "--help"}, 0, {"Usage: pvreader status", "already current"}},
        EndCase{"BundleHelp", {"bundle", "--help"}, 0, {"create", "show", "ed25519", "PVREADER_TRUSTED_KEYS_DIR"}},
        EndCase{"BundleCreateHelp", {"bundle", "create", "--help"}, 0,
                {"-o,--output FILE", "--key KEY.pem", "--work-order ID", "--serials FILE"}},
        EndCase{"UpdateHelpListsTheBundle", {"update", "--help"}, 0, {"--bundle FILE", "--trust PUB.pem", "--allow-older"}},
        EndCase{"BundleWithoutAction", {"bundle"}, 2, {"pvreader bundle --help"}},
        EndCase{"BundleCreateWithoutOutput", {"bundle", "create"}, 2, {"--output"}},
        EndCase{"BundleShowWithoutFile", {"bundle", "show"}, 2, {"FILE"}},
        EndCase{"TrustWithoutBundle", {"update", "--trust", "k.pem"}, 2, {"--trust needs --bundle"}},
        EndCase{"AllowOlderWithoutBundle", {"station", "--allow-older"}, 2, {"--allow-older needs --bundle"}},
        EndCase{"BundleEmpty", {"station", "--bundle="}, 2, {"--bundle"}},
        EndCase{"NowWithoutStop", {"station", "--now"}, 2, {"--now needs --stop"}},
        EndCase{"StopAndAttach", {"station", "--stop", "--attach"}, 2, {"exclude each other"}},
        EndCase{"StopWithAnOption", {"station", "--stop", "--verify"}, 2, {"--stop talks to the running service"}},
        EndCase{"AttachWithConfig", {"station", "--attach", "--config", "c.conf"}, 2, {"--attach talks to"}},
        EndCase{"ConfigWithABundle", {"station", "--config", "c.conf", "--bundle", "fw.pvb"}, 2,
                {"--config takes every setting from its file"}},
        EndCase{"ConfigWithJobs", {"station", "--config", "c.conf", "-j", "2"}, 2, {"--config takes every setting"}},
        EndCase{"LabelsMissing", {"station", "--labels", "/nonexistent/labels.txt"}, 2, {"--labels"}}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// The station's labels are read while parsing, so a bad file is a usage error
// and a good one arrives with the options.
TEST(CommandLineLabels, AreReadWithTheOptions)
{
    // The process ID in the name keeps parallel test processes from sharing one file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("pvreader-options-labels-" + std::to_string(getpid()));
    // The temporary stream is flushed and closed at the end of this statement, before parsing
    // reads the file.
    std::ofstream(path) << "1-1.4=Slot 3\n";
    const ParsedCommandLine parsed = ParseCommandLine({"station", "--labels=" + path.string()});
    // The file is removed before any check. The labels that arrive must therefore have been read
    // during parsing, and a failed ASSERT leaves no file behind.
    std::filesystem::remove(path);
    ASSERT_TRUE(parsed.run) << parsed.errors;
    // The line "1-1.4=Slot 3" must give exactly one entry, keyed by the parsed port.
    // UsbPort::Parse's result is dereferenced because "1-1.4" is a valid port path.
    EXPECT_EQ(parsed.run->station.labels, (PortLabels{{*UsbPort::Parse("1-1.4"), "Slot 3"}}));
}

}  // namespace
