#include "station_command.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "bundle_command.h"
#include "command_support.h"
#include "engine/process_signals.h"
#include "line/board.h"
#include "line/record.h"
#include "line/station.h"
#include "line/station_world.h"
#include "port_path.h"
#include "rdr/usb/arrivals.h"
#include "rdr/usb/discovery.h"

namespace {

// "2026-12-17 01:50:03": the stamp of a plain event line.
std::string Now()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Where the station's words go: on a terminal the board, drawn in place;
// otherwise one stamped line per event. Records go to the report and the
// journal.
class TerminalSink final : public StationSink {
public:
    TerminalSink(const StationOptions& options, ReportFile* report)
        : options_(options), report_(report), board_(isatty(STDOUT_FILENO) == 1)
    {
    }
    void Watch(const Station& station) { station_ = &station; }
    bool board() const { return board_; }

    void Event(const std::string& where, const std::string& text) override
    {
        if (board_)
            return;
        std::printf("%s %s: %s\n", Now().c_str(), where.c_str(), text.c_str());
        std::fflush(stdout);
    }
    void Notice(const std::string& text) override
    {
        if (board_) {
            Changed(true);
            return;
        }
        std::printf("%s station: %s\n", Now().c_str(), text.c_str());
        std::fflush(stdout);
    }
    bool Keep(const ReaderRecord& record) override
    {
        // The report line is written before the entry is queued for the
        // journal; what the journal does not take is counted, and told once.
        const RecordWritten written = WriteRecord(record, "pvreader", report_);
        NoteJournal();
        if (!written.reportError.empty())
            std::fprintf(stderr, "pvreader: cannot write the record of %s to %s: %s\n", record.port.c_str(),
                         options_.reportPath.c_str(), written.reportError.c_str());
        return written.reportError.empty();
    }
    void Changed(bool force) override
    {
        NoteJournal();
        if (!board_ || station_ == nullptr)
            return;
        const auto now = std::chrono::steady_clock::now();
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
    // The totals at the end: on a terminal the board's last drawing ends
    // with them.
    // The totals at the end, with the journal entries that did not get
    // through in the time the end allows them.
    void Totals(BoardTotals totals)
    {
        journalUndelivered_ = FinishRecordJournal(kJournalEndLimit);
        totals.journalUndelivered = journalUndelivered_;
        Changed(true);
        if (board_)
            return;
        std::printf("%s station: %s\n", Now().c_str(), TotalsLine(totals).c_str());
        std::fflush(stdout);
    }
    // Before a stop at once: the journal's last entries, and the count of
    // those that did not get through.
    void StoppingAtOnce()
    {
        journalUndelivered_ = FinishRecordJournal(kJournalEndLimit);
        if (journalUndelivered_ > 0 && !board_)
            std::printf("%s station: %s\n", Now().c_str(), JournalUndeliveredText(journalUndelivered_).c_str());
        std::fflush(stdout);
    }

    // How long the end of a run waits for the journal to take its last entries.
    static constexpr std::chrono::milliseconds kJournalEndLimit{1000};

private:
    // The first time the journal is found not taking entries, one line says
    // so (on the board, a line above it that keeps the count).
    void NoteJournal()
    {
        const std::uint64_t undelivered = RecordJournal().Undelivered();
        if (undelivered == journalUndelivered_)
            return;
        const bool first = journalUndelivered_ == 0;
        journalUndelivered_ = undelivered;
        if (first && !board_) {
            std::printf("%s station: %s\n", Now().c_str(), JournalUndeliveredText(undelivered).c_str());
            std::fflush(stdout);
        }
    }

    const StationOptions& options_;
    ReportFile* report_;
    const bool board_;
    const Station* station_ = nullptr;
    BoardPainter painter_;
    std::chrono::steady_clock::time_point lastDraw_{};
    std::uint64_t journalUndelivered_ = 0;
};

// The poll loop: stop signals, udev's arrivals and departures, and the
// turns' messages, until the station has stopped.
int RunStation(Station& station, LiveWorld& world, TerminalSink& sink, int signalFd, ArrivalMonitor& monitor)
{
    std::vector<UsbDeviceInfo> present;
    if (!PlatformListUsbDevices(present)) {
        std::fprintf(stderr, "pvreader: cannot list the USB devices\n");
        return kExitFailed;
    }
    std::sort(present.begin(), present.end(),
              [](const UsbDeviceInfo& a, const UsbDeviceInfo& b) { return PortBefore(a.port, b.port); });
    station.Begin(present);

    Mailbox& mailbox = world.mailbox();
    while (station.Running()) {
        pollfd fds[3] = {{signalFd, POLLIN, 0}, {monitor.fd(), POLLIN, 0}, {mailbox.fd(), POLLIN, 0}};
        // The board's rate changes with time alone: redrawn every second.
        int timeout = station.WakeIn();
        if (sink.board())
            timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);
        if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
            std::fprintf(stderr, "pvreader: poll: %s\n", std::strerror(errno));
            break;
        }
        // The turns' news first: a stop at once records what they told.
        if (fds[2].revents & POLLIN)
            for (Message& m : mailbox.Take())
                world.Deliver(station, std::move(m));
        if (fds[0].revents & POLLIN) {
            unsigned char signals[16];
            const ssize_t count = read(signalFd, signals, sizeof signals);
            for (ssize_t i = 0; i < count; ++i) {
                for (Message& m : mailbox.Take())
                    world.Deliver(station, std::move(m));
                if (station.Signal(signals[i]) == Station::StopAction::ExitNow) {
                    sink.StoppingAtOnce();
                    process_signals::RunFatalCleanup();
                    std::_Exit(process_signals::ExitStatus(signals[i]));
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            for (const UsbEvent& event : monitor.Receive()) {
                if (event.added)
                    station.Arrived(event);
                else
                    station.Left(event);
            }
        }
        station.Tick();
        sink.Changed(false);
    }
    station.Finish();
    sink.Totals(station.Totals());
    return station.AnyShortOfUpdate() ? kExitFailed : kExitOk;
}

}  // namespace

int StationCommand(const StationOptions& opt)
{
    // The stop signals come to the station's thread through the notify
    // descriptor: the station decides what each one does.
    if (!process_signals::Install(process_signals::StopSignals::Notify)) {
        std::fprintf(stderr, "pvreader: cannot catch the stop signals: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    const int signalFd = process_signals::NotifyFd();

    // A bundle is verified whole before any reader is looked at.
    BundleInUse bundle;
    if (!bundle.Start(opt.bundle))
        return kExitFailed;
    UpdateSettings settings;
    if (!CheckSettingsAndFiles(settings))
        return kExitFailed;
    StationSettings station;
    for (const std::int32_t id : settings.usbProductIds)
        if (id != 0)
            station.productIds.push_back(id);
    station.jobs = opt.jobs;
    station.host = opt.stationName.empty() ? HostName() : opt.stationName;
    station.labels = opt.labels;
    station.applicationFile = settings.m_ApplicationFile;
    station.bundleLine = bundle.Description();

    ReportFile report;
    if (!opt.reportPath.empty() && !OpenReport(bundle.Outside(opt.reportPath), report))
        return kExitFailed;
    ArrivalMonitor monitor;
    if (const std::string error = monitor.Start(); !error.empty()) {
        std::fprintf(stderr, "pvreader: %s\n", error.c_str());
        return kExitFailed;
    }
    LiveWorld world({opt.verify, {opt.force, bundle.allowOlder(), opt.overrideMismatch}, bundle.startDirectory(),
                     bundle.rules()});
    TerminalSink sink(opt, report.IsOpen() ? &report : nullptr);
    Station machine(std::move(station), world, sink);
    sink.Watch(machine);
    return RunStation(machine, world, sink, signalFd, monitor);
}
