// pvreader report over generated records, as a station writes them: one
// reader in ten needs a second attempt, one attempt in twenty fails, ports
// of a 16-port station, records of four stations over a year.
//
// Prints the median wall and CPU time of "pvreader report FILE --json" over
// the runs for N records (default 1,000,000), and the peak memory (maximum
// resident set of the pvreader process) for N records, for N/10 records,
// and for N records from only 10,000 readers: the records are streamed, so
// the memory follows the number of distinct readers (each reader's first
// attempt is kept for the yield), not the number of records. Last, the time
// nlohmann-json takes only to parse the same lines, which is why the report
// reads with simdjson. Then the same for the views that keep more: --by hour
// and --by work-order (a row per hour or work order), and --work-order over
// one work order of 50,000 records with its serial list (a row per listed
// serial): their memory follows the rows and serials, not the records.
//
//   bench_report [records] [runs]
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/report_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 0;     // wall time
    double cpuSeconds = 0;  // user and system time of the pvreader process
    long maxRssKiB = 0;
};

// Writes records lines from readers distinct serials.
void Generate(const fs::path& path, std::size_t records, std::size_t readers)
{
    std::ofstream out(path, std::ios::trunc);
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    const auto year = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01
    const std::string kinds[] = {"not-back", "refused-open", "mismatch", "flash-status"};
    const std::string steps[] = {"bootloader", "copy", "restart", "verify"};
    std::size_t serial = 0;
    bool retry = false;
    for (std::size_t i = 0; i < records; ++i) {
        ReaderRecord r;
        r.host = "station-" + std::to_string(next() % 4);
        r.port = "1-" + std::to_string(1 + next() % 4) + "." + std::to_string(1 + next() % 4);
        r.label = "Slot " + r.port.substr(2);
        // One reader in ten comes back for a second attempt.
        if (!retry)
            serial = (serial + 1) % readers;
        r.serial = "PV" + std::to_string(100000000 + serial);
        retry = !retry && next() % 10 == 0;
        r.productId = 0x47;
        r.firmwareBefore = "FW31484-01-02";
        r.firmwareAfter = "FW31484-01-03";
        r.bootloaderBefore = "FW31479-01-02";
        r.bootloaderAfter = "FW31479-01-03";
        for (const char* file : {"FW31479-01-03.bin", "FW31484-01-03.bin", "boot.ini", "N5OS.xml", "N5App.xml"})
            r.images.push_back({file, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"});
        if (next() % 20 == 0) {
            r.result = RecordResult::Failed;
            r.failure = RecordFailure{steps[next() % 4], kinds[next() % 4], "Bootloader update failed"};
        } else {
            r.result = RecordResult::Ok;
        }
        // Twenty work orders of 50,000 records each, one bundle each.
        r.bundle = RecordBundle{std::string(64, "0123456789abcdef"[i / 50000 % 16]), "WO-" + std::to_string(i / 50000),
                                "f00d"};
        r.start = year + std::chrono::milliseconds(static_cast<long long>(i) * 30000);
        r.end = r.start + std::chrono::milliseconds(25000 + next() % 5000);
        out << ToJson(r).dump() << '\n';
    }
}

// Runs pvreader report over path (with more arguments) in a child; its wall
// time and peak memory.
Run Report(const fs::path& path, const std::vector<std::string>& more = {})
{
    std::vector<std::string> args = {PVREADER, "report", path.string(), "--json"};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(PVREADER, argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // A work order that is not complete ends with 3.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3)) {
        std::fprintf(stderr, "bench_report: pvreader report failed\n");
        std::exit(1);
    }
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {std::chrono::duration<double>(Clock::now() - start).count(),
            seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

// The time nlohmann-json takes to parse every line of path, and nothing else.
double NlohmannParse(const fs::path& path)
{
    const auto start = Clock::now();
    std::ifstream in(path);
    std::string line;
    std::size_t objects = 0;
    while (std::getline(in, line))
        objects += nlohmann::json::parse(line, nullptr, false).is_object() ? 1 : 0;
    if (objects == 0)
        std::fprintf(stderr, "bench_report: nothing parsed\n");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t records = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path dir = fs::temp_directory_path() / ("bench-report-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path all = dir / "all.jsonl", tenth = dir / "tenth.jsonl", few = dir / "few-readers.jsonl";
    std::printf("generating %zu records...\n", records);
    std::fflush(stdout);
    Generate(all, records, records);
    Generate(tenth, records / 10, records);
    Generate(few, records, 10000);
    Report(all);  // the file into the page cache

    std::vector<double> times, cpu;
    long rss = 0;
    for (int i = 0; i < runs; ++i) {
        const Run run = Report(all);
        times.push_back(run.seconds);
        cpu.push_back(run.cpuSeconds);
        rss = std::max(rss, run.maxRssKiB);
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    const double median = times[times.size() / 2];
    const Run small = Report(tenth), fewReaders = Report(few);
    const double nlohmann = NlohmannParse(all);

    std::printf("records file: %zu records, %.0f MiB\n", records,
                static_cast<double>(fs::file_size(all)) / (1024.0 * 1024.0));
    std::printf("pvreader report: median %.3f s of %d runs (%.0f records/s; target: 1,000,000 in 2 s)\n", median,
                runs, static_cast<double>(records) / median);
    std::printf("                 median CPU time %.3f s (user and system; what a busy machine leaves of the\n"
                "                 wall time does not change it)\n",
                cpu[cpu.size() / 2]);
    std::printf("peak memory: %ld KiB for %zu records of ~%zu readers, %ld KiB for %zu records,\n"
                "             %ld KiB for %zu records of 10,000 readers\n",
                rss, records, records * 10 / 11, small.maxRssKiB, records / 10, fewReaders.maxRssKiB, records);
    std::printf("nlohmann-json, parsing alone: %.3f s (%.1fx the whole report)\n", nlohmann, nlohmann / median);

    // The serials of work order WO-7: those of its records.
    const fs::path serials = dir / "wo-7.txt";
    {
        std::ifstream in(all);
        std::ofstream out(serials);
        std::string line;
        for (std::size_t i = 0; std::getline(in, line); ++i)
            if (i / 50000 == 7) {
                const auto at = line.find("\"serial\":\"") + 10;
                out << line.substr(at, line.find('"', at) - at) << '\n';
            }
    }
    const struct {
        const char* what;
        std::vector<std::string> args;
    } views[] = {
        {"--by hour", {"--by", "hour"}},
        {"--by work-order", {"--by", "work-order"}},
        {"--work-order WO-7", {"--work-order", "WO-7", "--serials", serials.string()}},
    };
    for (const auto& view : views) {
        std::vector<double> viewCpu, viewWall;
        long viewRss = 0;
        for (int i = 0; i < runs; ++i) {
            const Run run = Report(all, view.args);
            viewCpu.push_back(run.cpuSeconds);
            viewWall.push_back(run.seconds);
            viewRss = std::max(viewRss, run.maxRssKiB);
        }
        std::sort(viewCpu.begin(), viewCpu.end());
        std::sort(viewWall.begin(), viewWall.end());
        std::printf("%-18s median %.3f s wall, %.3f s CPU; peak memory %ld KiB\n", view.what,
                    viewWall[viewWall.size() / 2], viewCpu[viewCpu.size() / 2], viewRss);
    }
    fs::remove_all(dir);
    return 0;
}
