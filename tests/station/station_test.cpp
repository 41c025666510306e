// pvreader station end to end: pvreader-sim runs the station with simulated
// readers and takes "unplug", "plug", "replug" and "move" lines on its
// control FIFO while the station runs, as an operator pulls and plugs readers.
// Each test checks the station's dated event lines, the report's records
// (read back with the JSON library), the readers' flash and the simulator's
// trace, written when the station has ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;



class Station : public testing::Test {
protected:
    void SetUp() override
    {
        WriteUpdateFolder(dir.path(), bootloader, application);
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            WaitProgram(pid_);
        }
    }

    // Starts pvreader-sim with the readers (each a SimReaderOptions() list plus its
    // own options), running first the shell lines of before, then the station.
    void Start(const std::vector<std::vector<std::string>>& readers, const std::string& before = "",
               const std::vector<std::string>& stationArgs = {"--verify"})
    {
        std::vector<std::string> args = {"--control", control(), "--trace", (dir / "trace.txt").string(), "--dump",
                                         (dir / "dump").string()};
        for (std::size_t i = 0; i < readers.size(); ++i) {
            if (i > 0)
                args.push_back("--reader");
            args.insert(args.end(), readers[i].begin(), readers[i].end());
        }
        std::string station = std::string("exec ") + PVREADER + " station --report report.jsonl";
        for (const std::string& a : stationArgs)
            station += " " + a;
        args.insert(args.end(), {"--", "sh", "-c", before + station});
        const int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = StartProgram(PVREADER_SIM, args, dir.path(), {}, out, err);
        close(out);
        close(err);
    }
    std::string control() const { return (dir / "control").string(); }
    // The shell lines that take readers off the bus before the station starts.
    std::string Unplugged(const std::vector<int>& readers) const
    {
        std::string lines, waits;
        for (const int n : readers) {
            lines += "echo 'unplug " + std::to_string(n) + "' > " + control() + "; ";
            waits += std::string(waits.empty() ? "" : " || ") + "[ -e /sys/bus/usb/devices/1-" +
                     std::to_string(n + 1) + " ]";
        }
        return lines + "while " + waits + "; do sleep 0.05; done; ";
    }
    void Control(const std::string& line)
    {
        std::ofstream(control()) << line << "\n";
    }
    std::string Output() const { return ReadFile(dir / "out.txt"); }
    int Count(const std::string& text) const
    {
        const std::string out = Output();
        int n = 0;
        for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    }
    // Waits until the condition holds (or the station has ended).
    void WaitUntil(const std::function<bool()>& condition, const std::string& what)
    {
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (!condition()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited for " << what << "\n" << Output();
            std::this_thread::sleep_for(20ms);
        }
    }
    // pvreader-sim passes SIGINT, SIGTERM and SIGHUP on to the station.
    void Signal(int signal) { kill(pid_, signal); }
    int Wait()
    {
        const int status = WaitProgram(pid_);
        pid_ = -1;
        return status;
    }
    int Stop()
    {
        Signal(SIGINT);
        return Wait();
    }
    std::vector<Json> Records() const
    {
        std::vector<Json> records;
        std::istringstream in(ReadFile(dir / "report.jsonl"));
        for (std::string line; std::getline(in, line);)
            records.push_back(Json::parse(line));
        return records;
    }
    const Json* RecordOf(const std::vector<Json>& records, const std::string& port, const std::string& result) const
    {
        for (const Json& r : records)
            if (r["port"] == port && r["result"] == result)
                return &r;
        return nullptr;
    }
    // The commands of the requests reader n received, in order.
    std::vector<int> Requests(int n) const
    {
        std::vector<int> commands;
        std::istringstream in(ReadFile(dir / "trace.txt"));
        const std::string prefix = "reader " + std::to_string(n) + " ";
        for (std::string line; std::getline(in, line);) {
            const std::size_t at = line.find(" request cmd=");
            if (line.starts_with(prefix) && at != std::string::npos)
                commands.push_back(std::stoi(line.substr(at + 13)));
        }
        return commands;
    }
    // Reader n holds the installed bootloader and every copied file.
    void ExpectUpdated(int n) const
    {
        SCOPED_TRACE("reader " + std::to_string(n));
        const fs::path flash = dir / "dump" / ("reader" + std::to_string(n));
        EXPECT_EQ(ReadFile(flash / "files" / "app.bin"), application);
        EXPECT_EQ(ReadFile(flash / "files" / "boot.ini"), PatternImage(150, 3));
        EXPECT_EQ(ReadFile(flash / "files" / "N5OS.xml"), PatternImage(2500, 4));
        EXPECT_EQ(ReadFile(flash / "files" / "N5App.xml"), PatternImage(700, 5));
        EXPECT_EQ(ReadFile(flash / "bootloader.bin").substr(0, bootloader.size()), bootloader);
    }
    // Reader n received identity queries (command 14) and nothing else.
    void ExpectNothingWritten(int n) const
    {
        const std::vector<int> requests = Requests(n);
        EXPECT_FALSE(requests.empty()) << "reader " << n << " was never asked";
        for (const int command : requests)
            EXPECT_EQ(command, 14) << "reader " << n << " received command " << command;
    }
    void ExpectOkRecord(const Json& r, const std::string& serial) const
    {
        SCOPED_TRACE(r.dump());
        EXPECT_EQ(r["serial"], serial);
        EXPECT_EQ(r["result"], "ok");
        EXPECT_TRUE(r["failure"].is_null());
        EXPECT_EQ(r["product_id"], 0x47);
        EXPECT_EQ(r["firmware_before"], "FW31484-01-02");
        EXPECT_EQ(r["bootloader_before"], "FW31479-01-02");
        EXPECT_TRUE(r["firmware_after"].is_string());
        ASSERT_EQ(r["images"].size(), 5u);
        EXPECT_EQ(r["images"][0]["file"], "FW31479-01-03.bin");
        EXPECT_EQ(r["images"][1]["file"], "FW31484-01-03.bin");
        for (const Json& image : r["images"])
            EXPECT_EQ(image["sha256"].get<std::string>().size(), 64u);
        EXPECT_GT(r["duration_s"].get<double>(), 0);
        EXPECT_LE(r["start"].get<std::string>(), r["end"].get<std::string>());
        EXPECT_FALSE(r["host"].get<std::string>().empty());
    }

    TempDir dir;
    const std::string bootloader = NamedImage("FW31479-01-03", 6 * 1024 + 100, 1);
    const std::string application = NamedImage("FW31484-01-03", 40 * 1024 + 7, 2);

    // The running pvreader-sim; TearDown kills it when a test ends early.
    pid_t pid_ = -1;
};

