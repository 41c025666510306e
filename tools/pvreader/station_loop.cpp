/*
 * Implements the front end shared by the station's run modes. TerminalSink either redraws a board
 * in place on a terminal or prints stamped lines, writes each record to the report and the
 * journal, and keeps the count of journal entries not delivered. RunStation lists the present USB
 * devices and starts the station with them sorted by port. It then polls the stop-signal
 * descriptor, the arrival monitor, the mailbox and any hook descriptors until the station stops.
 * StopStation delivers waiting mailbox messages before passing a signal on, and may end the
 * process at once.
 */
#include "station_loop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "engine/process_signals.h"
#include "line/record.h"
#include "records/record.h"
#include "options.h"
#include "port_path.h"
#include "rdr/usb/discovery.h"

namespace {

// "2026-12-17 01:50:03": the stamp of a plain event line.
std::string Now()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // The stamp is 19 characters, well within the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

TerminalSink::TerminalSink(std::string reportPath, ReportFile* report)
    : reportPath_(std::move(reportPath)), report_(report), board_(isatty(STDOUT_FILENO) == 1)
{
}

void TerminalSink::Event(const std::string& where, const std::string& text)
{
    // On the board, events print nothing: the board shows the state.
    if (board_)
        return;
    std::printf("%s %s: %s\n", Now().c_str(), where.c_str(), text.c_str());
    std::fflush(stdout);
}

void TerminalSink::Notice(const std::string& text)
{
    if (board_) {
        // On the board a notice forces a redraw instead of a printed line.
        Changed(true);
        return;
    }
    std::printf("%s station: %s\n", Now().c_str(), text.c_str());
    std::fflush(stdout);
}

bool TerminalSink::Keep(const ReaderRecord& record)
{
    // The report line is written before the entry is queued for the
    // journal; what the journal does not take is counted, and told once.
    const RecordWritten written = WriteRecord(record, "pvreader", report_);
    NoteJournal();
    if (!written.reportError.empty())
        std::fprintf(stderr, "pvreader: cannot write the record of %s to %s: %s\n", record.port.c_str(),
                     reportPath_.c_str(), written.reportError.c_str());
    if (kept)
        kept(record);
    // Only a report failure makes this false; journal trouble shows only in the undelivered count.
    return written.reportError.empty();
}

void TerminalSink::Changed(bool force)
{
    NoteJournal();
    // The changed callback runs on every call, even when nothing is drawn.
    if (changed)
        changed();
    if (!board_ || station_ == nullptr)
        return;
    const auto now = std::chrono::steady_clock::now();
    // Unforced redraws are limited to one per 100 ms; calls at 0, 40 and 120 ms draw at 0 and 120.
    // lastDraw_ starts at the clock's epoch, so the first call draws.
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100))
        return;
    lastDraw_ = now;
    const auto [width, height] = StdoutTerminalSize();
    BoardView view = station_->View();
    if (journalUndelivered_ > 0)
        view.heading.push_back(JournalUndeliveredText(journalUndelivered_));
    const std::string out = painter_.Frame(BoardLines(view, width - 1), width, height);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void TerminalSink::Totals(BoardTotals totals)
{
    // Waits up to kJournalEndLimit for the journal, then redraws by force so the last board
    // carries the undelivered count.
    journalUndelivered_ = FinishRecordJournal(kJournalEndLimit);
    totals.journalUndelivered = journalUndelivered_;
    Changed(true);
    if (board_)
        return;
    std::printf("%s station: %s\n", Now().c_str(), TotalsLine(totals).c_str());
    std::fflush(stdout);
}

void TerminalSink::StoppingAtOnce()
{
    journalUndelivered_ = FinishRecordJournal(kJournalEndLimit);
    // Off the board, a line is printed only when some entries were left undelivered.
    if (journalUndelivered_ > 0 && !board_)
        std::printf("%s station: %s\n", Now().c_str(), JournalUndeliveredText(journalUndelivered_).c_str());
    std::fflush(stdout);
}

void TerminalSink::NoteJournal()
{
    const std::uint64_t undelivered = RecordJournal().Undelivered();
    // The line is printed only when the count first goes from zero to nonzero; later changes only
    // update the count that the board shows.
    if (undelivered == journalUndelivered_)
        return;
    const bool first = journalUndelivered_ == 0;
    journalUndelivered_ = undelivered;
    if (first && !board_) {
        std::printf("%s station: %s\n", Now().c_str(), JournalUndeliveredText(undelivered).c_str());
        std::fflush(stdout);
    }
}

