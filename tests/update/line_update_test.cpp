// pvreader update end to end: a child process updating several simulated
// readers at once, each followed by its USB port. Each test checks what the
// readers hold afterwards, each reader's own log, the prefixed status lines,
// the final table and the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "update_support.h"

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

bool Contains(const Lines& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

Lines SplitLines(const std::string& text)
{
    Lines lines;
    for (std::size_t pos = 0, end; pos < text.size(); pos = end + 1) {
        end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
    }
    return lines;
}

// The table row of one port, its cells split at runs of blanks; empty when
// there is none.
Lines TableRow(const std::string& output, const std::string& port)
{
    for (const std::string& line : SplitLines(output)) {
        if (!line.starts_with(port + " "))
            continue;
        Lines cells;
        for (std::size_t pos = 0; pos < line.size();) {
            const std::size_t gap = line.find("  ", pos);
            cells.push_back(line.substr(pos, gap == std::string::npos ? std::string::npos : gap - pos));
            if (gap == std::string::npos)
                break;
            pos = line.find_first_not_of(' ', gap);
        }
        return cells;
    }
    return {};
}

class LineUpdate : public testing::Test {
protected:
    void SetUp() override
    {
        WriteSettings(dir.path(), settings);
        WriteBytes(dir / kBootloaderName, bootloader);
        WriteBytes(dir / kApplicationName, application);
        WriteBytes(dir / "boot.ini", bootIni);
        WriteBytes(dir / "N5OS.xml", n5os);
        WriteBytes(dir / "N5App.xml", n5app);
    }
    // Plugs n LX2/HN readers, serials SN0001, SN0002, ... on ports 1-1, 1-2, ...
    void PlugReaders(int n)
    {
        for (int i = 0; i < n; ++i) {
            pvsim::ReaderConfig config = LxReader();
            config.identity.serial = "SN000" + std::to_string(i + 1);
            sim.plug(config);
        }
    }
    void Run(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"update"};
        all.insert(all.end(), args.begin(), args.end());
        result = RunProgram(PV_PVREADER_PATH, all, dir.path(), {"UMOCKDEV_DIR=" + sim.testbedDir()});
        lines = SplitLines(result.output);
    }
    Lines LogOf(const pvsim::Reader& reader) const
    {
        const std::string name = "PVSeriesFirmwareUpdaterLog_" + reader.identity().serial + "_" +
                                 reader.portPath() + ".txt";
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
        return LogEntries(dir / name);
    }
    // The reader holds every copied file as it is here, and the bootloader.
    void ExpectUpdated(const pvsim::Reader& reader) const
    {
        SCOPED_TRACE("reader on " + reader.portPath());
        EXPECT_EQ(reader.readFile("app.bin"), application);
        EXPECT_EQ(reader.readFile("boot.ini"), bootIni);
        EXPECT_EQ(reader.readFile("N5OS.xml"), n5os);
        EXPECT_EQ(reader.readFile("N5App.xml"), n5app);
        const Bytes area = reader.bootArea();
        EXPECT_TRUE(std::equal(bootloader.begin(), bootloader.end(), area.begin()));
        EXPECT_EQ(reader.softBoots(), 2u) << "one restart after the bootloader, one final";
    }
    // Its status lines on standard output, in order and behind its port, and
    // the same texts in its own log.
    void ExpectStory(const pvsim::Reader& reader, const Lines& story) const
    {
        SCOPED_TRACE("reader on " + reader.portPath());
        Lines mine;
        for (const std::string& line : lines)
            if (line.starts_with(reader.portPath() + ": "))
                mine.push_back(line.substr(reader.portPath().size() + 2));
        auto inOrder = [&](const Lines& seen) {
            auto at = seen.begin();
            for (const std::string& want : story) {
                at = std::find(at, seen.end(), want);
                if (at == seen.end())
                    return testing::AssertionFailure() << "missing or out of order: " << want;
            }
            return testing::AssertionSuccess();
        };
        EXPECT_TRUE(inOrder(mine));
        EXPECT_TRUE(inOrder(LogOf(reader)));
    }

    pvsim::Simulator sim;
    TempDir dir;
    Settings settings;
    const Bytes bootloader = NamedImageBytes("FW31479-01-03", 6 * 1024 + 100, 1);
    const Bytes application = NamedImageBytes("FW31484-01-03", 40 * 1024 + 7, 2);
    const Bytes bootIni = Image(150, 3);
    const Bytes n5os = Image(2500, 4);
    const Bytes n5app = Image(700, 5);
    ProgramResult result;
    Lines lines;
};