TEST_F(Station, UpdatesReadersAtStartAndPluggedLaterAndLeavesACurrentOneAlone)
{
    Start({SimReaderOptions("SN0001"), SimReaderOptions("SN0002"), SimReaderOptions("SN0003"),
           SimReaderOptions("SN0004"), SimReaderOptions("SN0005", true)},
          Unplugged({3, 4}));
    WaitUntil([&] { return Count(": done - pull") == 3; }, "the three readers attached at the start");
    Control("plug 3");
    Control("plug 4");
    WaitUntil([&] { return Count(": done - pull") == 4 && Count(": already current") == 1; },
              "the two readers plugged in later");
    EXPECT_EQ(Stop(), 0) << ReadFile(dir / "err.txt");

    const std::vector<Json> records = Records();
    ASSERT_EQ(records.size(), 5u) << ReadFile(dir / "report.jsonl");
    for (int n = 0; n < 4; ++n) {
        const std::string port = "1-" + std::to_string(n + 1);
        const Json* r = RecordOf(records, port, "ok");
        ASSERT_TRUE(r) << port;
        ExpectOkRecord(*r, "SN000" + std::to_string(n + 1));
        ExpectUpdated(n);
        EXPECT_TRUE(fs::exists(dir / ("PVSeriesFirmwareUpdaterLog_SN000" + std::to_string(n + 1) + "_" + port + ".txt")));
    }
    const Json* current = RecordOf(records, "1-5", "already-current");
    ASSERT_TRUE(current);
    EXPECT_EQ((*current)["serial"], "SN0005");
    EXPECT_EQ((*current)["firmware_before"], "FW31484-01-03");
    EXPECT_EQ((*current)["firmware_after"], "FW31484-01-03");
    EXPECT_EQ((*current)["bootloader_before"], "FW31479-01-03");
    EXPECT_EQ((*current)["images"], Json::array());
    ExpectNothingWritten(4);
    EXPECT_NE(Output().find("updated 4  failed 0  already current 1  in progress 0"), std::string::npos) << Output();
}

