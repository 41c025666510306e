// The station under pvreader-sim on a terminal of its own: a Ctrl-C typed
// there reaches the whole foreground process group, the station included,
// and must count as one signal, not once from the terminal and once more
// passed on by the simulator.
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

TEST(StationOnATerminal, OneCtrlCIsOneSignal)
{
    TempDir dir;
    WriteFile(dir / "FW31479-01-03.bin", std::string(6 * 1024 + 100, 'b'));
    WriteFile(dir / "FW31484-01-03.bin", std::string(40 * 1024 + 7, 'a'));
    for (const char* name : {"boot.ini", "N5OS.xml", "N5App.xml"})
        WriteFile(dir / name, std::string(300, 'x'));
    WriteFile(dir / "PVSeriesFirmwareUpdater.ini",
              "[InitSettings]\nlocateUSBTimeout=4000\n[Files]\nbootloader=FW31479-01-03.bin\n"
              "application=FW31484-01-03.bin\nboot.ini=boot.ini\nN5OS.xml=N5OS.xml\nN5App.xml=N5App.xml\n");
    const std::string station = std::string("exec ") + PVREADER + " station --verify >out.txt 2>err.txt";
    std::vector<std::string> args = {PVREADER_SIM};
    for (const char* serial : {"SN0001", "SN0002"}) {
        if (args.size() > 1)
            args.push_back("--reader");
        args.insert(args.end(), {"--product", "0x0047", "--firmware", "FW31484-01-02", "--bootloader",
                                 "FW31479-01-02", "--serial", serial});
    }
    args.insert(args.end(), {"--", "sh", "-c", station});
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // pvreader-sim leads a new session on the pty, whose foreground group it
    // and the station share.
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        if (chdir(dir.path().c_str()) == 0)
            execv(argv[0], argv.data());
        _exit(127);
    }
    termios mode{};
    ASSERT_EQ(tcgetattr(master, &mode), 0);
    ASSERT_TRUE(mode.c_lflag & ISIG);
    // pvreader-sim's own words go to the terminal; keep it drained.
    std::string shown;
    std::thread drain([&] {
        char buffer[1024];
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
            shown.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    });

    const auto deadline = std::chrono::steady_clock::now() + 90s;
    auto output = [&] { return ReadFile(dir / "out.txt"); };
    while (!(Count(output(), "1-1 SN0001: updating") == 1 && Count(output(), "1-2 SN0002: updating") == 1) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(Count(output(), ": updating"), 2) << output();

    const char ctrlC = mode.c_cc[VINTR];
    ASSERT_EQ(write(master, &ctrlC, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    drain.join();
    close(master);

    const std::string out = output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n" << shown << ReadFile(dir / "err.txt");
    EXPECT_EQ(Count(out, "station: stopping: no new readers"), 1) << out;
    EXPECT_EQ(Count(out, "station: still in progress: "), 0) << out;
    EXPECT_NE(out.find("station: updated 2  failed 0  already current 0  in progress 0"), std::string::npos) << out;
}

}  // namespace
