// An update that is stopped part way: the console is killed (or asked to stop)
// at a chosen request of the update, and a second run in the same simulator
// session, without a replug, must leave the reader complete byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <fcntl.h>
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
        config.flash.files.push_back({"app.bin", Image(30000, 9)});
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
    int RunUntil(const KillPoint& point, int sig)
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
    const Bytes bootloader = Image(100 * 1024, 1);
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

}  // namespace
