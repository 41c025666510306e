// pvreader-sim on a terminal of its own: a Ctrl-C typed there reaches the
// whole foreground process group, the command included, and must count as
// one signal, not once from the terminal and once more passed on by the
// simulator; a signal sent to the simulator alone is still passed on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// pvreader-sim with args, leading a new session on a pty whose foreground
// group it and its command share. What it writes to the terminal is kept.
class OnATerminal {
public:
    OnATerminal(const std::filesystem::path& dir, std::vector<std::string> args)
    {
        args.insert(args.begin(), PVREADER_SIM);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            if (chdir(dir.c_str()) == 0)
                execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid_ < 0)
            throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
        tcgetattr(master_, &mode_);
        drain_ = std::thread([this] {
            char buffer[1024];
            for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
                std::lock_guard guard(lock_);
                shown_.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            }
        });
    }
    // After a failure: pvreader-sim and its command, which share its group
    // and hold the terminal open.
    ~OnATerminal()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            Wait();
        }
    }
    pid_t pid() const { return pid_; }
    bool Interrupts() const { return (mode_.c_lflag & ISIG) && (mode_.c_lflag & ECHO); }
    // Types the interrupt character and waits until the terminal has echoed
    // it: by then it has sent SIGINT to the foreground group.
    bool TypeCtrlC()
    {
        const std::size_t before = Shown().size();
        const char c = static_cast<char>(mode_.c_cc[VINTR]);
        if (write(master_, &c, 1) != 1)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Echoed as ^C, or as itself without ECHOCTL.
        while (Shown().find("^C", before) == std::string::npos && Shown().find(c, before) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // The wait status of pvreader-sim.
    int Wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        drain_.join();
        close(master_);
        return status;
    }
    std::string Shown()
    {
        std::lock_guard guard(lock_);
        return shown_;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    termios mode_{};
    std::thread drain_;
    std::mutex lock_;
    std::string shown_;
};

void WaitFor(const std::function<bool()>& condition, const std::string& what)
{
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!condition()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited for " << what;
        std::this_thread::sleep_for(20ms);
    }
}

// The command leaves the terminal's foreground group (setsid), so that only
// what pvreader-sim passes on reaches it, and writes down each signal it
// gets, until pvreader-sim ends. The Ctrl-C must not be passed on; the
// SIGTERM sent to pvreader-sim after it must.
TEST(SimulatorOnATerminal, PassesOnWhatWasSentToItAloneNotTheTerminalsSignals)
{
    TempDir dir;
    OnATerminal terminal(dir.path(), {"--", "setsid", "sh", "-c",
                                      "trap 'echo INT >> got.txt; exit 0' INT; "
                                      "trap 'echo TERM >> got.txt; exit 0' TERM; "
                                      "echo ready > ready.txt; while kill -0 $PPID; do sleep 0.05; done"});
    ASSERT_TRUE(terminal.Interrupts());
    WaitFor([&] { return std::filesystem::exists(dir / "ready.txt"); }, "the command");
    ASSERT_TRUE(terminal.TypeCtrlC()) << terminal.Shown();
    // pvreader-sim takes its pending signals lowest first: the SIGINT, then this.
    kill(terminal.pid(), SIGTERM);
    const int status = terminal.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(dir / "got.txt"), "TERM\n");
}

TEST(StationOnATerminal, OneCtrlCIsOneSignal)
{
    TempDir dir;
    WriteUpdateFolder(dir.path(), NamedImage("FW31479-01-03", 6 * 1024 + 100, 1), NamedImage("FW31484-01-03", 40 * 1024 + 7, 2));
    std::vector<std::string> args;
    for (const char* serial : {"SN0001", "SN0002"}) {
        if (!args.empty())
            args.push_back("--reader");
        args.insert(args.end(), {"--product", "0x0047", "--firmware", "FW31484-01-02", "--bootloader",
                                 "FW31479-01-02", "--serial", serial});
    }
    args.insert(args.end(),
                {"--", "sh", "-c", std::string("exec ") + PVREADER + " station --verify >out.txt 2>err.txt"});
    OnATerminal terminal(dir.path(), args);
    ASSERT_TRUE(terminal.Interrupts());
    auto output = [&] { return ReadFile(dir / "out.txt"); };
    WaitFor([&] { return Count(output(), "1-1 SN0001: updating") == 1 && Count(output(), "1-2 SN0002: updating") == 1; },
            "both updates under way");

    ASSERT_TRUE(terminal.TypeCtrlC()) << terminal.Shown();
    const int status = terminal.Wait();
    const std::string out = output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n" << terminal.Shown() << ReadFile(dir / "err.txt");
    EXPECT_EQ(Count(out, "station: stopping: no new readers"), 1) << out;
    EXPECT_EQ(Count(out, "station: still in progress: "), 0) << out;
    EXPECT_NE(out.find("station: updated 2  failed 0  already current 0  in progress 0"), std::string::npos) << out;
}

}  // namespace
