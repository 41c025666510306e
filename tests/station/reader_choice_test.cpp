// Which reader a pvreader command on one reader works on, with two readers
// attached (SN0001 on port 1-1, SN0002 on 1-2, each holding boot.ini): named
// by port, usbfs node, device path or serial; a command that writes refuses
// when none is named, one that reads says which it read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace {

// Describes one pvreader invocation against the two simulated readers and what must follow from
// it: the exit status, texts that must appear on standard error, and which reader still holds
// boot.ini.
struct ChoiceCase {
    const char* name;
    std::vector<std::string> args;  // after pvreader; "NODE" and "PATH" stand for reader 1's
    int exitStatus;
    std::vector<std::string> errors;  // texts on standard error
    bool bootIniLeft[2];              // each reader still holds boot.ini afterwards
    // PrintTo makes gtest show a parameter by its name instead of as a byte dump of the struct.
    friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }
};

class ReaderChoice : public testing::TestWithParam<ChoiceCase> {
protected:
    // Each call rebuilds the inputs and deletes the previous dump, so Holds reflects this run
    // only. The simulator arguments describe one reader, then "--reader", then the other. "--"
    // ends the simulator's arguments, and what follows is pvreader's command line.
    ProgramResult Run(const std::vector<std::string>& args)
    {
        WriteFile(dir / "boot.ini", "[boot]\n");
        WriteFile(dir / "local.bin", "new");
        std::filesystem::remove_all(dir / "dump");
        std::vector<std::string> sim = {"--dump", (dir / "dump").string()};
        for (const char* serial : {"SN0001", "SN0002"}) {
            // sim starts with the two --dump arguments, so a size above 2 means one reader is
            // already described and needs the separator.
            if (sim.size() > 2)
                sim.push_back("--reader");
            sim.insert(sim.end(), {"--serial", serial, "--file", "boot.ini=" + (dir / "boot.ini").string()});
        }
        sim.insert(sim.end(), {"--", PVREADER});
        sim.insert(sim.end(), args.begin(), args.end());
        // The temporary directory is the working directory, so "local.bin" in put's arguments
        // resolves there.
        return RunProgram(PVREADER_SIM, sim, dir.path());
    }
    bool Holds(int reader, const std::string& file) const
    {
        // The simulator's dump holds reader N's files under dump/readerN/files. A file removed by
        // pvreader is absent there.
        return std::filesystem::exists(dir / "dump" / ("reader" + std::to_string(reader)) / "files" / file);
    }
    TempDir dir;
};

TEST_P(ReaderChoice, TakesTheReaderNamedOrRefuses)
{
    const ChoiceCase& c = GetParam();
    std::vector<std::string> args = c.args;
    // The extra list run happens only when a placeholder is present.
    if (std::find(args.begin(), args.end(), "NODE") != args.end() ||
        std::find(args.begin(), args.end(), "PATH") != args.end()) {
        // The second reader's device path, as list shows it.
        const ProgramResult list = Run({"list", "--json"});
        // list must succeed and return two readers, with the second on port 1-2, before its path
        // is used.
        ASSERT_EQ(list.exitStatus, 0) << list.errors;
        const nlohmann::json readers = nlohmann::json::parse(list.output);
        ASSERT_EQ(readers.size(), 2u);
        ASSERT_EQ(readers[1]["port"], "1-2");
        const std::string path = readers[1]["path"];
        // The usbfs node is built from the path's digits after "bus_" and after "&dev_". For
        // example, a path ending "bus_001&dev_005" gives "/dev/bus/usb/001/005".
        const std::size_t bus = path.find("bus_"), dev = path.find("&dev_");
        ASSERT_NE(dev, std::string::npos) << path;
        const std::string node = "/dev/bus/usb/" + path.substr(bus + 4, dev - bus - 4) + "/" + path.substr(dev + 5);
        // NODE and PATH become the reader on 1-2's node and path. All other arguments pass
        // unchanged.
        for (std::string& a : args)
            a = a == "NODE" ? node : a == "PATH" ? path : a;
    }
    const ProgramResult run = Run(args);
    // Refusals and unknown readers exit with status 1. A --device value that is not a port exits
    // with status 2.
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.errors;
    for (const std::string& text : c.errors)
        EXPECT_NE(run.errors.find(text), std::string::npos) << "no \"" << text << "\" in:\n" << run.errors;
    // When no error text is listed, standard error must be entirely empty, so successful commands
    // print no notices.
    if (c.errors.empty()) {
        EXPECT_EQ(run.errors, "");
    }
    for (int r = 0; r < 2; ++r)
        EXPECT_EQ(Holds(r, "boot.ini"), c.bootIniLeft[r]) << "reader " << r;
    // No case may produce new.bin on either reader, so every put in these cases must write
    // nothing.
    EXPECT_FALSE(Holds(0, "new.bin") || Holds(1, "new.bin")) << "a refused put wrote";
}

// The refusal lists each attached reader as its port and serial on an indented line.
const char kRefusal[] = "2 readers are attached; name one with --device PORT or --serial TEXT:\n"
                        "  1-1  SN0001\n"
                        "  1-2  SN0002\n";

// The final lambda names each instance after ChoiceCase::name, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(
    TwoReaders, ReaderChoice,
    testing::Values(
        ChoiceCase{"RmUnnamedRefuses", {"rm", "boot.ini"}, 1, {kRefusal}, {true, true}},
        ChoiceCase{"PutUnnamedRefuses", {"put", "local.bin", "new.bin"}, 1, {kRefusal}, {true, true}},
        ChoiceCase{"FsckRepairUnnamedRefuses", {"fsck", "--repair"}, 1, {kRefusal}, {true, true}},
        ChoiceCase{"LsUnnamedSaysWhich",
                   {"ls"},
                   0,
                   {"pvreader: 2 readers are attached; reading the one on port 1-1, serial SN0001; "},
                   {true, true}},
        ChoiceCase{"RmByPort", {"--device", "1-2", "rm", "boot.ini"}, 0, {}, {true, false}},
        ChoiceCase{"RmByNode", {"--device", "NODE", "rm", "boot.ini"}, 0, {}, {true, false}},
        ChoiceCase{"RmByPath", {"--device", "PATH", "rm", "boot.ini"}, 0, {}, {true, false}},
        ChoiceCase{"RmBySerial", {"--serial", "SN0002", "rm", "boot.ini"}, 0, {}, {true, false}},
        ChoiceCase{"RmBySerialOfNone",
                   {"--serial", "SN0009", "rm", "boot.ini"},
                   1,
                   {"no attached reader has the serial SN0009; attached:\n  1-1  SN0001\n"},
                   {true, true}},
        ChoiceCase{"RmOnAnEmptyPort", {"--device", "1-7", "rm", "boot.ini"}, 1, {"no reader at 1-7"}, {true, true}},
        ChoiceCase{"DeviceThatNamesNothing", {"--device", "slot2", "ls"}, 2, {"--device slot2: not a USB port"},
                   {true, true}}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST(ReaderList, ShowsEachReadersPort)
{
    TempDir dir;
    // Run without --dump, this only checks list's text output.
    const ProgramResult run =
        RunProgram(PVREADER_SIM, {"--serial", "SN0001", "--reader", "--serial", "SN0002", "--", PVREADER, "list"},
                   dir.path());
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    // Each reader's "port:" line must come directly before its "firmware:" line.
    EXPECT_NE(run.output.find("  port:     1-1\n  firmware:"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("  port:     1-2\n  firmware:"), std::string::npos) << run.output;
}

}  // namespace
