// A full console update of a simulated reader (512 KiB bootloader, 1 MiB
// application, three small configuration files) set against its floor: the
// request sequence the console sent, recorded from the simulator's trace and
// replayed by a bare libusb program on a fresh simulated reader, with only the
// waits the update has to make (the two one-second steps of each soft-boot
// wait, the 100 ms confirmation pause of each locate, the 50 ms input drain of
// each open). Both run as child processes against the reader this process
// owns, so they pay the same simulated USB path.
//
// Then the console's peak memory (maximum resident set) with 64 KiB images and
// with 2 MiB images: the images are streamed, so it must not grow with them.
//
//   bench_update [runs]            (under the umockdev preload; see ./run)
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

Bytes Image(std::size_t size, unsigned seed)
{
    Bytes bytes(size);
    std::uint32_t state = 0x9E3779B9u * (seed + 1);
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

void Write(const fs::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Files {
    Bytes bootloader, application, bootIni, n5os, n5app;
};

// A working directory with the settings file and the images of the update.
Files PrepareWorkDir(const fs::path& dir, std::size_t bootloaderBytes, std::size_t applicationBytes)
{
    fs::remove_all(dir);
    fs::create_directories(dir);
    Files f{Image(bootloaderBytes, 1), Image(applicationBytes, 2), Image(180, 3), Image(2300, 4), Image(900, 5)};
    Write(dir / "FW31479-01-03.bin", f.bootloader);
    Write(dir / "FW31484-01-03.bin", f.application);
    Write(dir / "boot.ini", f.bootIni);
    Write(dir / "N5OS.xml", f.n5os);
    Write(dir / "N5App.xml", f.n5app);
    std::ofstream(dir / "PVSeriesFirmwareUpdater.ini") << "[InitSettings]\nlocateUSBTimeout=10000\n[Files]\n"
                                                          "bootloader=FW31479-01-03.bin\n"
                                                          "application=FW31484-01-03.bin\n"
                                                          "boot.ini=boot.ini\nN5OS.xml=N5OS.xml\n"
                                                          "N5App.xml=N5App.xml\n";
    return f;
}

pvsim::ReaderConfig LxReader()
{
    pvsim::ReaderConfig config;
    config.identity.productId = 0x0047;
    config.identity.firmware = "FW31484-01-02";
    config.identity.bootHeader = pvsim::MakeBootHeader("FW31479", "01", "02");
    return config;
}

struct ChildRun {
    bool ok = false;
    double seconds = 0;
};

// Runs argv in dir with standard output to dir/stdout.txt; wall time from the
// fork to the exit.
ChildRun RunChild(const std::vector<std::string>& argv, const fs::path& dir)
{
    // The child must not inherit (and write again) what is still buffered.
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || !freopen("stdout.txt", "w", stdout))
            _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildRun run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The replay script of a console run's trace (see replay.cpp).
std::string ReplayScript(const std::vector<pvsim::TraceEvent>& trace, std::uint8_t inEndpoint,
                         std::size_t& requests, std::size_t& opens, std::size_t& softBoots)
{
    std::ostringstream script;
    script << "locate\n";
    requests = opens = softBoots = 0;
    bool restarted = false;
    for (const pvsim::TraceEvent& e : trace) {
        switch (e.kind) {
        case pvsim::TraceEvent::Kind::ClearHalt:
            // Every open resets the IN pipe first, then drains it.
            if (e.command == inEndpoint) {
                script << "open\n";
                ++opens;
            }
            break;
        case pvsim::TraceEvent::Kind::Request:
            if (restarted) {
                // The locate that waited for the restarted reader.
                script << "locate\n";
                restarted = false;
            }
            script << "req " << e.size << " " << unsigned(e.command) << " " << Hex(e.head) << "\n";
            ++requests;
            break;
        case pvsim::TraceEvent::Kind::SoftBoot:
            script << "softboot\n";
            ++softBoots;
            restarted = true;
            break;
        default: break;
        }
    }
    return script.str();
}

// Takes a reader off the bus for good once its last restart is over.
void Retire(pvsim::Reader& reader)
{
    reader.waitAttached(true, std::chrono::seconds(5));
    reader.unplug();
}

bool SameFiles(const pvsim::Reader& reader, const Files& f)
{
    const Bytes area = reader.bootArea();
    return std::equal(f.bootloader.begin(), f.bootloader.end(), area.begin()) &&
           reader.readFile("app.bin") == f.application && reader.readFile("boot.ini") == f.bootIni &&
           reader.readFile("N5OS.xml") == f.n5os && reader.readFile("N5App.xml") == f.n5app;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // Both clients get the same fine timer slack, and so does the simulator.
    prctl(PR_SET_TIMERSLACK, 1);

    pvsim::Simulator sim;
    setenv("UMOCKDEV_DIR", sim.testbedDir().c_str(), 1);
    char dirTemplate[] = "/tmp/bench_update.XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::perror("bench: mkdtemp");
        return 1;
    }
    const fs::path base = dirTemplate;
    const fs::path work = base / "work";
    const fs::path scriptPath = base / "replay.txt";
    const pvsim::ReaderConfig config = LxReader();

    std::vector<double> consoleTimes, floorTimes, ratios;
    std::size_t requests = 0, opens = 0, softBoots = 0;
    for (int run = 0; run < runs; ++run) {
        const Files files = PrepareWorkDir(work, 512 * 1024, 1024 * 1024);
        pvsim::Reader& reader = sim.plug(config);
        const ChildRun console = RunChild({PV_CONSOLE_PATH}, work);
        const std::string output = ReadText(work / "stdout.txt");
        if (!console.ok || output.find("\nUpdate of unit Completed\nSession End") == std::string::npos ||
            !SameFiles(reader, files)) {
            std::fprintf(stderr, "bench: the console update did not complete:\n%s", output.c_str());
            return 1;
        }
        std::ofstream(scriptPath) << ReplayScript(reader.trace(), config.identity.inEndpoint, requests, opens,
                                                  softBoots);
        const std::uint32_t consoleExchanges = reader.exchanges();
        Retire(reader);

        pvsim::Reader& replayReader = sim.plug(config);
        const ChildRun floor = RunChild({PV_REPLAY_PATH, scriptPath.string()}, work);
        if (!floor.ok || replayReader.exchanges() != consoleExchanges) {
            std::fprintf(stderr, "bench: the replay failed (%u of %u exchanges)\n", replayReader.exchanges(),
                         consoleExchanges);
            return 1;
        }
        Retire(replayReader);
        consoleTimes.push_back(console.seconds);
        floorTimes.push_back(floor.seconds);
        ratios.push_back(console.seconds / floor.seconds);
        std::printf("run %d: console %.3f s, floor %.3f s, ratio %.3f\n", run + 1, console.seconds, floor.seconds,
                    console.seconds / floor.seconds);
    }
    const double waits = 2.0 * static_cast<double>(softBoots) + 0.1 * 2 + 0.05 * static_cast<double>(opens);
    std::printf("update: 512 KiB bootloader, 1 MiB application, 3 configuration files\n");
    std::printf("requests per update:             %zu (%zu opens, %zu soft boots)\n", requests, opens, softBoots);
    std::printf("waits in the floor:              %.2f s\n", waits);
    std::printf("console update (median):         %.3f s\n", Median(consoleTimes));
    std::printf("floor (median):                  %.3f s\n", Median(floorTimes));
    std::printf("ratio console/floor (median):    %.3f (target at most 1.05)\n", Median(ratios));

    // Peak memory with small and with large images, as /usr/bin/time sees it:
    // a child forked from this process would count this process's pages,
    // which hold the simulated reader's flash, until its exec.
    long rss[2] = {0, 0};
    const std::size_t sizes[2] = {64 * 1024, 2048 * 1024};
    for (int i = 0; i < 2; ++i) {
        const Files files = PrepareWorkDir(work, sizes[i], sizes[i]);
        pvsim::Reader& reader = sim.plug(config);
        const fs::path rssFile = base / "maxrss.txt";
        const ChildRun console = RunChild({"/usr/bin/time", "-f", "%M", "-o", rssFile.string(), PV_CONSOLE_PATH}, work);
        if (!console.ok || !SameFiles(reader, files)) {
            std::fprintf(stderr, "bench: the console update of %zu KiB images failed\n", sizes[i] / 1024);
            return 1;
        }
        Retire(reader);
        rss[i] = std::atol(ReadText(rssFile).c_str());
    }
    std::printf("peak memory, 64 KiB images:      %ld KiB\n", rss[0]);
    std::printf("peak memory, 2 MiB images:       %ld KiB\n", rss[1]);
    std::printf("growth:                          %ld KiB (target under 1024 KiB)\n", rss[1] - rss[0]);
    fs::remove_all(base);
    return 0;
}