TEST_F(Station, AFailingReaderBesideGoodOnesAndACurrentOnePluggedAgain)
{
    std::vector<std::string> failing = SimReaderOptions("SN0002");
    failing.insert(failing.end(), {"--fault", "flash-status=-122@sector:3#all"});
    Start({SimReaderOptions("SN0001"), failing, SimReaderOptions("SN0003", true)});
    WaitUntil([&] { return Count(": done - pull") == 1 && Count(": failed - ") == 1 && Count(": already current") == 1; },
              "one result per reader");
    Control("replug 2");
    WaitUntil([&] { return Count(": already current") == 2; }, "the current reader plugged in again");
    EXPECT_EQ(Stop(), 1) << "a reader failed";

    const std::vector<Json> records = Records();
    ASSERT_EQ(records.size(), 4u) << ReadFile(dir / "report.jsonl");
    ExpectOkRecord(*RecordOf(records, "1-1", "ok"), "SN0001");
    ExpectUpdated(0);
    const Json* failed = RecordOf(records, "1-2", "failed");
    ASSERT_TRUE(failed) << ReadFile(dir / "report.jsonl");
    EXPECT_EQ((*failed)["serial"], "SN0002");
    // The bootloader went in; the reader refused the first sector of app.bin.
    // The record carries the engine's typed outcome of that copy.
    EXPECT_EQ((*failed)["failure"]["step"], "copy");
    EXPECT_FALSE((*failed)["failure"]["kind"].get<std::string>().empty());
    EXPECT_NE((*failed)["failure"]["detail"].get<std::string>().find("app.bin"), std::string::npos)
        << (*failed)["failure"];
    ASSERT_EQ((*failed)["images"].size(), 1u);
    EXPECT_EQ((*failed)["images"][0]["file"], "FW31479-01-03.bin");
    EXPECT_NE(Output().find("1-2 SN0002: failed - "), std::string::npos) << Output();
    int currentRecords = 0;
    for (const Json& r : records)
        currentRecords += r["port"] == "1-3" && r["result"] == "already-current" ? 1 : 0;
    EXPECT_EQ(currentRecords, 2);
    ExpectNothingWritten(2);
}

// A reader that comes back from its restart on another port is one arrival:
// the turn on its new port continues the one on its old port, and the record
// tells the whole update from the first identification on. A reader plugged
// into the port it left gets a turn and a record of its own.
struct MovedReader {
    const char* name;
    std::vector<int> unpluggedAtStart;
    std::vector<std::string> controls;  // sent once the first reader's bootloader went in
    std::vector<std::pair<std::string, std::string>> updated;  // port, serial
};

void PrintTo(const MovedReader& c, std::ostream* os) { *os << c.name; }

class StationMovedReader : public Station, public testing::WithParamInterface<MovedReader> {};

TEST_P(StationMovedReader, KeepsOneTurnAndOneRecord)
{
    const MovedReader& c = GetParam();
    std::vector<std::string> slow = SimReaderOptions("SN0001");
    slow.insert(slow.end(), {"--return-delay", "1000"});
    Start({slow, SimReaderOptions("SN0002")}, c.unpluggedAtStart.empty() ? "" : Unplugged(c.unpluggedAtStart));
    const fs::path log = dir / "PVSeriesFirmwareUpdaterLog_SN0001_1-1.txt";
    WaitUntil([&] { return ReadFile(log).find("Update of bootloader complete") != std::string::npos; },
              "the first reader's bootloader");
    for (const std::string& line : c.controls)
        Control(line);
    WaitUntil([&] { return Count(": done - pull") == static_cast<int>(c.updated.size()); }, "every reader's update");
    EXPECT_EQ(Stop(), 0) << Output() << ReadFile(dir / "err.txt");

    EXPECT_EQ(Count("1-1 SN0001: followed to 1-5"), 1) << Output();
    EXPECT_EQ(Count(": failed"), 0) << Output();
    EXPECT_EQ(Count(": pulled"), 0) << Output();
    const std::vector<Json> records = Records();
    ASSERT_EQ(records.size(), c.updated.size()) << ReadFile(dir / "report.jsonl");
    for (const auto& [port, serial] : c.updated) {
        const Json* r = RecordOf(records, port, "ok");
        ASSERT_TRUE(r) << port << "\n" << ReadFile(dir / "report.jsonl");
        // The moved reader's record has what it ran before the first turn
        // wrote its bootloader, not what it ran on the new port.
        ExpectOkRecord(*r, serial);
    }
    ExpectUpdated(0);
    ExpectUpdated(1);
    EXPECT_NE(Output().find("updated " + std::to_string(c.updated.size()) + "  failed 0  "), std::string::npos)
        << Output();
}

INSTANTIATE_TEST_SUITE_P(
    Station, StationMovedReader,
    testing::Values(MovedReader{"Moved", {}, {"move 0 5"}, {{"1-5", "SN0001"}, {"1-2", "SN0002"}}},
                    MovedReader{"MovedAndAnotherPluggedIntoItsPort", {1}, {"move 0 5", "move 1 1"},
                                {{"1-5", "SN0001"}, {"1-1", "SN0002"}}}),
    [](const testing::TestParamInfo<MovedReader>& info) { return info.param.name; });

