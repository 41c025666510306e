// An update that is stopped part way: the console is killed (or asked to stop)
// at a chosen request of the update, and a second run in the same simulator
// session, without a replug, must leave the reader complete byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/session_log.h"
#include "update_support.h"

namespace {

using namespace std::chrono_literals;

// Where in the update the program is stopped: once the reader has received
// `count` requests that match.
struct KillPoint {
    const char* name;
    std::function<bool(const pvsim::TraceEvent&)> matches;
    unsigned count;
};

const char* interruption_name(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

bool SectorOp(const pvsim::TraceEvent& e, std::uint8_t op)
{
    return e.kind == pvsim::TraceEvent::Kind::Request && e.sector && e.sector->op == op;
}

const std::vector<KillPoint>& KillPoints()
{
    static const std::vector<KillPoint> points = {
        {"RestoreWrite", [](const pvsim::TraceEvent& e) { return SectorOp(e, pvsim::kSectRawWrite); }, 40},
        {"SoftBoot", [](const pvsim::TraceEvent& e) { return e.kind == pvsim::TraceEvent::Kind::SoftBoot; }, 1},
        {"AppRemoval", [](const pvsim::TraceEvent& e) { return SectorOp(e, pvsim::kSectDelete); }, 3},
        {"AppCopyNew", [](const pvsim::TraceEvent& e) { return SectorOp(e, pvsim::kSectNew); }, 1},
        {"AppCopy", [](const pvsim::TraceEvent& e) { return SectorOp(e, pvsim::kSectWrite); }, 30},
        {"ConfigFiles", [](const pvsim::TraceEvent& e) { return SectorOp(e, pvsim::kSectNew); }, 42},
    };
    return points;
}

class Interrupted : public testing::Test {
protected:
    void SetUp() override
    {
        pvsim::ReaderConfig config = LxReader();
        config.flash.files.push_back({"app.bin", OldApplication()});
        reader = &sim.plug(config);
        WriteSettings(dir.path(), settings);
        WriteBytes(dir / kBootloaderName, bootloader);
        WriteBytes(dir / kApplicationName, application);
        WriteBytes(dir / "boot.ini", bootIni);
        WriteBytes(dir / "N5OS.xml", n5os);
        WriteBytes(dir / "N5App.xml", n5app);
    }

    std::vector<std::string> Env() const { return {"UMOCKDEV_DIR=" + sim.testbedDir()}; }

    // Starts the console, waits until the reader has seen the kill point, sends
    // `sig`; returns how the program ended (the raw wait status).
    int RunUntil(const KillPoint& point, int sig, const std::function<void(pid_t)>& more = {})
    {
        reader->clearTrace();
        const int out = ::open((dir / "first.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = StartProgram(PV_CONSOLE_PATH, {}, dir.path(), Env(), out, out);
        ::close(out);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        bool reached = false;
        std::size_t seen = 0;
        unsigned matched = 0;
        while (!reached && std::chrono::steady_clock::now() < deadline) {
            const std::vector<pvsim::TraceEvent> trace = reader->trace();
            for (; seen < trace.size() && !reached; ++seen)
                reached = point.matches(trace[seen]) && ++matched == point.count;
            if (!reached) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    ADD_FAILURE() << "the program ended before " << point.name;
                    return -1;
                }
                std::this_thread::sleep_for(1ms);
            }
        }
        EXPECT_TRUE(reached) << point.name;
        ::kill(pid, sig);
        if (more)
            more(pid);
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    void ExpectComplete()
    {
        const Bytes area = reader->bootArea();
        EXPECT_TRUE(std::equal(bootloader.begin(), bootloader.end(), area.begin()));
        EXPECT_EQ(reader->readFile("app.bin"), application);
        EXPECT_EQ(reader->readFile("boot.ini"), bootIni);
        EXPECT_EQ(reader->readFile("N5OS.xml"), n5os);
        EXPECT_EQ(reader->readFile("N5App.xml"), n5app);
    }

    pvsim::Simulator sim;
    pvsim::Reader* reader = nullptr;
    TempDir dir;
    Settings settings;
    std::string FirstOutput() const { return ReadFile(dir / "first.out"); }
    Bytes OldApplication() const { return Image(30000, 9); }

    const Bytes bootloader = Image(300 * 1024, 1);
    const Bytes application = Image(40000, 2);
    const Bytes bootIni = Image(150, 3);
    const Bytes n5os = Image(2500, 4);
    const Bytes n5app = Image(700, 5);
};

// A program killed at any point of the update leaves the reader as the kernel
// leaves it: free for the next program, which completes the update.
TEST_F(Interrupted, KilledAnywhereTheNextRunCompletesTheUpdate)
{
    for (const KillPoint& point : KillPoints()) {
        SCOPED_TRACE(point.name);
        const int status = RunUntil(point, SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(status));
        // The reader may be restarting: the next run waits for it as usual.
        const ProgramResult second = RunProgram(PV_CONSOLE_PATH, {}, dir.path(), Env());
        EXPECT_NE(second.output.find("Update of unit Completed\n"), std::string::npos) << second.output;
        EXPECT_EQ(second.errors, "");
        ExpectComplete();
    }
}

const KillPoint& Point(const char* name)
{
    for (const KillPoint& p : KillPoints())
        if (std::string(p.name) == name)
            return p;
    throw std::invalid_argument(name);
}

// SIGINT or SIGTERM during a write step: the step finishes, the update stops
// before the next one and says what the reader holds, the log has that line
// and the session's end, the exit status is 128 + the signal, and a second
// run completes the update.
TEST_F(Interrupted, ASignalLetsTheWriteStepFinishThenStops)
{
    struct Row {
        const char* point;
        int sig;
        const char* line;
        bool newApplication;  // app.bin was written before the stop
    };
    const Row rows[] = {
        {"RestoreWrite", SIGINT,
         "Update interrupted by SIGINT - the reader holds the new bootloader, the old app.bin, boot.ini, N5OS.xml "
         "and N5App.xml; run the update again to complete it",
         false},
        {"RestoreWrite", SIGTERM,
         "Update interrupted by SIGTERM - the reader holds the new bootloader, the old app.bin, boot.ini, N5OS.xml "
         "and N5App.xml; run the update again to complete it",
         false},
        {"AppCopy", SIGINT,
         "Update interrupted by SIGINT - the reader holds the new bootloader, the new app.bin, the old boot.ini, "
         "N5OS.xml and N5App.xml; run the update again to complete it",
         true},
        {"AppCopy", SIGTERM,
         "Update interrupted by SIGTERM - the reader holds the new bootloader, the new app.bin, the old boot.ini, "
         "N5OS.xml and N5App.xml; run the update again to complete it",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.point) + " " + interruption_name(row.sig));
        std::filesystem::remove(dir / kSessionLogName);
        const int status = RunUntil(Point(row.point), row.sig);
        ASSERT_TRUE(WIFEXITED(status)) << FirstOutput();
        EXPECT_EQ(WEXITSTATUS(status), 128 + row.sig);
        const std::string out = FirstOutput();
        EXPECT_NE(out.find(std::string(row.line) + "\n"), std::string::npos) << out;
        // The step that was running finished: the whole bootloader, and
        // app.bin whole, old or new.
        const Bytes area = reader->bootArea();
        EXPECT_TRUE(std::equal(bootloader.begin(), bootloader.end(), area.begin()));
        EXPECT_EQ(reader->readFile("app.bin"), row.newApplication ? application : OldApplication());
        const std::vector<std::string> log = LogEntries(dir / kSessionLogName);
        const auto at = std::find(log.begin(), log.end(), row.line);
        ASSERT_NE(at, log.end());
        ASSERT_NE(at + 1, log.end());
        EXPECT_TRUE((at + 1)->starts_with("Session End -  Version ")) << *(at + 1);

        const ProgramResult second = RunProgram(PV_CONSOLE_PATH, {}, dir.path(), Env());
        EXPECT_EQ(second.exitStatus, 0);
        EXPECT_NE(second.output.find("Update of unit Completed\n"), std::string::npos) << second.output;
        ExpectComplete();
        // Back to the old application for the next row.
        reader->putFile("app.bin", OldApplication());
    }
}

// A second signal says which step is still writing and what stopping now can
// do; the update still stops after that step. A third stops it at once.
TEST_F(Interrupted, ASecondSignalWarnsAndAThirdStopsAtOnce)
{
    auto warned = [this] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (FirstOutput().find("stopping now can leave the reader without firmware") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
    };
    int status = RunUntil(Point("RestoreWrite"), SIGTERM, [&](pid_t pid) {
        std::this_thread::sleep_for(20ms);  // two signals sent at once would arrive as one
        ::kill(pid, SIGTERM);
        warned();
    });
    ASSERT_TRUE(WIFEXITED(status)) << FirstOutput();
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_NE(FirstOutput().find("PVSeriesFirmwareUpdaterConsole: still restoring the bootloader FW31479-01-03.bin; "
                                 "stopping now can leave the reader without firmware."),
              std::string::npos)
        << FirstOutput();

    status = RunUntil(Point("RestoreWrite"), SIGINT, [&](pid_t pid) {
        std::this_thread::sleep_for(20ms);
        ::kill(pid, SIGINT);
        warned();
        ::kill(pid, SIGINT);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << FirstOutput();
    EXPECT_EQ(WTERMSIG(status), SIGINT);

    const ProgramResult second = RunProgram(PV_CONSOLE_PATH, {}, dir.path(), Env());
    EXPECT_NE(second.output.find("Update of unit Completed\n"), std::string::npos) << second.output;
    ExpectComplete();
}

// A signal while the console waits for the restarted reader ends that wait at
// once (no step is writing), with the interruption line and status, rather
// than after the reader failed to return. The reader here never comes back.
TEST_F(Interrupted, ASignalDuringTheRestartWaitEndsTheWait)
{
    struct Row {
        const char* what;
        std::chrono::milliseconds after;  // from the soft boot request to the signal
    };
    const Row rows[] = {{"while the reader leaves the bus", 0ms}, {"while the reader is looked for", 3000ms}};
    pvsim::SoftBootConfig gone;
    gone.comesBack = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        reader->setSoftBoot(gone);
        const int status = RunUntil(Point("SoftBoot"), 0, [&](pid_t pid) {
            std::this_thread::sleep_for(row.after);
            ::kill(pid, SIGTERM);
        });
        ASSERT_TRUE(WIFEXITED(status)) << FirstOutput();
        EXPECT_EQ(WEXITSTATUS(status), 143);
        const std::string out = FirstOutput();
        EXPECT_NE(out.find("Update interrupted by SIGTERM - the reader holds the new bootloader, the old app.bin, "
                           "boot.ini, N5OS.xml and N5App.xml; run the update again to complete it\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Bootloader update failed"), std::string::npos) << out;
        reader->replug();
    }
}

// Two consoles started together on one reader: one updates it, the other
// says who holds it and sends it nothing.
TEST_F(Interrupted, TwoConsolesAtOnceOneUpdatesTheOtherLeavesTheReaderAlone)
{
    const int out1 = ::open((dir / "one.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int out2 = ::open((dir / "two.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t one = StartProgram(PV_CONSOLE_PATH, {}, dir.path(), Env(), out1, out1);
    const pid_t two = StartProgram(PV_CONSOLE_PATH, {}, dir.path(), Env(), out2, out2);
    ::close(out1);
    ::close(out2);
    EXPECT_EQ(WaitProgram(one), 0);
    EXPECT_EQ(WaitProgram(two), 0);
    const std::string outs[2] = {ReadFile(dir / "one.out"), ReadFile(dir / "two.out")};
    const pid_t pids[2] = {one, two};
    int updated = -1;
    for (int i = 0; i < 2; ++i)
        if (outs[i].find("Update of unit Completed\n") != std::string::npos)
            updated = i;
    ASSERT_NE(updated, -1) << outs[0] << outs[1];
    const std::string& other = outs[1 - updated];
    EXPECT_NE(other.find("the reader on port " + reader->portPath() + " is being updated by pid " +
                         std::to_string(pids[updated]) + " (PVSeriesFirmwareUpdaterConsole); it is left alone\n"),
              std::string::npos)
        << other;
    EXPECT_EQ(other.find("Starting Firmware update"), std::string::npos) << other;
    EXPECT_EQ(other.find("Unit Found"), std::string::npos) << other;
    EXPECT_EQ(reader->softBoots(), 2u);
    ExpectComplete();
}

// The session log on a full file system: said once on standard error, naming
// the file and the error, and the update goes on to its end.
TEST_F(Interrupted, ASessionLogThatCannotBeWrittenIsSaidOnceAndTheUpdateGoesOn)
{
    std::filesystem::create_symlink("/dev/full", dir / kSessionLogName);
    const ProgramResult run = RunProgram(PV_CONSOLE_PATH, {}, dir.path(), Env());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(run.output.find("Update of unit Completed\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.errors, "PVSeriesFirmwareUpdaterConsole: cannot write the session log "
                          "./PVSeriesFirmwareUpdaterLog.txt: No space left on device; the update goes on without "
                          "it\n");
    ExpectComplete();
}

// A file the update would send that is not a regular, readable file stops
// the update before the reader is changed: the reader keeps its old app.bin.
TEST_F(Interrupted, AnImageThatCannotBeSentStopsTheUpdateBeforeTheFirstErase)
{
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* line;
    };
    const Row rows[] = {
        {"ApplicationFifo",
         [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "Update stopped before it changed the unit - FW31484-01-03.bin is a FIFO, not a file"},
        {"ApplicationDirectory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
         "Update stopped before it changed the unit - FW31484-01-03.bin is a directory, not a file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(dir / kApplicationName);
        row.make(dir / kApplicationName);
        reader->clearTrace();
        const ProgramResult run = RunProgram(PV_CONSOLE_PATH, {}, dir.path(), Env());
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_NE(run.output.find(std::string(row.line) + "\nSession End -  Version "), std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("Starting Firmware update"), std::string::npos) << run.output;
        for (const pvsim::SectorFields& f : SectorRequests(reader->trace()))
            EXPECT_TRUE(f.op == pvsim::kSectInit || f.op == pvsim::kSectRead) << int(f.op);
        EXPECT_EQ(reader->readFile("app.bin"), OldApplication());
        EXPECT_EQ(reader->softBoots(), 0u);
    }
}

}  // namespace
