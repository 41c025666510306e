// The machine is kept awake while a reader is written: a logind stand-in
// (python3-dbusmock's logind template) on a private system bus lists the
// inhibitor locks, polled while the console and pvreader update write a
// simulated reader whose first sector write answers late. The lock must be
// there while sectors are written and gone when the program is done; on a
// bus without logind, or with no bus at all, the update runs as it does
// anyway.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Inhibitor {
    std::string what, who, why, mode;
};

// The locks the logind on the bus at address lists; nullopt when it cannot
// be asked.
std::optional<std::vector<Inhibitor>> ListInhibitors(const std::string& address)
{
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return std::nullopt;
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> owned(bus, sd_bus_flush_close_unref);
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
        return std::nullopt;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "");
    sd_bus_error_free(&error);
    if (r < 0)
        return std::nullopt;
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> answer(reply, sd_bus_message_unref);
    std::vector<Inhibitor> locks;
    if (sd_bus_message_enter_container(reply, 'a', "(ssssuu)") < 0)
        return std::nullopt;
    const char *what, *who, *why, *mode;
    std::uint32_t uid, pid;
    while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
        locks.push_back({what, who, why, mode});
    return locks;
}


class SleepInhibit : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/python3"})
            if (access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is not installed";
        if (std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-dbusmock is not installed";
        WriteUpdateFolder(dir.path(), NamedImage("FW31479-01-03", 64 * 1024, 1), NamedImage("FW31484-01-03", 96 * 1024, 2));
    }
    void TearDown() override
    {
        for (const pid_t pid : {mock_, bus_})
            if (pid > 0) {
                kill(pid, SIGTERM);
                WaitProgram(pid);
            }
    }

    // A private system bus; with logind, the stand-in on it.
    void StartBus(bool logind)
    {
        const fs::path socket = dir / "system_bus_socket";
        address = "unix:path=" + socket.string();
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        bus_ = StartProgram("/usr/bin/dbus-daemon",
                            {"--config-file=/usr/share/dbus-1/session.conf", "--address=" + address, "--nofork"},
                            dir.path(), {}, null, null);
        for (int i = 0; i < 200 && !fs::exists(socket); ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(fs::exists(socket)) << "dbus-daemon did not start";
        if (logind) {
            const int log = open((dir / "mock.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            mock_ = StartProgram("/usr/bin/python3", {"-m", "dbusmock", "--template", "logind"}, dir.path(),
                                 {"DBUS_SYSTEM_BUS_ADDRESS=" + address}, log, log);
            close(log);
            bool up = false;
            for (int i = 0; i < 500 && !up; ++i) {
                up = ListInhibitors(address).has_value();
                if (!up)
                    std::this_thread::sleep_for(20ms);
            }
            ASSERT_TRUE(up) << "the logind stand-in did not start: " << ReadFile(dir / "mock.txt");
        }
        close(null);
    }

    struct Seen {
        int exitStatus = -1;
        std::string output, errors;
        std::vector<Inhibitor> whileWriting;  // the locks listed while sectors were written
        std::optional<std::vector<Inhibitor>> after;  // the locks listed after the program ended
    };

    // Runs command under pvreader-sim with one reader whose first logical
    // sector write answers a second late, polling the locks meanwhile.
    Seen Run(const std::vector<std::string>& command, const std::string& systemBus)
    {
        std::vector<std::string> args = {"--product", "0x0047", "--firmware", "FW31484-01-02", "--bootloader",
                                         "FW31479-01-02", "--serial", "SN-AWAKE", "--fault",
                                         "late-reply=1000@sector:3", "--"};
        args.insert(args.end(), command.begin(), command.end());
        const int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = StartProgram(PVREADER_SIM, args, dir.path(), {"DBUS_SYSTEM_BUS_ADDRESS=" + systemBus},
                                       out, err);
        close(out);
        close(err);
        Seen seen;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
            // Writing: the update has started and not yet ended.
            const std::string before = ReadFile(dir / "out.txt");
            const auto locks = mock_ > 0 ? ListInhibitors(address) : std::nullopt;
            const std::string after = ReadFile(dir / "out.txt");
            if (locks && !locks->empty() && before.find("Starting Firmware update") != std::string::npos &&
                after.find("Update of unit Completed") == std::string::npos)
                seen.whileWriting = *locks;
            std::this_thread::sleep_for(50ms);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        seen.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        seen.output = ReadFile(dir / "out.txt");
        seen.errors = ReadFile(dir / "err.txt");
        if (mock_ > 0) {
            // The stand-in drops a lock when it sees its descriptor closed.
            for (int i = 0; i < 100; ++i) {
                seen.after = ListInhibitors(address);
                if (!seen.after || seen.after->empty())
                    break;
                std::this_thread::sleep_for(20ms);
            }
        }
        return seen;
    }

    TempDir dir;
    std::string address;
    pid_t bus_ = -1, mock_ = -1;
};

const std::vector<std::pair<const char*, std::vector<std::string>>> kWriters = {
    {"PVSeriesFirmwareUpdaterConsole", {CONSOLE}},
    {"pvreader", {PVREADER, "update"}},
};

TEST_F(SleepInhibit, HeldWhileSectorsAreWrittenAndReleasedAfter)
{
    StartBus(true);
    for (const auto& [program, command] : kWriters) {
        SCOPED_TRACE(program);
        const Seen seen = Run(command, address);
        EXPECT_EQ(seen.exitStatus, 0) << seen.errors;
        EXPECT_NE(seen.output.find("Update of unit Completed"), std::string::npos) << seen.output;
        ASSERT_EQ(seen.whileWriting.size(), 1u) << "no lock while the reader was written";
        const Inhibitor& lock = seen.whileWriting.front();
        EXPECT_EQ(lock.what, "sleep:shutdown:handle-lid-switch:handle-suspend-key");
        EXPECT_EQ(lock.mode, "block");
        EXPECT_EQ(lock.who, program);
        EXPECT_NE(lock.why.find("USB port 1-1, serial SN-AWAKE"), std::string::npos) << lock.why;
        ASSERT_TRUE(seen.after);
        EXPECT_TRUE(seen.after->empty()) << "the lock outlived the program";
    }
}

TEST_F(SleepInhibit, WithoutLogindTheUpdateRunsAsAlways)
{
    StartBus(false);
    for (const std::string& bus : {address, "unix:path=" + (dir / "no-such-bus").string()}) {
        SCOPED_TRACE(bus);
        const Seen seen = Run({PVREADER, "update"}, bus);
        EXPECT_EQ(seen.exitStatus, 0) << seen.errors;
        EXPECT_NE(seen.output.find("Update of unit Completed"), std::string::npos) << seen.output;
        EXPECT_EQ(seen.errors, "");
    }
}

}  // namespace
