#include "update_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/string_printf.h"
#include "engine/update_engine.h"
#include "arrivals.h"
#include "port_path.h"
#include "reader_turn.h"
#include "report.h"

const char UPDATE_USAGE[] =
    "Usage: pvreader update [--all | --port PORT ...] [-o] [--verify] [--jobs N]\n"
    "                       [--report FILE]\n"
    "\n"
    "Updates the firmware of several readers at once, as the console updater\n"
    "updates one: run it in the directory that holds PVSeriesFirmwareUpdater.ini\n"
    "and the files it names. Each reader is followed by its USB port (the sysfs\n"
    "port path, such as 1-1.4), which it keeps across its restarts.\n"
    "\n"
    "Options:\n"
    "  --all          every attached reader of the configured series (the default)\n"
    "  --port PORT    the reader on PORT; may be given more than once\n"
    "  -o             go on after a firmware mismatch\n"
    "  --verify       after the update, read every copied file back from the\n"
    "                 reader's flash and compare it byte for byte\n"
    "  --jobs N       update at most N readers at the same time (default: all)\n"
    "  --report FILE  append one JSON object per reader to FILE (JSON Lines), as\n"
    "                 pvreader station writes them (pvreader station --help)\n"
    "\n"
    "Every status line is printed with the reader's port in front and written to\n"
    "that reader's own session log, PVSeriesFirmwareUpdaterLog_SERIAL_PORT.txt\n"
    "(\"unknown\" for a reader whose serial was not read). A table of the\n"
    "results, the cause of each failure and a count of the readers updated\n"
    "end the run.\n"
    "Exit status: 0 every reader updated, 1 any reader failed, 2 usage error.\n";

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct UpdateOptions {
    bool all = false;
    std::vector<std::string> ports;
    bool overrideMismatch = false;
    bool verify = false;
    unsigned jobs = 0;  // 0: one per reader
    std::string reportPath;  // empty: no report
};

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "pvreader: %s\n\n%s", problem.c_str(), UPDATE_USAGE);
    return EXIT_USAGE;
}

// Parses the arguments after "update"; an error text when they are wrong.
std::string ParseUpdateOptions(const std::vector<std::string>& args, UpdateOptions& opt)
{
    for (std::size_t at = 0; at < args.size(); ++at) {
        const std::string& a = args[at];
        if (a == "--all") {
            opt.all = true;
        } else if (a == "--port") {
            if (at + 1 >= args.size())
                return "--port needs a PORT";
            const std::string& port = args[++at];
            if (!IsPortPath(port))
                return "--port " + port + ": not a USB port path such as 1-4 or 1-1.4";
            if (std::find(opt.ports.begin(), opt.ports.end(), port) != opt.ports.end())
                return "--port " + port + " given twice";
            opt.ports.push_back(port);
        } else if (a == "-o") {
            opt.overrideMismatch = true;
        } else if (a == "--verify") {
            opt.verify = true;
        } else if (a == "--report") {
            if (at + 1 >= args.size() || args[at + 1].empty())
                return "--report needs a FILE";
            opt.reportPath = args[++at];
        } else if (a == "--jobs") {
            if (at + 1 >= args.size())
                return "--jobs needs a number";
            const std::string& n = args[++at];
            if (n.empty() || n.size() > 4 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                std::stoul(n) == 0)
                return "--jobs " + n + ": not a number from 1 to 9999";
            opt.jobs = static_cast<unsigned>(std::stoul(n));
        } else {
            return "update: unknown argument " + a;
        }
    }
    if (opt.all && !opt.ports.empty())
        return "--all and --port exclude each other";
    if (opt.ports.empty())
        opt.all = true;
    return {};
}