// A reader that another program is updating is one event, however often it
// restarts under that program: no record, no failure, no "pulled". Once the
// other program lets go, the station takes the reader as a new arrival.
TEST_F(Station, AReaderAnotherProgramUpdatesIsOneBusyEventThenItsOwnTurn)
{
    // Images that name their versions, as the reader reports them after
    // its restart: updated by the other program, the reader is current.
    const std::string namedBootloader = "FW31479-01-03" + bootloader.substr(13);
    const std::string namedApplication = "FW31484-01-03" + application.substr(13);
    WriteFile(dir / "FW31479-01-03.bin", namedBootloader);
    WriteFile(dir / "FW31484-01-03.bin", namedApplication);
    std::vector<std::string> slow = SimReaderOptions("SN0001");
    slow.insert(slow.end(), {"--return-delay", "1000"});
    const std::string other = std::string("( ") + PVREADER +
                              " update --port=1-1 > update.txt 2>&1; echo $? > update.rc ) & until " + PVREADER +
                              " list 2>/dev/null | grep -q 'being updated by pid'; do sleep 0.05; done; ";
    Start({slow}, other);
    WaitUntil([&] { return Count("1-1 SN0001: already current") == 1; }, "the reader's own turn");
    EXPECT_EQ(Stop(), 0) << Output() << ReadFile(dir / "err.txt");

    EXPECT_EQ(ReadFile(dir / "update.rc"), "0\n") << ReadFile(dir / "update.txt");
    EXPECT_EQ(Count("1-1: busy: updated by pid "), 1) << Output();
    EXPECT_EQ(Count(": busy"), 1) << Output();
    EXPECT_EQ(Count(": started"), 1) << Output();
    for (const char* wrong : {": pulled", ": failed", ": refused"})
        EXPECT_EQ(Count(wrong), 0) << wrong << "\n" << Output();
    const std::vector<Json> records = Records();
    ASSERT_EQ(records.size(), 1u) << ReadFile(dir / "report.jsonl");
    const Json* current = RecordOf(records, "1-1", "already-current");
    ASSERT_TRUE(current) << ReadFile(dir / "report.jsonl");
    EXPECT_EQ((*current)["serial"], "SN0001");
    EXPECT_EQ((*current)["firmware_before"], "FW31484-01-03");
    EXPECT_EQ((*current)["bootloader_before"], "FW31479-01-03");
    EXPECT_EQ((*current)["images"], Json::array());
    EXPECT_NE(Output().find("updated 0  failed 0  already current 1  in progress 0"), std::string::npos) << Output();
    const fs::path flash = dir / "dump" / "reader0";
    EXPECT_EQ(ReadFile(flash / "files" / "app.bin"), namedApplication);
    EXPECT_EQ(ReadFile(flash / "bootloader.bin").substr(0, namedBootloader.size()), namedBootloader);
}

// A lock file another user left at the reader's lock path (a FIFO, another
// user's file, a forged holder) never stalls the station's main loop nor
// makes the reader "busy": its turn is refused with the lock named, and the
// station goes on and stops at Ctrl-C.
TEST_F(Station, AHostileLockFileIsARefusedTurnNotAStall)
{
    const struct {
        const char* name;
        bool root;  // making it needs root
        const char* before;
        const char* why;
    } cases[] = {
        {"a FIFO", false, "mkfifo \"$L\"; ", "it is a FIFO"},
        {"another user's file", true, ": > \"$L\"; chown 65534:65534 \"$L\"; ", "its owner may not update readers"},
        {"a forged holder", true,
         ": > \"$L\"; chown 65534:65534 \"$L\"; chmod 666 \"$L\"; "
         // Holds the lock as user nobody, after writing "1 systemd" into it.
         "python3 -c 'import fcntl, os, sys, time\n"
         "fd = os.open(sys.argv[1], os.O_RDWR)\n"
         "os.setgid(65534); os.setuid(65534)\n"
         "fcntl.flock(fd, fcntl.LOCK_EX)\n"
         "os.ftruncate(fd, 0); os.pwrite(fd, b\"1 systemd\\n\", 0)\n"
         "time.sleep(20)' \"$L\" & until grep -q systemd \"$L\"; do sleep 0.02; done; ",
         "anyone may write it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root && ::getuid() != 0) {
            std::printf("skipped %s: making another user's file needs root\n", c.name);
            continue;
        }
        fs::remove(dir / "report.jsonl");
        Start({SimReaderOptions("SN0001")}, std::string("L=\"$PV_READER_LOCK_DIR/pvreader-usb-1-1.lock\"; ") + c.before);
        WaitUntil([&] { return fs::exists(dir / "report.jsonl") && !Records().empty(); }, "the reader's record");
        EXPECT_EQ(Stop(), 1) << "a reader was refused\n" << Output() << ReadFile(dir / "err.txt");
        const std::vector<Json> records = Records();
        ASSERT_EQ(records.size(), 1u) << ReadFile(dir / "report.jsonl");
        const Json& r = records[0];
        EXPECT_EQ(r["port"], "1-1");
        EXPECT_EQ(r["result"], "refused") << r;
        ASSERT_TRUE(r["failure"].is_object()) << r;
        EXPECT_EQ(r["failure"]["kind"], "lock-unusable") << r;
        const std::string detail = r["failure"]["detail"];
        EXPECT_NE(detail.find("/pvreader-usb-1-1.lock (owner uid "), std::string::npos) << detail;
        EXPECT_NE(detail.find(std::string(") is not trusted: ") + c.why), std::string::npos) << detail;
        EXPECT_EQ(Count("busy"), 0) << Output();
        EXPECT_EQ(Count("systemd"), 0) << Output();
        for (const int command : Requests(0))
            EXPECT_EQ(command, 14) << "the reader was written";
    }
}

