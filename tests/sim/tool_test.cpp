// pvreader-sim runs a command with readers attached: here a tiny libusb
// program that knows nothing of the simulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

// The exit status and standard output of one shell command. The status is -1 when popen fails or
// the command did not exit normally.
struct Outcome {
    int status;
    std::string out;
};

// Runs the command through popen and reads its standard output up to end of file before pclose
// collects the status. Standard error is not captured.
Outcome Sh(const std::string& command)
{
    Outcome r{-1, {}};
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Reads the whole file in binary mode into a string.
std::string Slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own directory under the temp path, named after the process ID and removed in
// TearDown. sim() and probe() give the paths of the two programs from PVREADER_SIM and
// PVSIM_PROBE, each followed by a space.
class Tool : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("pvreader-sim-test-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string sim() const { return std::string(PVREADER_SIM) + " "; }
    std::string probe() const { return std::string(PVSIM_PROBE) + " "; }
    fs::path dir;
};

// Two readers are expected: the first with the given firmware and product 0047, and the one added
// by --reader --product 0x64, which shows FW31484-01-02. The command's exit status is passed on as
// is. A command that cannot be run gives 127, and an unknown option gives 2.
TEST_F(Tool, RunsTheCommandWithTheReadersAndPassesItsStatusOn)
{
    // Started without the preload: pvreader-sim gets it by itself.
    const Outcome r = Sh("env -u LD_PRELOAD " + sim() + "--firmware FW31441-02-07 --reader --product 0x64 -- " + probe() +
                     "list");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("0047 FW31441-02-07\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0064 FW31484-01-02\n"), std::string::npos) << r.out;
    EXPECT_EQ(Sh(sim() + "-- " + probe() + "exit 9").status, 9);
    EXPECT_EQ(Sh(sim() + "-- /nonexistent/command 2>/dev/null").status, 127);
    EXPECT_EQ(Sh(sim() + "--bogus -- true 2>/dev/null").status, 2);
}

TEST_F(Tool, WritesTheTraceAndTheFlashAtTheEnd)
{
    const fs::path local = dir / "boot.ini";
    std::ofstream(local) << "[boot]\nimage=app.bin\n";
    // --file puts the local file into reader 0's flash under the name boot.ini. --trace and --dump
    // name the outputs that are checked once the command ends.
    const Outcome r = Sh(sim() + "--file boot.ini=" + local.string() + " --fault wrong-command=99@info:6 --trace " +
                     (dir / "trace.txt").string() + " --dump " + (dir / "dump").string() + " -- " + probe() + "list");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string trace = Slurp(dir / "trace.txt");
    EXPECT_NE(trace.find("reader 0 #1 request cmd=14 size=8 wire=64 selector=6"), std::string::npos) << trace;
    EXPECT_NE(trace.find("fault=wrong-command"), std::string::npos) << trace;
    EXPECT_NE(trace.find("in 512"), std::string::npos) << trace;
    EXPECT_EQ(Slurp(dir / "dump" / "reader0" / "files" / "boot.ini"), "[boot]\nimage=app.bin\n");
    // size=21 is the length of the 21-byte text written to the local file.
    EXPECT_NE(Slurp(dir / "dump" / "reader0" / "directory.txt").find("1 boot.ini first=2 size=21"),
              std::string::npos);
    // The dumped boot area is 2048 sectors of 1024 bytes.
    EXPECT_EQ(fs::file_size(dir / "dump" / "reader0" / "bootloader.bin"), 2048u * 1024);
}

TEST_F(Tool, SignalsUnplugAndReplugWhileTheCommandRuns)
{
    const Outcome r = Sh(sim() + "-- " + probe() + "unplug");
    EXPECT_EQ(r.status, 0) << r.out;
    // The probe's pending read must end with no-device when reader 0 is unplugged. Its "back" line
    // then shows that a reader returned at a new device address.
    EXPECT_EQ(r.out, "in-flight read: LIBUSB_ERROR_NO_DEVICE\nback\n");
}

TEST_F(Tool, TheControlFifoUnplugsAndBringsBackAReader)
{
    // The command waits for each change to show before it asks for the next.
    const std::string fifo = (dir / "control").string();
    // Reruns probe list up to 200 times, 20 ms apart, until it exits with the given status. 3
    // means no reader was found and 0 means at least one was.
    auto waitFor = [&](int status) {
        return "for i in $(seq 200); do " + probe() + "list >/dev/null; [ $? = " + std::to_string(status) +
               " ] && break; sleep 0.02; done; ";
    };
    // Both readers are unplugged, once with a quoted command and once with an unquoted one. After
    // the wait, only reader 1 is plugged back, so the final list must print exactly one line.
    const Outcome r = Sh(sim() + "--reader --control " + fifo + " -- sh -c '" + "echo \"unplug 0\" > " + fifo + "; " +
                         "echo unplug 1 > " + fifo + "; " + waitFor(3) + "echo plug 1 > " + fifo + "; " + waitFor(0) +
                         probe() + "list'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// Two programs started alike hold their uevent sockets on the same descriptor
// number; each must still hear an arrival, as each does from the kernel.
TEST_F(Tool, EveryProgramHearsEachArrival)
{
    const std::string fifo = (dir / "control").string();
    const std::string a = (dir / "a").string();
    const std::string b = (dir / "b").string();
    // Retries the shell test up to 500 times, 20 ms apart, until it succeeds.
    auto until = [](const std::string& test) { return "for i in $(seq 500); do " + test + " && break; sleep 0.02; done; "; };
    // Reader 0 is unplugged, and the script waits until no reader is listed. Two arrival probes
    // start in turn, each once the one before it prints ready. Then reader 0 is plugged back, and
    // both exit codes are printed.
    const std::string script = "echo \"unplug 0\" > " + fifo + "; " + until("! " + probe() + "list >/dev/null") +
                               probe() + "arrivals > " + a + " & pa=$!; " + until("grep -q ready " + a) + probe() +
                               "arrivals > " + b + " & pb=$!; " + until("grep -q ready " + b) + "echo \"plug 0\" > " +
                               fifo + "; wait $pa; ea=$?; wait $pb; eb=$?; echo \"$ea $eb\"";
    const Outcome r = Sh(sim() + "--control " + fifo + " -- sh -c '" + script + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "0 0\n");
    EXPECT_EQ(Slurp(dir / "a"), "ready\narrived\n");
    EXPECT_EQ(Slurp(dir / "b"), "ready\narrived\n");
}

// Every option in the list must appear somewhere in the --help output.
TEST_F(Tool, HelpNamesEveryOption)
{
    const Outcome r = Sh(sim() + "--help");
    EXPECT_EQ(r.status, 0);
    for (const char* opt : {"--reader", "--product", "--firmware", "--variant", "--max-packet", "--zlp", "--disabled",
                            "--file", "--sectors", "--leave-delay", "--no-return", "--return-product", "--fault",
                            "--control", "--trace", "--dump"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
}

}  // namespace
