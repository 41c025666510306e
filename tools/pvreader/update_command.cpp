#include "update_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <unistd.h>

#include "engine/interruption.h"
#include "engine/outcome_text.h"
#include "engine/process_signals.h"
#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/string_printf.h"
#include "engine/update_engine.h"
#include "rdr/usb/arrivals.h"
#include "line/board.h"
#include "bundle_command.h"
#include "command_support.h"
#include "port_path.h"
#include "records/printable.h"
#include "line/advice.h"
#include "line/ending.h"
#include "line/record.h"
#include "line/turn.h"
#include "records/report_file.h"
#include "update_preview.h"

namespace {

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

// On a terminal, one line per reader, redrawn in place as the readers' threads
// report their progress; the status lines then go to the readers' logs only.
class ProgressBoard {
public:
    ProgressBoard(const std::vector<std::string>& ports, std::string heading) : heading_(std::move(heading))
    {
        for (const std::string& port : ports)
            rows_.push_back({port, "", "", "waiting", "", ""});
    }
    void Serial(std::size_t i, const std::string& serial) { Change(i, [&](BoardRow& r) { r.serial = Printable(serial); }); }
    void State(std::size_t i, const std::string& state, const std::string& advice = "")
    {
        Change(i, [&](BoardRow& r) {
            r.state = state;
            r.advice = advice;
        });
    }
    // A line for standard error, which shares the terminal: written once the
    // board is drawn for the last time, so that it does not break the redraw.
    void AfterBoard(const std::string& line)
    {
        std::lock_guard lock(mutex_);
        after_ += line;
    }
    void WriteAfterBoard()
    {
        std::lock_guard lock(mutex_);
        std::fputs(after_.c_str(), stderr);
        std::fflush(stderr);
        after_.clear();
    }
    // The percentage changes often: drawn at most ten times a second.
    void Percent(std::size_t i, int percent)
    {
        Change(i, [&](BoardRow& r) { r.state = "updating " + std::to_string(percent) + "%"; }, false);
    }

private:
    template <typename F>
    void Change(std::size_t i, F change, bool force = true)
    {
        std::lock_guard lock(mutex_);
        change(rows_[i]);
        const auto now = std::chrono::steady_clock::now();
        if (!force && now - lastDraw_ < std::chrono::milliseconds(100))
            return;
        lastDraw_ = now;
        const auto [width, height] = StdoutTerminalSize();
        BoardView view;
        if (!heading_.empty())
            view.heading.push_back(heading_);
        view.rows = rows_;
        const std::string out = painter_.Frame(BoardLines(view, width - 1), width, height);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }

    const std::string heading_;
    std::mutex mutex_;
    std::vector<BoardRow> rows_;
    std::string after_;
    BoardPainter painter_;
    std::chrono::steady_clock::time_point lastDraw_{};
};


// The whole story of one reader, as the console tells it for one, then the
// wait for its return from the final reboot and, with verify, the read-back:
// every status line on standard output behind the reader's port and in the
// reader's own log. Its record goes to the report and the journal.
ReaderRecord UpdateOne(const std::string& port, const UpdateOptions& opt, const BundleInUse& bundle,
                       StatusOutput& out, ProgressBoard* board, std::size_t row, const std::string& applicationFile,
                       ReportFile* report, std::mutex& reportLock)
{
    TurnSettings settings;
    settings.logDirectory = bundle.startDirectory();
    settings.bundle = bundle.rules();
    settings.verify = opt.verify;
    settings.policy = {opt.force, bundle.allowOlder(), opt.overrideMismatch};
    TurnProgress progress;
    if (board) {
        progress.serial = [&](const std::string& serial) { board->Serial(row, serial); };
        progress.phase = [&](TurnProgress::Phase phase) { board->State(row, PhaseText(phase)); };
        progress.percent = [&](int percent) { board->Percent(row, percent); };
    } else {
        progress.status = [&](const std::string& line) { out.Show(port, line); };
    }
    // Said once per reader, on standard error, as the console says it.
    progress.refused = [&](const std::string& advice) {
        const std::string line = "pvreader: " + port + ": " + advice + "\n";
        if (board)
            board->AfterBoard(line);
        else
            std::fputs(line.c_str(), stderr);
    };
    const auto device = DeviceOnPort(port);
    ReaderRecord record = RunReaderTurn(port, settings, progress);
    record.host = opt.stationName.empty() ? HostName() : opt.stationName;
    record.productId = device ? device->productId : 0;
    if (board) {
        const bool short_ = record.result == RecordResult::Failed || record.result == RecordResult::Refused;
        board->State(row, EndedStateText(record), short_ ? NextStepAdvice(record, applicationFile) : "");
    }

    std::lock_guard lock(reportLock);
    const RecordWritten written = WriteRecord(record, "pvreader", report);
    if (!written.journalError.empty())
        std::fprintf(stderr, "pvreader: %s: %s\n", port.c_str(), written.journalError.c_str());
    if (!written.reportError.empty()) {
        std::fprintf(stderr, "pvreader: cannot write the record of %s to %s: %s\n", port.c_str(),
                     opt.reportPath.c_str(), written.reportError.c_str());
        // A reader whose record is lost is not counted as updated.
        record.result = RecordResult::Failed;
        record.failure = RecordFailure{"record", "report", "cannot write its record to the report: " +
                                                               written.reportError};
    }
    return record;
}

void PrintTable(const std::vector<ReaderRecord>& records, const std::string& applicationFile)
{
    struct Row {
        std::string cells[6];
    };
    std::vector<Row> rows;
    rows.push_back({{"PORT", "SERIAL", "FIRMWARE BEFORE", "FIRMWARE AFTER", "RESULT", "TIME"}});
    for (const ReaderRecord& r : records) {
        auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : Printable(s); };
        const double seconds = std::chrono::duration<double>(r.end - r.start).count();
        rows.push_back({{r.port, orDash(r.serial), orDash(r.firmwareBefore), orDash(r.firmwareAfter),
                         ResultColumnText(r.result), StringPrintf("%.1f s", seconds)}});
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
    // Each reader short of an update: its cause, then what to do next.
    for (const ReaderRecord& r : records) {
        if (!r.failure)
            continue;
        std::printf("%s: %s\n", r.port.c_str(), Printable(r.failure->detail).c_str());
        if (const std::string next = NextStepAdvice(r, applicationFile); !next.empty())
            std::printf("%s: next: %s\n", r.port.c_str(), next.c_str());
    }
    auto count = [&](RecordResult result) {
        return static_cast<std::size_t>(std::count_if(records.begin(), records.end(),
                                                      [&](const ReaderRecord& r) { return r.result == result; }));
    };
    const std::size_t current = count(RecordResult::AlreadyCurrent);
    const std::size_t refused = count(RecordResult::Refused);
    std::printf("%zu of %zu %s updated", count(RecordResult::Ok), records.size(),
                records.size() == 1 ? "reader" : "readers");
    if (current > 0)
        std::printf(", %zu already current (--force updates %s)", current, current == 1 ? "it" : "them");
    if (refused > 0)
        std::printf(", %zu refused", refused);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int UpdateCommand(const UpdateOptions& opt)
{
    // A bundle is verified whole before any reader is looked at.
    BundleInUse bundle;
    if (!bundle.Start(opt.bundle))
        return kExitFailed;
    UpdateSettings settings;
    if (!CheckSettingsAndFiles(settings))
        return kExitFailed;
    if (opt.dryRun)
        return PreviewCommand(settings, bundle, {opt.ports, {opt.force, bundle.allowOlder(), opt.overrideMismatch}});

    std::vector<std::string> ports = opt.ports;
    if (opt.all) {
        if (!ReaderPorts(settings.usbProductIds.data(), settings.usbProductIds.size(), ports)) {
            std::fprintf(stderr, "pvreader: cannot list the USB devices\n");
            return kExitFailed;
        }
        if (ports.empty()) {
            std::fprintf(stderr, "pvreader: no reader of the configured series is attached\n");
            return kExitFailed;
        }
    }
    std::sort(ports.begin(), ports.end(), PortBefore);

    ReportFile report;
    if (!opt.reportPath.empty() && !OpenReport(bundle.Outside(opt.reportPath), report))
        return kExitFailed;
    std::mutex reportLock;
    StatusOutput out;
    std::optional<ProgressBoard> board;
    if (isatty(STDOUT_FILENO) == 1)
        board.emplace(ports, bundle.Description());
    std::vector<ReaderRecord> results(ports.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < ports.size();)
            results[i] = UpdateOne(ports[i], opt, bundle, out, board ? &*board : nullptr, i,
                                   settings.m_ApplicationFile, report.IsOpen() ? &report : nullptr, reportLock);
    };
    const std::size_t jobs = opt.jobs == 0 ? ports.size() : std::min<std::size_t>(opt.jobs, ports.size());
    std::vector<std::thread> threads;
    for (std::size_t j = 0; j < jobs; ++j)
        threads.emplace_back(work);
    for (std::thread& t : threads)
        t.join();

    if (board)
        board->WriteAfterBoard();
    PrintTable(results, settings.m_ApplicationFile);
    // The records are in the report; the journal gets a second to take its
    // last entries, and what it did not take is told.
    if (const std::string undelivered = JournalUndeliveredText(FinishRecordJournal(std::chrono::seconds(1)));
        !undelivered.empty())
        std::fprintf(stderr, "pvreader: %s\n", undelivered.c_str());
    // A stop signal decides the status only when it stopped an update; one
    // that came after the last write ended leaves the results to tell.
    const int sig = interruption::Requested();
    const auto interrupted = [](const ReaderRecord& r) {
        return r.failure && r.failure->kind == KindName(OutcomeKind::Interrupted);
    };
    if (sig != 0 && std::any_of(results.begin(), results.end(), interrupted))
        return process_signals::ExitStatus(sig);
    // Every reader updated or already current; a refused reader was not
    // updated either, and says so in the status.
    const bool allOk = std::all_of(results.begin(), results.end(), [](const ReaderRecord& r) {
        return r.result == RecordResult::Ok || r.result == RecordResult::AlreadyCurrent;
    });
    return allOk ? kExitOk : kExitFailed;
}