// The report file deleted, then moved away (log rotation) while the station
// runs: the records after each go to a new file at the report's path, so
// every record after the first is in a file a person can read, and each
// change is said once.
TEST_F(Station, RecordsFollowTheReportPathWhenItsFileIsDeletedOrMoved)
{
    Start({SimReaderOptions("SN0001", true), SimReaderOptions("SN0002", true), SimReaderOptions("SN0003", true)},
          Unplugged({1, 2}));
    const fs::path report = dir / "report.jsonl";
    const auto serialsIn = [](const fs::path& file) {
        std::vector<std::string> serials;
        std::istringstream in(ReadFile(file));
        for (std::string line; std::getline(in, line);)
            serials.push_back(Json::parse(line)["serial"]);
        return serials;
    };
    WaitUntil([&] { return serialsIn(report).size() == 1; }, "the first record");
    fs::remove(report);
    Control("plug 1");
    WaitUntil([&] { return serialsIn(report).size() == 1; }, "the second record, in a new file");
    fs::rename(report, dir / "report.jsonl.1");
    Control("plug 2");
    WaitUntil([&] { return serialsIn(report).size() == 1; }, "the third record, in a new file");
    EXPECT_EQ(Stop(), 0) << Output() << ReadFile(dir / "err.txt");

    EXPECT_EQ(serialsIn(dir / "report.jsonl.1"), std::vector<std::string>{"SN0002"});
    EXPECT_EQ(serialsIn(report), std::vector<std::string>{"SN0003"});
    const std::string said = ReadFile(dir / "err.txt");
    for (const char* change : {"deleted", "moved"})
        EXPECT_NE(said.find("the report " + std::string("report.jsonl was ") + change +
                            "; its next records go to the file now at that path"),
                  std::string::npos)
            << said;
}

TEST_F(Station, CtrlCLetsTheUpdatesInProgressEndThenExits)
{
    WriteFile(dir / "labels.txt", "# the bench\n1-1=Slot A\n1-7=Slot G\n");
    Start({SimReaderOptions("SN0001"), SimReaderOptions("SN0002")}, "", {"--verify", "--labels", "labels.txt"});
    WaitUntil([&] { return Count("1-1 (Slot A) SN0001: updating") == 1 && Count("1-2 SN0002: updating") == 1; },
              "both updates under way");
    // A closed terminal does not stop it; the first Ctrl-C stops taking
    // readers, the second names the readers in progress and asks for a third.
    Signal(SIGHUP);
    Signal(SIGINT);
    WaitUntil([&] { return Count("station: stopping: no new readers") == 1; }, "the first signal's notice");
    Signal(SIGINT);
    WaitUntil([&] { return Count("station: still in progress: ") == 1; }, "the second signal's notice");
    const std::string out = Output();
    const std::string notice = out.substr(out.find("station: still in progress: "));
    EXPECT_TRUE(notice.find("1-1 (Slot A) SN0001") != std::string::npos || notice.find("1-2 SN0002") != std::string::npos)
        << notice;
    EXPECT_NE(notice.find("stopping now can leave them without firmware"), std::string::npos) << notice;
    EXPECT_EQ(Wait(), 0) << ReadFile(dir / "err.txt");

    EXPECT_NE(Output().find("station: updated 2  failed 0  already current 0  in progress 0"), std::string::npos)
        << Output();
    const std::vector<Json> records = Records();
    ASSERT_EQ(records.size(), 2u);
    ExpectOkRecord(*RecordOf(records, "1-1", "ok"), "SN0001");
    ExpectOkRecord(*RecordOf(records, "1-2", "ok"), "SN0002");
    EXPECT_EQ((*RecordOf(records, "1-1", "ok"))["label"], "Slot A");
    EXPECT_TRUE((*RecordOf(records, "1-2", "ok"))["label"].is_null());
    ExpectUpdated(0);
    ExpectUpdated(1);
}