const Lines kCompleted = {
    "Unit Found - Firmware FW31484-01-02, Boot FW31479-01-02",
    "Update of bootloader complete",
    "Update of app.bin complete",
    "Update of N5App.xml complete",
    "Update of unit Completed",
    "Unit restarted - Firmware FW31484-01-03",
    "Verify of app.bin complete",
    "Verify of boot.ini complete",
    "Verify of N5OS.xml complete",
    "Verify of N5App.xml complete",
};

TEST_F(LineUpdate, ThreeReadersAllUpdatedAndVerified)
{
    PlugReaders(3);
    Run({"--all", "--verify"});

    EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
    EXPECT_EQ(result.errors, "");
    for (std::size_t i = 0; i < 3; ++i) {
        const pvsim::Reader& reader = sim.reader(i);
        ExpectUpdated(reader);
        ExpectStory(reader, kCompleted);
        const std::string serial = "SN000" + std::to_string(i + 1);
        Lines row = TableRow(result.output, reader.portPath());
        ASSERT_EQ(row.size(), 6u) << result.output;
        EXPECT_TRUE(row.back().ends_with(" s")) << row.back();
        row.pop_back();
        EXPECT_EQ(row, (Lines{reader.portPath(), serial, "FW31484-01-02", "FW31484-01-03", "ok"}));
        EXPECT_TRUE(Contains(LogOf(reader), "      Serial " + serial)) << "each log is its own reader's";
    }
}

struct PacketCase {
    const char* name;
    std::uint16_t packetSize;
    bool zeroLengthPackets;
    friend void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }
};

class LinePacketSize : public LineUpdate, public testing::WithParamInterface<PacketCase> {};

