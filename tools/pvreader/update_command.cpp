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

const char UPDATE_USAGE[] =
    "Usage: pvreader update [--all | --port PORT ...] [-o] [--verify] [--jobs N]\n"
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
};

int Usage(const std::string& problem)
{
    std::fprintf(stderr, "pvreader: %s\n\n%s", problem.c_str(), UPDATE_USAGE);
    return EXIT_USAGE;
}

// A USB port path as sysfs names a device: the bus, '-', then the port on
// each hub from the root down, joined by '.' ("1-4", "3-1.2.4").
bool IsPortPath(const std::string& text)
{
    const std::size_t dash = text.find('-');
    if (dash == 0 || dash == std::string::npos)
        return false;
    auto digitRun = [&](std::size_t from, std::size_t to) {
        return from < to && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                                        text.begin() + static_cast<std::ptrdiff_t>(to),
                                        [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digitRun(0, dash))
        return false;
    std::size_t from = dash + 1;
    for (;;) {
        const std::size_t dot = text.find('.', from);
        const std::size_t to = dot == std::string::npos ? text.size() : dot;
        if (!digitRun(from, to))
            return false;
        if (dot == std::string::npos)
            return true;
        from = dot + 1;
    }
}

// Port paths in the order a person reads them: "1-2" before "1-10".
bool PortBefore(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = a[i] >= '0' && a[i] <= '9', db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9')
                ++ei;
            while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9')
                ++ej;
            const unsigned long na = std::stoul(a.substr(i, ei - i)), nb = std::stoul(b.substr(j, ej - j));
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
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

// The console's run, but a reader the system refuses ends that reader's run at
// once, and no wait for a restarting reader is without a limit: one reader must
// not hold up the table of all.
constexpr int kRestartWaitLimit = 30;
constexpr FrontEndPolicy kPortPolicy = [] {
    FrontEndPolicy policy = kConsolePolicy;
    policy.stopWhenRefused = true;
    policy.restartWaitLimit = kRestartWaitLimit;
    return policy;
}();

// The console's front end for one reader among several: its status lines go
// to standard output behind the reader's port, and to the reader's own log.
class PortFrontEnd final : public UpdateFrontEnd {
public:
    PortFrontEnd(std::string port, SessionLog& log, StatusOutput& out, bool overrideMismatch)
        : port_(std::move(port)), log_(log), out_(out), overrideMismatch_(overrideMismatch)
    {
    }

    const FrontEndPolicy& Policy() const override { return kPortPolicy; }
    void ShowStatus(const std::string& text) override
    {
        out_.Show(port_, text);
        log_.Line(text);
    }
    void SetStatusText(const std::string&) override {}
    void RefreshDisplay() override {}
    void StepProgress() override {}
    bool AskContinue(const std::string& question) override
    {
        ShowStatus(question);
        if (!overrideMismatch_)
            return false;
        ShowStatus("Override option selected");
        return true;
    }
    void UpdateFinished() override {}
    // The settings are the same for every reader: they go to its log only.
    void ShowSettingsLine(const std::string& text) override { log_.Line(text); }
    // Said once per reader, on standard error, as the console says it.
    void ReaderOpenRefused(const std::string& advice) override
    {
        if (std::exchange(refusalShown_, true))
            return;
        std::fprintf(stderr, "pvreader: %s: %s\n", port_.c_str(), advice.c_str());
    }

private:
    std::string port_;
    SessionLog& log_;
    StatusOutput& out_;
    bool overrideMismatch_;
    bool refusalShown_ = false;
};

// The front end of the checks made before any reader is touched: nothing is
// shown or logged, the last status line is kept for the error message.
class QuietFrontEnd final : public UpdateFrontEnd {
public:
    const FrontEndPolicy& Policy() const override { return kConsolePolicy; }
    void ShowStatus(const std::string& text) override { lastLine = text; }
    void SetStatusText(const std::string&) override {}
    void RefreshDisplay() override {}
    void StepProgress() override {}
    bool AskContinue(const std::string&) override { return false; }
    void UpdateFinished() override {}
    void ShowSettingsLine(const std::string&) override {}

    std::string lastLine;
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

// The log file of one reader: PVSeriesFirmwareUpdaterLog_<serial>_<port>.txt.
// Characters of the serial that do not belong in a file name become '-'.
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

// The whole story of one reader, as the console tells it for one, then the
// wait for its return from the final reboot and, with verify, the read-back.
ReaderResult UpdateOne(const std::string& port, const UpdateOptions& opt, StatusOutput& out)
{
    const auto start = std::chrono::steady_clock::now();
    ReaderResult result;
    result.port = port;

    // The log is named after the reader's serial, which is known only once
    // the reader has been found; until then its entries wait in memory.
    SessionLog log;
    log.Hold();
    PortFrontEnd ui(port, log, out, opt.overrideMismatch);
    UpdateEngine engine(ui, ReaderSession(log, port));
    engine.overrideMismatch = opt.overrideMismatch;
    engine.settingsPath = kSettingsPath;

    UpdateEngine::RunHooks hooks;
    hooks.identified = [&] {
        result.serial = engine.serialString;
        result.firmwareBefore = engine.firmwareString;
        log.Name(LogFileName(result.serial, port));
    };
    // After the final reboot the reader comes back on its port as a new device.
    hooks.afterUpdate = [&]() -> Outcome {
        LocateHooks restarted;
        restarted.alwaysLimited = true;
        restarted.fallbackLimit = kRestartWaitLimit;
        engine.LocateReader(restarted);
        IdentityBuffer buffer{};
        if (engine.locateState != 0)
            engine.session().FirmwareString(buffer);
        result.firmwareAfter.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
        if (result.firmwareAfter.empty()) {
            ui.ShowStatus("Unit not back after the final reboot");
            return FailedWith(UpdateStep::Return, OutcomeKind::NotFound);
        }
        ui.ShowStatus("Unit restarted - Firmware " + result.firmwareAfter);
        return opt.verify ? engine.VerifyCopies() : Succeeded(UpdateStep::Return);
    };
    const Outcome outcome = engine.RunUnattended(hooks);
    result.ok = outcome.ok();
    if (!result.ok)
        result.reason = CauseText(outcome);
    log.Name(LogFileName(result.serial, port));
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

int UpdateCommand(const std::vector<std::string>& args)
{
    UpdateOptions opt;
    if (const std::string problem = ParseUpdateOptions(args, opt); !problem.empty())
        return Usage(problem);

    // The checks every reader's update makes first, made once here, quietly:
    // with settings that fit no series or a missing file nothing starts.
    QuietFrontEnd quiet;
    SessionLog silent;  // never switched on
    UpdateEngine checks(quiet, ReaderSession(silent, ""));
    if (!checks.SettingsFromIni(kSettingsPath)) {
        std::fprintf(stderr, "pvreader: Mismatch or unrecognized firmware in the %s file\n", kSettingsPath);
        return EXIT_FAILED;
    }
    if (!checks.VerifyFiles()) {
        std::fprintf(stderr, "pvreader: %s\n", quiet.lastLine.c_str());
        return EXIT_FAILED;
    }

    std::vector<std::string> ports = opt.ports;
    if (opt.all) {
        if (!ReaderPorts(checks.settings.usbProductIds.data(), checks.settings.usbProductIds.size(), ports)) {
            std::fprintf(stderr, "pvreader: cannot list the USB devices\n");
            return EXIT_FAILED;
        }
        if (ports.empty()) {
            std::fprintf(stderr, "pvreader: no reader of the configured series is attached\n");
            return EXIT_FAILED;
        }
    }
    std::sort(ports.begin(), ports.end(), PortBefore);

    StatusOutput out;
    std::vector<ReaderResult> results(ports.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < ports.size();)
            results[i] = UpdateOne(ports[i], opt, out);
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