// A reader that leaves while it is identified has no identity to be judged
// by: its turn fails at the identification, whatever part was read before it
// left, and it is neither "already current" nor a firmware mismatch.
TEST_F(Station, AReaderThatLeavesDuringItsIdentificationFailsThere)
{
    std::vector<std::string> serialUnread = SimReaderOptions("SN0001", true);
    serialUnread.insert(serialUnread.end(), {"--fault", "leave-bus@info:21"});
    std::vector<std::string> firmwareUnread = SimReaderOptions("SN0002");
    firmwareUnread.insert(firmwareUnread.end(), {"--fault", "leave-bus@info:6"});
    Start({serialUnread, firmwareUnread});
    WaitUntil([&] { return Count(": failed - ") == 2; }, "both turns");
    EXPECT_EQ(Stop(), 1);

    const std::vector<Json> records = Records();
    ASSERT_EQ(records.size(), 2u) << ReadFile(dir / "report.jsonl");
    for (const char* port : {"1-1", "1-2"}) {
        SCOPED_TRACE(port);
        const Json* r = RecordOf(records, port, "failed");
        ASSERT_TRUE(r) << ReadFile(dir / "report.jsonl");
        EXPECT_EQ((*r)["failure"]["step"], "identify") << (*r)["failure"];
        EXPECT_EQ((*r)["failure"]["kind"], "identity-unread") << (*r)["failure"];
        EXPECT_EQ((*r)["images"], Json::array());
    }
    EXPECT_EQ(Count(": already current"), 0) << Output();
    ExpectNothingWritten(0);
    ExpectNothingWritten(1);
}

// Stopped with readers still waiting for a job, the station gives each of
// them a record and a line of its own, counts them in the totals and says
// with its status that they were not updated.
TEST_F(Station, ReadersQueuedAtAStopAreRecordedNotUpdated)
{
    std::vector<std::string> slow = SimReaderOptions("SN0001");
    slow.insert(slow.end(), {"--return-delay", "1500"});
    Start({slow, SimReaderOptions("SN0002"), SimReaderOptions("SN0003")}, "", {"--jobs", "1"});
    WaitUntil([&] { return Count("1-1 SN0001: updating") == 1; }, "the first reader's update");
    Signal(SIGINT);
    EXPECT_EQ(Wait(), 1) << ReadFile(dir / "err.txt");

    const std::vector<Json> records = Records();
    ASSERT_EQ(records.size(), 3u) << ReadFile(dir / "report.jsonl");
    ExpectOkRecord(*RecordOf(records, "1-1", "ok"), "SN0001");
    for (const char* port : {"1-2", "1-3"}) {
        SCOPED_TRACE(port);
        const Json* r = RecordOf(records, port, "not-updated");
        ASSERT_TRUE(r) << ReadFile(dir / "report.jsonl");
        EXPECT_EQ((*r)["failure"]["kind"], "stopped");
        EXPECT_NE((*r)["failure"]["detail"].get<std::string>().find("SIGINT"), std::string::npos);
        EXPECT_NE(Output().find(std::string(port) + ": not updated - the station was stopped (SIGINT)"),
                  std::string::npos)
            << Output();
    }
    EXPECT_TRUE(Requests(1).empty());
    EXPECT_TRUE(Requests(2).empty());
    EXPECT_NE(Output().find("station: updated 1  failed 0  already current 0  in progress 0  not updated 2  "),
              std::string::npos)
        << Output();
}

// The screen a terminal shows for the bytes written to it: enough of the
// terminal's language for the board (carriage return, line feed, cursor up,
// erase to the end of the line and of the screen).
std::vector<std::string> Screen(const std::string& bytes)
{
    std::vector<std::string> screen(1);
    std::size_t row = 0, column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            if (++row == screen.size())
                screen.emplace_back();
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end])))
                ++end;
            const int n = end > i + 2 ? std::stoi(bytes.substr(i + 2, end - i - 2)) : 1;
            if (end >= bytes.size())
                break;
            if (bytes[end] == 'A')
                row -= std::min<std::size_t>(row, static_cast<std::size_t>(n));
            else if (bytes[end] == 'K')
                screen[row].resize(std::min(column, screen[row].size()));
            else if (bytes[end] == 'J')
                screen.resize(row + 1), screen[row].resize(std::min(column, screen[row].size()));
            else
                ADD_FAILURE() << "unknown escape " << bytes.substr(i, end - i + 1);
            i = end;
        } else {
            if (screen[row].size() <= column)
                screen[row].resize(column + 1, ' ');
            screen[row][column++] = c;
        }
    }
    while (!screen.empty() && screen.back().empty())
        screen.pop_back();
    return screen;
}