void StopStation(Station& station, LiveWorld& world, TerminalSink& sink, int signal, StationLoopHooks* hooks)
{
    // Waiting messages are delivered first, so turns that have finished are recorded before the
    // station acts on the signal.
    for (Message& m : world.mailbox().Take())
        world.Deliver(station, std::move(m));
    if (station.Signal(signal) == Station::StopAction::ExitNow) {
        sink.StoppingAtOnce();
        // std::_Exit runs no destructors or atexit handlers, so the fatal cleanup is run
        // explicitly before it.
        process_signals::RunFatalCleanup();
        std::_Exit(hooks ? hooks->ExitNowStatus(signal) : process_signals::ExitStatus(signal));
    }
}

StationSettings StationSettingsFrom(const UpdateSettings& settings, unsigned jobs, const std::string& name,
                                    PortLabels labels, std::string bundleLine)
{
    StationSettings station;
    for (const std::int32_t id : settings.usbProductIds)
        if (id != 0)
            station.productIds.push_back(id);
    station.jobs = jobs;
    station.host = name.empty() ? HostName() : name;
    station.labels = std::move(labels);
    station.applicationFile = settings.m_ApplicationFile;
    station.bundleLine = std::move(bundleLine);
    return station;
}

int RunStation(Station& station, LiveWorld& world, TerminalSink& sink, int signalFd, ArrivalMonitor& monitor,
               StationLoopHooks* hooks)
{
    std::vector<UsbDeviceInfo> present;
    // If listing fails, the station is never begun.
    if (!PlatformListUsbDevices(present)) {
        std::fprintf(stderr, "pvreader: cannot list the USB devices\n");
        return kExitFailed;
    }
    // Sorted with PortBefore so Begin takes the attached readers in port order.
    std::sort(present.begin(), present.end(),
              [](const UsbDeviceInfo& a, const UsbDeviceInfo& b) { return PortBefore(a.port, b.port); });
    station.Begin(present);
    if (hooks)
        hooks->Begun();

    Mailbox& mailbox = world.mailbox();
    while (station.Running()) {
        // The order is fixed: 0 signals, 1 arrivals, 2 mailbox, then the hooks' descriptors from
        // 3; the indexes below rely on it. The array is rebuilt each pass because the hooks' set
        // may change.
        std::vector<pollfd> fds = {{signalFd, POLLIN, 0}, {monitor.fd(), POLLIN, 0}, {mailbox.fd(), POLLIN, 0}};
        const std::vector<pollfd> extra = hooks ? hooks->Fds() : std::vector<pollfd>{};
        fds.insert(fds.end(), extra.begin(), extra.end());
        // The board's rate changes with time alone: redrawn every second.
        int timeout = station.WakeIn();
        if (sink.board())
            timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);
        if (const int more = hooks ? hooks->WakeIn() : -1; more >= 0)
            timeout = timeout < 0 ? more : std::min(timeout, more);
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            std::fprintf(stderr, "pvreader: poll: %s\n", std::strerror(errno));
            break;
        }
        // The turns' news first: a stop at once records what they told.
        if (fds[2].revents & POLLIN)
            for (Message& m : mailbox.Take())
                world.Deliver(station, std::move(m));
        if (fds[0].revents & POLLIN) {
            unsigned char signals[16];
            // Up to 16 signal numbers per read, one byte each; a failed read returns -1, which
            // skips the loop.
            const ssize_t count = read(signalFd, signals, sizeof signals);
            for (ssize_t i = 0; i < count; ++i)
                StopStation(station, world, sink, signals[i], hooks);
        }
        if (fds[1].revents & POLLIN) {
            for (const UsbEvent& event : monitor.Receive()) {
                if (event.added)
                    station.Arrived(event);
                else
                    station.Left(event);
            }
        }
        if (hooks)
            hooks->Polled(std::vector<pollfd>(fds.begin() + 3, fds.end()));
        // Tick and an unforced redraw run on every pass, including timeouts.
        station.Tick();
        sink.Changed(false);
    }
    station.Finish();
    sink.Totals(station.Totals());
    return station.AnyShortOfUpdate() ? kExitFailed : kExitOk;
}