// Standard output shared by the readers' threads: each line is written whole,
// with its reader's port in front.
class StatusOutput {
public:
    void Show(const std::string& port, const std::string& text)
    {
        std::string lines;
        std::size_t from = 0;
        for (;;) {
            const std::size_t nl = text.find('\n', from);
            const std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
            // The blank lines of "Session Start" and "Session End" are not
            // repeated behind the port.
            if (!line.empty())
                lines += port + ": " + line + "\n";
            if (nl == std::string::npos)
                break;
            from = nl + 1;
        }
        std::lock_guard lock(mutex_);
        std::fwrite(lines.data(), 1, lines.size(), stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};


struct ReaderResult {
    std::string port;
    std::string serial;
    std::string firmwareBefore;
    std::string firmwareAfter;
    bool ok = false;
    std::string reason;  // the cause of the failure
    double seconds = 0;
};

// The whole story of one reader, as the console tells it for one, then the
// wait for its return from the final reboot and, with verify, the read-back:
// every status line on standard output behind the reader's port and in the
// reader's own log. With a report, its record is appended.
ReaderResult UpdateOne(const std::string& port, const UpdateOptions& opt, StatusOutput& out, ReportFile* report,
                       std::mutex& reportLock)
{
    TurnSettings settings;
    settings.verify = opt.verify;
    settings.force = true;  // every reader named is updated
    settings.overrideMismatch = opt.overrideMismatch;
    TurnProgress progress;
    progress.status = [&](const std::string& line) { out.Show(port, line); };
    // Said once per reader, on standard error, as the console says it.
    progress.refused = [&](const std::string& advice) {
        std::fprintf(stderr, "pvreader: %s: %s\n", port.c_str(), advice.c_str());
    };
    const auto device = DeviceOnPort(port);
    const std::uint16_t productId = device ? device->productId : 0;
    ReaderRecord record = RunReaderTurn(port, settings, progress);

    ReaderResult result;
    result.port = port;
    result.serial = record.serial;
    result.firmwareBefore = record.firmwareBefore;
    result.firmwareAfter = record.firmwareAfter;
    result.ok = record.result == RecordResult::Ok;
    if (record.failure)
        result.reason = record.failure->detail;
    result.seconds = std::chrono::duration<double>(record.end - record.start).count();
    if (report) {
        record.host = HostName();
        record.productId = productId;
        std::lock_guard lock(reportLock);
        if (const std::string error = report->Append(record); !error.empty()) {
            result.ok = false;
            result.reason = "cannot write its record to the report: " + error;
        }
    }
    return result;
}

void PrintTable(const std::vector<ReaderResult>& results)
{
    struct Row {
        std::string cells[6];
    };
    std::vector<Row> rows;
    rows.push_back({{"PORT", "SERIAL", "FIRMWARE BEFORE", "FIRMWARE AFTER", "RESULT", "TIME"}});
    for (const ReaderResult& r : results) {
        auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
        rows.push_back({{r.port, orDash(r.serial), orDash(r.firmwareBefore), orDash(r.firmwareAfter),
                         r.ok ? "ok" : "FAILED", StringPrintf("%.1f s", r.seconds)}});
    }
    std::size_t width[6] = {};
    for (const Row& row : rows)
        for (int c = 0; c < 6; ++c)
            width[c] = std::max(width[c], row.cells[c].size());
    std::printf("\n");
    for (const Row& row : rows) {
        std::string line;
        for (int c = 0; c < 6; ++c) {
            line += row.cells[c];
            if (c < 5)
                line += std::string(width[c] - row.cells[c].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
    for (const ReaderResult& r : results)
        if (!r.ok)
            std::printf("%s: %s\n", r.port.c_str(), r.reason.c_str());
    const auto updated = std::count_if(results.begin(), results.end(), [](const ReaderResult& r) { return r.ok; });
    std::printf("%zu of %zu %s updated\n", static_cast<std::size_t>(updated), results.size(),
                results.size() == 1 ? "reader" : "readers");
    std::fflush(stdout);
}

}  // namespace

std::string LogFileName(const std::string& serial, const std::string& port)
{
    std::string name = serial.empty() ? "unknown" : serial;
    for (char& c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-';
        if (!keep)
            c = '-';
    }
    return "PVSeriesFirmwareUpdaterLog_" + name + "_" + port + ".txt";
}

int UpdateCommand(const std::vector<std::string>& args)
{
    UpdateOptions opt;
    if (const std::string problem = ParseUpdateOptions(args, opt); !problem.empty())
        return Usage(problem);

    UpdateSettings settings;
    if (!CheckSettingsAndFiles(settings))
        return EXIT_FAILED;

    std::vector<std::string> ports = opt.ports;
    if (opt.all) {
        if (!ReaderPorts(settings.usbProductIds.data(), settings.usbProductIds.size(), ports)) {
            std::fprintf(stderr, "pvreader: cannot list the USB devices\n");
            return EXIT_FAILED;
        }
        if (ports.empty()) {
            std::fprintf(stderr, "pvreader: no reader of the configured series is attached\n");
            return EXIT_FAILED;
        }
    }
    std::sort(ports.begin(), ports.end(), PortBefore);

    ReportFile report;
    if (!opt.reportPath.empty()) {
        if (const std::string error = report.Open(opt.reportPath); !error.empty()) {
            std::fprintf(stderr, "pvreader: cannot open the report %s: %s\n", opt.reportPath.c_str(), error.c_str());
            return EXIT_FAILED;
        }
    }
    std::mutex reportLock;
    StatusOutput out;
    std::vector<ReaderResult> results(ports.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < ports.size();)
            results[i] = UpdateOne(ports[i], opt, out, report.IsOpen() ? &report : nullptr, reportLock);
    };
    const std::size_t jobs = opt.jobs == 0 ? ports.size() : std::min<std::size_t>(opt.jobs, ports.size());
    std::vector<std::thread> threads;
    for (std::size_t j = 0; j < jobs; ++j)
        threads.emplace_back(work);
    for (std::thread& t : threads)
        t.join();

    PrintTable(results);
    const bool allOk = std::all_of(results.begin(), results.end(), [](const ReaderResult& r) { return r.ok; });
    return allOk ? EXIT_OK : EXIT_FAILED;
}