TEST_F(Station, OnATerminalTheBoardIsRedrawnInPlaceWithinItsWidth)
{
    int master = -1, slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    winsize size{};
    size.ws_col = 50;
    size.ws_row = 24;
    ASSERT_EQ(openpty(&master, &slave, nullptr, &raw, &size), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    std::mutex lock;
    std::string shown;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
            std::lock_guard guard(lock);
            shown.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
    });
    WriteFile(dir / "labels.txt", "1-1=The first slot of the bench, by the window\n");
    const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> args = SimReaderOptions("SN0001");
    args.push_back("--reader");
    for (const std::string& a : SimReaderOptions("SN0002"))
        args.push_back(a);
    args.insert(args.end(), {"--", PVREADER, "station", "--labels", "labels.txt"});
    const pid_t pid = StartProgram(PVREADER_SIM, args, dir.path(), {}, slave, err);
    close(err);
    close(slave);
    auto screen = [&] {
        std::lock_guard guard(lock);
        return Screen(shown);
    };
    auto done = [&] {
        const auto lines = screen();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("done - pull") != std::string::npos; }) == 2;
    };
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    kill(pid, SIGINT);
    EXPECT_EQ(WaitProgram(pid), 0) << ReadFile(dir / "err.txt");
    reader.join();
    close(master);

    const std::vector<std::string> lines = screen();
    // The heading, two rows, the rule and the footer with the totals on two
    // lines at this width: every drawing went over the one before.
    ASSERT_EQ(lines.size(), 6u) << shown;
    for (const std::string& line : lines)
        EXPECT_LT(line.size(), 50u) << line;
    EXPECT_TRUE(lines[0].starts_with("PORT")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("1-1 The first")) << lines[1];
    EXPECT_NE(lines[1].find("SN0001"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("done - pull")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("1-2 ")) << lines[2];
    EXPECT_TRUE(lines[2].ends_with("done - pull")) << lines[2];
    EXPECT_EQ(lines[4], "updated 2  failed 0  already current 0") << lines[4];
    EXPECT_TRUE(lines[5].starts_with("in progress 0  ")) << lines[5];
    // Before an hour the rate is what was seen.
    EXPECT_NE(lines[5].find("  2 in "), std::string::npos) << lines[5];
    EXPECT_TRUE(lines[5].ends_with(" min")) << lines[5];
    EXPECT_NE(shown.find("updating "), std::string::npos) << "the percentage was never shown";
}

// Words separated by single spaces: a text wrapped over lines, read back.
std::string Words(const std::string& text)
{
    std::string out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

// At 60 columns a failing reader's row keeps its whole cause and says what to
// do next; a port that failed three turns in a row is marked with the
// reasons; the totals count each reader once however often it was plugged in,
// and the rule shows the first-pass yield.
TEST_F(Station, TheBoardTellsWhatFailedWhatToDoAndCountsReadersOnce)
{
    int master = -1, slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    winsize size{};
    size.ws_col = 60;
    size.ws_row = 40;
    ASSERT_EQ(openpty(&master, &slave, nullptr, &raw, &size), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    std::mutex lock;
    std::string shown;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
            std::lock_guard guard(lock);
            shown.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
    });
    std::vector<std::string> failing = SimReaderOptions("SN0002");
    failing.insert(failing.end(), {"--fault", "flash-status=-122@sector:3#all"});
    std::vector<std::string> args = {"--control", control()};
    for (const auto& r : {SimReaderOptions("SN0001"), failing, SimReaderOptions("SN0003", true)}) {
        if (args.size() > 2)
            args.push_back("--reader");
        args.insert(args.end(), r.begin(), r.end());
    }
    args.insert(args.end(), {"--", PVREADER, "station", "--report", "report.jsonl"});
    const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = StartProgram(PVREADER_SIM, args, dir.path(), {}, slave, err);
    close(err);
    close(slave);
    auto records = [&](const std::string& port, const std::string& result) {
        if (!fs::exists(dir / "report.jsonl"))
            return 0;
        int n = 0;
        for (const Json& r : Records())
            n += r["port"] == port && r["result"] == result ? 1 : 0;
        return n;
    };
    WaitUntil([&] { return records("1-1", "ok") == 1 && records("1-2", "failed") == 1 &&
                           records("1-3", "already-current") == 1; },
              "one result per reader");
    for (int turn = 2; turn <= 3; ++turn) {
        Control("replug 1");
        WaitUntil([&] { return records("1-2", "failed") == turn; }, "the failing reader's turn " + std::to_string(turn));
    }
    Control("replug 2");
    WaitUntil([&] { return records("1-3", "already-current") == 2; }, "the current reader plugged in again");
    const std::vector<Json> all = Records();
    const Json* failed = RecordOf(all, "1-2", "failed");
    ASSERT_TRUE(failed);
    const std::vector<std::string> expected = {
        "failed - " + (*failed)["failure"]["detail"].get<std::string>(),
        "-> no application firmware: update again, do not ship",
        "!! port keeps failing: 3 of its last 3 turns failed (copy flash-status)",
        "-- first-pass yield 50% (1 of 2) --",
        "updated 1 failed 1 already current 1 in progress 0"};
    auto screenNow = [&] {
        std::lock_guard guard(lock);
        std::string screen;
        for (const std::string& line : Screen(shown))
            screen += line + "\n";
        return screen;
    };
    // The board is drawn again after the last record; stop once it shows it.
    WaitUntil([&] {
        const std::string words = Words(screenNow());
        return std::all_of(expected.begin(), expected.end(),
                           [&](const std::string& text) { return words.find(Words(text)) != std::string::npos; });
    }, "the board after the last record");
    EXPECT_EQ(Stop(), 1) << ReadFile(dir / "err.txt");
    reader.join();
    close(master);

    const std::vector<std::string> lines = Screen(shown);
    std::string screen;
    for (const std::string& line : lines) {
        EXPECT_LT(line.size(), 60u) << line;
        screen += line + "\n";
    }
    const std::string shownWords = Words(screen);
    for (const std::string& text : expected)
        EXPECT_NE(shownWords.find(Words(text)), std::string::npos) << text << "\n" << screen;
    EXPECT_NE(shown.find("restarting"), std::string::npos) << "the restart after the last copy was never shown";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("PORT"); }), 1)
        << screen;
}