// pvreader list, get and update --verify against a reader of each packet size,
// with and without zero-length packets after replies that fill their last
// packet. The stored files end in sectors of 470 and 980 bytes, and N5OS.xml
// in one of 460: get and the verify read them in replies that fill 512 and
// 1024 bytes with their padding.
TEST_P(LinePacketSize, ListGetAndVerifiedUpdate)
{
    pvsim::ReaderConfig config = LxReader();
    config.identity.maxPacketSize = GetParam().packetSize;
    config.identity.zeroLengthPacket = GetParam().zeroLengthPackets;
    const Bytes stored[] = {Image(1020 * 3 + 470, 9), Image(1020 * 2 + 980, 10)};
    config.flash.files.push_back({"stored1.bin", stored[0]});
    config.flash.files.push_back({"stored2.bin", stored[1]});
    pvsim::Reader& reader = sim.plug(config);
    const std::vector<std::string> env = {"UMOCKDEV_DIR=" + sim.testbedDir()};

    const ProgramResult list = RunProgram(PV_PVREADER_PATH, {"list"}, dir.path(), env);
    EXPECT_EQ(list.exitStatus, 0) << list.errors;
    const Lines listed = SplitLines(list.output);
    EXPECT_TRUE(Contains(listed, "  firmware: FW31484-01-02")) << list.output;
    EXPECT_TRUE(Contains(listed, "  boot:     FW31479-01-02")) << list.output;
    EXPECT_TRUE(Contains(listed, "  serial:   SN0001")) << list.output;

    for (const char* name : {"stored1.bin", "stored2.bin"}) {
        const ProgramResult get = RunProgram(PV_PVREADER_PATH, {"get", name, "back.bin"}, dir.path(), env);
        EXPECT_EQ(get.exitStatus, 0) << name << ": " << get.errors;
        std::ifstream back(dir / "back.bin", std::ios::binary);
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(back), {}), stored[name[6] - '1']) << name;
    }

    Run({"--all", "--verify"});
    EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
    EXPECT_EQ(result.errors, "");
    ExpectUpdated(reader);
    ExpectStory(reader, kCompleted);
    EXPECT_EQ(reader.overflows(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Packets, LinePacketSize,
                         testing::Values(PacketCase{"At64", 64, false}, PacketCase{"At64Zlp", 64, true},
                                         PacketCase{"At512", 512, false}, PacketCase{"At512Zlp", 512, true},
                                         PacketCase{"At1024", 1024, false}, PacketCase{"At1024Zlp", 1024, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineUpdate, OneFailsMidCopyAndTheOthersFinish)
{
    PlugReaders(3);
    // The second reader refuses a sector write in the middle of app.bin.
    sim.reader(1).addFault(pvsim::Fault::flashStatus(
        pvsim::Trigger::onSector(pvsim::kSectWrite, 20), pvsim::kFlashDevice));
    Run({"--verify"});

    EXPECT_EQ(result.exitStatus, 1) << result.output << result.errors;
    ExpectUpdated(sim.reader(0));
    ExpectUpdated(sim.reader(2));
    ExpectStory(sim.reader(0), kCompleted);
    ExpectStory(sim.reader(2), kCompleted);

    const pvsim::Reader& failed = sim.reader(1);
    const std::string failure = "Update of app.bin failed (res = -1), aborting Update";
    ExpectStory(failed, {"Erasing app.bin from unit", failure});
    EXPECT_FALSE(Contains(LogOf(failed), "Update of unit Completed"));
    EXPECT_EQ(failed.softBoots(), 1u) << "no final reboot after a failed copy";
    const Lines row = TableRow(result.output, "1-2");
    ASSERT_EQ(row.size(), 6u) << result.output;
    EXPECT_EQ(row[4], "FAILED");
    EXPECT_TRUE(Contains(lines, "1-2: " + failure));
    // Under the table, the cause itself rather than the status line.
    EXPECT_TRUE(Contains(lines, "1-2: flash status -118 (unsupported flash memory device) writing app.bin")) << result.output;
    EXPECT_EQ(lines.back(), "2 of 3 readers updated");
}

TEST_F(LineUpdate, TwoReadersRestartingTogetherEachFindTheirOwn)
{
    PlugReaders(2);
    for (std::size_t i = 0; i < 2; ++i) {
        pvsim::SoftBootConfig slow;
        slow.leaveDelay = 20ms;
        slow.returnDelay = 1500ms;  // both are off the bus together for a while
        sim.reader(i).setSoftBoot(slow);
    }
    std::atomic<bool> running{true};
    std::atomic<bool> bothAway{false};
    std::thread watcher([&] {
        while (running) {
            if (!sim.reader(0).attached() && !sim.reader(1).attached())
                bothAway = true;
            std::this_thread::sleep_for(2ms);
        }
    });
    Run({"--port", "1-1", "--port", "1-2"});
    running = false;
    watcher.join();

    EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
    EXPECT_TRUE(bothAway) << "the two readers were never restarting at the same time";
    ExpectUpdated(sim.reader(0));
    ExpectUpdated(sim.reader(1));
    // Each got exactly one update's requests: none strayed to the other.
    EXPECT_EQ(sim.reader(0).exchanges(), sim.reader(1).exchanges());
}

TEST_F(LineUpdate, ReaderRepluggedOnAnotherPortFailsAndIsLeftAlone)
{
    PlugReaders(3);
    pvsim::Reader& moved = sim.reader(1);
    std::thread mover([&] {
        // While it restarts after its bootloader, it is plugged in elsewhere.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (moved.softBoots() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        moved.waitAttached(false, 10s);
        moved.replugAt(9);
    });
    Run({"--verify"});
    mover.join();

    EXPECT_EQ(result.exitStatus, 1) << result.output << result.errors;
    ExpectUpdated(sim.reader(0));
    ExpectUpdated(sim.reader(2));
    EXPECT_EQ(moved.portPath(), "1-9");
    EXPECT_TRUE(Contains(lines, "1-2: Bootloader update failed, aborting FirmareUpdater")) << result.output;
    // On its new port nobody talked to it.
    const auto trace = moved.trace();
    const auto lastPlug = std::find_if(trace.rbegin(), trace.rend(), [](const pvsim::TraceEvent& e) {
        return e.kind == pvsim::TraceEvent::Kind::Plug;
    });
    ASSERT_NE(lastPlug, trace.rend());
    EXPECT_TRUE(std::none_of(trace.rbegin(), lastPlug, [](const pvsim::TraceEvent& e) {
        return e.kind == pvsim::TraceEvent::Kind::Request;
    }));
    EXPECT_EQ(TableRow(result.output, "1-2").at(4), "FAILED");
}

// Without a bundle the images' names say what the reader must run after
// its final reboot: a reader that still reports its old firmware was not
// updated, whatever the copies said.
TEST_F(LineUpdate, AReaderBackWithItsOldFirmwareFailed)
{
    PlugReaders(2);
    pvsim::SoftBootConfig keeps = LxReader().softBoot;
    keeps.keepsVersion = true;
    sim.reader(1).setSoftBoot(keeps);
    Run({"--report", "report.jsonl"});
    EXPECT_EQ(result.exitStatus, 1) << result.output << result.errors;
    EXPECT_EQ(TableRow(result.output, "1-1").at(4), "ok");
    EXPECT_EQ(TableRow(result.output, "1-2").at(4), "FAILED");
    EXPECT_NE(result.output.find("1-2: the reader still reports FW31484-01-02 after the update, not FW31484-01-03"),
              std::string::npos)
        << result.output;

    std::map<std::string, nlohmann::json> byPort;
    for (const std::string& line : SplitLines(ReadFile(dir / "report.jsonl")))
        if (!line.empty()) {
            const nlohmann::json r = nlohmann::json::parse(line);
            byPort[r["port"]] = r;
        }
    EXPECT_EQ(byPort["1-1"]["result"], "ok");
    const nlohmann::json& kept = byPort["1-2"];
    EXPECT_EQ(kept["result"], "failed");
    EXPECT_EQ(kept["firmware_after"], "FW31484-01-02");
    EXPECT_EQ(kept["failure"]["step"], "verify");
    EXPECT_EQ(kept["failure"]["kind"], "not-running");
}

TEST_F(LineUpdate, ReportHasTheRecordOfEveryReaderAfterWhatItHeld)
{
    PlugReaders(2);
    sim.reader(1).addFault(pvsim::Fault::flashStatus(
        pvsim::Trigger::onSector(pvsim::kSectWrite, 20), pvsim::kFlashDevice));
    WriteFile(dir / "report.jsonl", "{\"earlier\":true}\n");
    Run({"--verify", "--report", "report.jsonl"});
    EXPECT_EQ(result.exitStatus, 1) << result.output << result.errors;

    std::vector<nlohmann::json> records;
    for (const std::string& line : SplitLines(ReadFile(dir / "report.jsonl")))
        if (!line.empty())
            records.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], nlohmann::json({{"earlier", true}})) << "the report is appended to";
    std::map<std::string, nlohmann::json> byPort;
    for (std::size_t i = 1; i < records.size(); ++i)
        byPort[records[i]["port"]] = records[i];
    const nlohmann::json& ok = byPort["1-1"];
    EXPECT_EQ(ok["serial"], "SN0001");
    EXPECT_EQ(ok["result"], "ok");
    EXPECT_EQ(ok["product_id"], 0x47);
    EXPECT_EQ(ok["firmware_before"], "FW31484-01-02");
    EXPECT_EQ(ok["firmware_after"], "FW31484-01-03");
    EXPECT_TRUE(ok["failure"].is_null());
    ASSERT_EQ(ok["images"].size(), 5u);
    EXPECT_EQ(ok["images"][0]["file"], kBootloaderName);
    const nlohmann::json& failed = byPort["1-2"];
    EXPECT_EQ(failed["serial"], "SN0002");
    EXPECT_EQ(failed["result"], "failed");
    EXPECT_EQ(failed["failure"]["step"], "copy");
    EXPECT_NE(failed["failure"]["detail"].get<std::string>().find("app.bin"), std::string::npos) << failed;
    ASSERT_EQ(failed["images"].size(), 1u) << "the bootloader went in, app.bin did not";
}

// Nobody reads the output any more: a closed pipe, or the terminal gone
// (SIGHUP to the whole process group, as a hangup sends it) while the readers
// are being written. Every reader is still updated and verified to the end,
// its own log says so, and pvreader ends by itself with its own status. Each
// case is a shell command line around pvreader ("$0"), run with the default
// signal dispositions.
struct LostOutputCase {
    const char* name;
    const char* script;
    std::size_t linesShown;  // what the script's standard output keeps
    friend void PrintTo(const LostOutputCase& c, std::ostream* os) { *os << c.name; }
};

class LineLostOutput : public LineUpdate, public testing::WithParamInterface<LostOutputCase> {};

TEST_P(LineLostOutput, EveryReaderUpdatedVerifiedAndLogged)
{
    PlugReaders(3);
    result = RunProgram("/bin/bash", {"-c", GetParam().script, PV_PVREADER_PATH}, dir.path(),
                        {"UMOCKDEV_DIR=" + sim.testbedDir()});
    lines = SplitLines(result.output);

    EXPECT_EQ(result.exitStatus, 0) << "pvreader's own exit status; 141 is a death by SIGPIPE, 129 by SIGHUP\n"
                                    << result.output << result.errors;
    EXPECT_EQ(lines.size(), GetParam().linesShown) << result.output;
    for (std::size_t i = 0; i < 3; ++i) {
        const pvsim::Reader& reader = sim.reader(i);
        SCOPED_TRACE("reader on " + reader.portPath());
        ExpectUpdated(reader);
        const Lines log = LogOf(reader);
        auto at = log.begin();
        for (const std::string& want : kCompleted) {
            at = std::find(at, log.end(), want);
            ASSERT_NE(at, log.end()) << "the log lacks, or has out of order: " << want;
        }
        ASSERT_FALSE(log.empty());
        EXPECT_TRUE(log.back().starts_with("Session End")) << log.back();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineLostOutput,
    testing::Values(
        // Three lines are read; every later write finds the pipe closed.
        LostOutputCase{"PipeClosedAfterThreeLines",
                       R"("$0" update --verify | head -n 3; exit "${PIPESTATUS[0]}")", 3},
        // The terminal goes away while app.bin is being copied: pvreader runs
        // as a job in its own process group, and the hangup goes to the group.
        LostOutputCase{"HangupDuringACopy", R"(set -m
"$0" update --verify >/dev/null & job=$!
until grep -qs "Erasing app.bin from unit" PVSeriesFirmwareUpdaterLog_*.txt ||
      ! kill -0 "$job" 2>/dev/null; do sleep 0.02; done
kill -HUP -- "-$job"
wait "$job")",
                       0}),
    [](const testing::TestParamInfo<LostOutputCase>& info) { return std::string(info.param.name); });

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

class LineUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(LineUsage, IsRefusedWithStatus2)
{
    TempDir dir;
    std::vector<std::string> args = {"update"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ProgramResult result = RunProgram(PV_PVREADER_PATH, args, dir.path());
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.output, "");
    EXPECT_TRUE(result.errors.starts_with("pvreader: ")) << result.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, LineUsage,
    testing::Values(UsageCase{"AllAndPort", {"--all", "--port", "1-1"}},
                    UsageCase{"PortNotAPortPath", {"--port", "usb1"}},
                    UsageCase{"PortTwice", {"--port", "1-1.4", "--port", "1-1.4"}},
                    UsageCase{"PortWithoutValue", {"--port"}},
                    UsageCase{"PortNumberTooLong", {"--port", "1-99999999999999999999999"}},
                    UsageCase{"ReportWithoutFile", {"--report"}},
                    UsageCase{"JobsZero", {"--jobs", "0"}},
                    UsageCase{"JobsNotANumber", {"--jobs", "two"}},
                    UsageCase{"UnknownOption", {"--labels", "l.txt"}}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// The reader updated swaps ports with another one while it restarts after its
// bootloader: the reader now on its port has another serial, so the update
// stops there, names both serials, and writes nothing into the other reader.
TEST_F(LineUpdate, AnotherReaderOnThePortAfterTheRestartIsRefused)
{
    PlugReaders(2);
    pvsim::Reader& updated = sim.reader(0);
    pvsim::Reader& other = sim.reader(1);
    pvsim::SoftBootConfig slow;
    slow.returnDelay = 1500ms;
    updated.setSoftBoot(slow);
    const Bytes otherArea = other.bootArea();
    std::thread swapper([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (updated.softBoots() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        updated.waitAttached(false, 10s);
        updated.replugAt(5);
        other.replugAt(1);
    });
    Run({"--port", "1-1"});
    swapper.join();

    EXPECT_EQ(result.exitStatus, 1) << result.output << result.errors;
    EXPECT_TRUE(Contains(lines, "1-1: Unit on port 1-1 has serial SN0002, not SN0001 - it is not updated"))
        << result.output;
    EXPECT_EQ(TableRow(result.output, "1-1").at(4), "FAILED");
    EXPECT_TRUE(Contains(lines, "1-1: another reader on the port: serial SN0002, not SN0001")) << result.output;
    // The other reader answered its serial and was sent nothing else.
    EXPECT_TRUE(SectorRequests(other.trace()).empty());
    EXPECT_EQ(other.bootArea(), otherArea);
    EXPECT_EQ(other.softBoots(), 0u);
    EXPECT_EQ(other.readFile("app.bin"), std::nullopt);
}

// A reader the system refuses to open, or one that is de-authorised, fails
// alone and at once, with the cause and (for a refusal) the console's advice;
// the other reader is updated. The summary line counts both.
struct LineRefusalCase {
    const char* name;
    std::function<void(pvsim::ReaderConfig&)> arrange;
    const char* cause;   // the reason under the table
    const char* advice;  // on standard error; null: none
};

void PrintTo(const LineRefusalCase& c, std::ostream* os) { *os << c.name; }

class LineRefusal : public LineUpdate, public testing::WithParamInterface<LineRefusalCase> {};

TEST_P(LineRefusal, FailsThatReaderAloneAndAtOnce)
{
    const LineRefusalCase& c = GetParam();
    ASSERT_TRUE(geteuid() != 0 || pvsim::DropFileOverrideForPrograms());
    pvsim::ReaderConfig good = LxReader();
    good.identity.serial = "SN0001";
    sim.plug(good);
    pvsim::ReaderConfig refused = LxReader();
    refused.identity.serial = "SN0002";
    c.arrange(refused);
    pvsim::Reader& bad = sim.plug(refused);
    Run({"--port", "1-1", "--port", "1-2"});

    EXPECT_EQ(result.exitStatus, 1) << result.output << result.errors;
    ExpectUpdated(sim.reader(0));
    EXPECT_EQ(TableRow(result.output, "1-1").at(4), "ok") << result.output;
    // Nothing was written to it: refused, not failed.
    EXPECT_EQ(TableRow(result.output, "1-2").at(4), "refused") << result.output;
    EXPECT_TRUE(Contains(lines, std::string("1-2: Unit cannot be opened - ") + c.cause)) << result.output;
    EXPECT_TRUE(Contains(lines, std::string("1-2: ") + c.cause)) << result.output;
    EXPECT_FALSE(Contains(lines, "1-2: Starting Firmware update")) << result.output;
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("1-2: Unit Found"); }))
        << result.output;
    EXPECT_EQ(lines.back(), "1 of 2 readers updated, 1 refused") << result.output;
    EXPECT_TRUE(SectorRequests(bad.trace()).empty());
    if (c.advice != nullptr) {
        EXPECT_NE(result.errors.find("pvreader: 1-2: cannot open the reader "), std::string::npos) << result.errors;
        EXPECT_NE(result.errors.find(c.advice), std::string::npos) << result.errors;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineRefusal,
    testing::Values(
        LineRefusalCase{"PermissionDenied", [](pvsim::ReaderConfig& r) { r.openRefusal = EACCES; },
                        "the system refused to open the reader: Permission denied (EACCES)",
                        "70-pv-series-readers.rules"},
        LineRefusalCase{"HeldByAnotherProgram", [](pvsim::ReaderConfig& r) { r.openRefusal = EBUSY; },
                        "the system refused to open the reader: Device or resource busy (EBUSY)",
                        "another program holds the reader"},
        LineRefusalCase{"Deauthorised",
                        [](pvsim::ReaderConfig& r) {
                            r.identity.product = "QN Reader";
                            r.identity.authorized = false;
                        },
                        "the reader is disabled (not authorised on the bus)", nullptr}),
    [](const testing::TestParamInfo<LineRefusalCase>& info) { return std::string(info.param.name); });

// Settings that give the restart wait no limit still end the wait for a
// reader that does not come back; the settings appear in the log only, and no
// line behind a port is empty.
TEST_F(LineUpdate, ReaderThatNeverComesBackEndsWithinTheBound)
{
    settings.locateUSBTimeout = 0;
    WriteSettings(dir.path(), settings);
    PlugReaders(1);
    pvsim::SoftBootConfig gone;
    gone.comesBack = false;
    sim.reader(0).setSoftBoot(gone);
    Run({});

    EXPECT_EQ(result.exitStatus, 1) << result.output << result.errors;
    EXPECT_TRUE(Contains(lines, "1-1: Bootloader update failed, aborting FirmareUpdater")) << result.output;
    EXPECT_EQ(TableRow(result.output, "1-1").at(4), "FAILED");
    EXPECT_TRUE(Contains(lines, "1-1: no reader found restarting the reader")) << result.output;
    EXPECT_EQ(lines.back(), "0 of 1 reader updated") << result.output;
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l == "1-1:" || l == "1-1: " || l.starts_with("1-1: locateUSBTimeout");
    })) << result.output;
    const Lines log = LogOf(sim.reader(0));
    EXPECT_TRUE(Contains(log, "locateUSBTimeout - 0"));
}

// A stop signal that comes after the last write has ended stops nothing:
// the update's results decide the exit status, as they decide its table.
TEST_F(LineUpdate, ASignalAfterTheLastWriteLeavesTheStatusToTheResults)
{
    pvsim::ReaderConfig config = LxReader();
    config.identity.serial = "SN0001";
    config.softBoot.returnDelay = std::chrono::milliseconds(1500);
    sim.plug(config);
    const int out = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = StartProgram(PV_PVREADER_PATH, {"update", "--verify"}, dir.path(),
                                   {"UMOCKDEV_DIR=" + sim.testbedDir()}, out, out);
    ::close(out);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ReadFile(dir / "out.txt").find("1-1: Update of unit Completed\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(WaitProgram(pid), 0) << ReadFile(dir / "out.txt");
    const std::string output = ReadFile(dir / "out.txt");
    EXPECT_NE(output.find("1 of 1 reader updated\n"), std::string::npos) << output;
    ExpectUpdated(sim.reader(0));
}

}  // namespace