// pvreader update on a terminal: one line per reader, redrawn, instead of
// the status lines (they go to the readers' logs), then the results table.
TEST_F(Station, UpdateOnATerminalDrawsOneLinePerReader)
{
    int master = -1, slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    winsize size{};
    size.ws_col = 60;
    size.ws_row = 24;
    ASSERT_EQ(openpty(&master, &slave, nullptr, &raw, &size), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    std::string shown;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
            shown.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    });
    std::vector<std::string> args = SimReaderOptions("SN0001");
    args.push_back("--reader");
    for (const std::string& a : SimReaderOptions("SN0002"))
        args.push_back(a);
    args.insert(args.end(), {"--", PVREADER, "update"});
    const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = StartProgram(PVREADER_SIM, args, dir.path(), {}, slave, err);
    close(err);
    close(slave);
    EXPECT_EQ(WaitProgram(pid), 0) << ReadFile(dir / "err.txt");
    reader.join();
    close(master);

    const std::vector<std::string> lines = Screen(shown);
    ASSERT_GE(lines.size(), 3u) << shown;
    EXPECT_TRUE(lines[0].starts_with("PORT")) << lines[0];
    for (std::size_t i : {1u, 2u}) {
        EXPECT_TRUE(lines[i].starts_with("1-" + std::to_string(i) + " ")) << lines[i];
        EXPECT_NE(lines[i].find("SN000" + std::to_string(i)), std::string::npos) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(" done - pull")) << lines[i];
    }
    for (const char* state : {"identifying", "updating ", "restarting"})
        EXPECT_NE(shown.find(state), std::string::npos) << state << " was never shown";
    EXPECT_EQ(shown.find("1-1: "), std::string::npos) << "status lines on the terminal:\n" << shown;
    EXPECT_NE(shown.find("2 of 2 readers updated"), std::string::npos) << shown;
    EXPECT_NE(ReadFile(dir / "PVSeriesFirmwareUpdaterLog_SN0001_1-1.txt").find("Update of"), std::string::npos);
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* labels;  // the labels file's text, when the args name labels.txt
    friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

class StationUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(StationUsage, IsRefusedWithStatus2)
{
    TempDir dir;
    if (GetParam().labels)
        WriteFile(dir / "labels.txt", GetParam().labels);
    std::vector<std::string> args = {"station"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ProgramResult result = RunProgram(PVREADER, args, dir.path());
    EXPECT_EQ(result.exitStatus, 2) << result.errors;
    EXPECT_EQ(result.output, "");
    EXPECT_TRUE(result.errors.starts_with("pvreader: ")) << result.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, StationUsage,
    testing::Values(UsageCase{"LabelPortTooLong", {"--labels", "labels.txt"}, "1-99999999999999999999999=A\n"},
                    UsageCase{"LabelNotAPort", {"--labels", "labels.txt"}, "slot3=A\n"},
                    UsageCase{"LabelsMissing", {"--labels", "missing.txt"}, nullptr},
                    UsageCase{"ReportWithoutFile", {"--report"}, nullptr},
                    UsageCase{"JobsZero", {"--jobs", "0"}, nullptr},
                    UsageCase{"UnknownOption", {"--all"}, nullptr}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

}  // namespace
