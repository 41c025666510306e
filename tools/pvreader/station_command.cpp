#include "station_command.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "arrivals.h"
#include "board.h"
#include "bundle_command.h"
#include "command_support.h"
#include "engine/interruption.h"
#include "engine/process_signals.h"
#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/update_engine.h"
#include "labels.h"
#include "port_path.h"
#include "printable.h"
#include "rdr/usb/discovery.h"
#include "rdr/usb/udev_devices.h"
#include "rdr/usb/usb_port.h"
#include "reader_advice.h"
#include "records/journal.h"
#include "report.h"
#include "reader_turn.h"

namespace {

using Clock = std::chrono::steady_clock;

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

// What a reader's turn tells the station's thread.
struct Message {
    enum class Kind { Serial, Phase, Percent, Finished } kind;
    UsbPort port;
    std::string serial;
    TurnProgress::Phase phase = TurnProgress::Phase::Identifying;
    int percent = 0;
    ReaderRecord record;
};

// Messages from the readers' threads to the station's, which an eventfd wakes.
class Mailbox {
public:
    Mailbox() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Mailbox()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;
    int fd() const { return fd_; }
    void Post(Message message)
    {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
        }
        const std::uint64_t one = 1;
        // Fails only when the counter is full, and then it is readable anyway.
        (void)!write(fd_, &one, sizeof one);
    }
    std::deque<Message> Take()
    {
        std::uint64_t count;
        (void)!read(fd_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        return std::exchange(messages_, {});
    }

private:
    int fd_;
    std::mutex mutex_;
    std::deque<Message> messages_;
};

enum class SlotState { Waiting, Queued, Identifying, Updating, Verifying, Done, Failed, Current, Refused, NotUpdated };

struct Slot {
    std::string label;
    std::string serial;
    SlotState state = SlotState::Waiting;
    int percent = 0;
    std::string reason;
    std::uint16_t productId = 0;
    int devnum = 0;  // the attachment this slot's state is about; 0: unknown
    std::thread worker;
    bool Busy() const
    {
        return state == SlotState::Identifying || state == SlotState::Updating || state == SlotState::Verifying;
    }
};

std::string StateText(const Slot& s)
{
    switch (s.state) {
    case SlotState::Waiting: return "waiting";
    case SlotState::Queued: return "queued";
    case SlotState::Identifying: return "identifying";
    case SlotState::Updating: return "updating " + std::to_string(s.percent) + "%";
    case SlotState::Verifying: return "verifying";
    case SlotState::Done: return "done - pull";
    case SlotState::Failed: return "failed - " + s.reason;
    case SlotState::Current: return "already current";
    case SlotState::Refused: return "refused - " + s.reason;
    case SlotState::NotUpdated: return "not updated - " + s.reason;
    }
    return "";
}

class Station {
public:
    Station(const StationOptions& options, std::vector<std::int32_t> productIds, ReportFile* report,
            const BundleInUse& bundle)
        : options_(options),
          run_{options.verify, options.force, options.overrideMismatch, bundle.startDirectory(), bundle.interlock()},
          productIds_(std::move(productIds)), report_(report),
          board_(isatty(STDOUT_FILENO) == 1), host_(options.stationName.empty() ? HostName() : options.stationName), started_(Clock::now())
    {
        for (const auto& [port, label] : options.labels)
            slots_[port].label = label;
    }
    ~Station()
    {
        for (auto& [port, slot] : slots_)
            if (slot.worker.joinable())
                slot.worker.join();
    }

    int Run(int signalFd, ArrivalMonitor& monitor);

private:
    bool OfSeries(std::uint16_t vendorId, std::uint16_t productId) const
    {
        return vendorId == READER_VENDOR_ID && productId != 0 &&
               std::find(productIds_.begin(), productIds_.end(), productId) != productIds_.end();
    }
    void Arrived(const UsbEvent& event);
    void Left(const UsbEvent& event);
    void StartNext();
    void Start(const UsbPort& port);
    void Handle(Message message);
    void Finish(const UsbPort& port, ReaderRecord record);
    void OnSignal(int signal);
    int InProgress() const;
    std::string Where(const UsbPort& port) const;
    void Event(const UsbPort& port, const std::string& text);
    void Notice(const std::string& text);
    void Draw(bool force);
    BoardTotals Totals() const;

    const StationOptions& options_;
    const TurnSettings run_;
    std::vector<std::int32_t> productIds_;
    ReportFile* report_;
    const bool board_;
    const std::string host_;
    const Clock::time_point started_;
    std::map<UsbPort, Slot> slots_;  // in port order
    std::deque<UsbPort> queue_;      // arrived, waiting for a free job
    Mailbox mailbox_;
    int signals_ = 0;
    bool reportFailed_ = false;
    int updated_ = 0, failed_ = 0, current_ = 0, notUpdated_ = 0;
    std::string notice_;
    std::size_t drawnLines_ = 0;
    Clock::time_point lastDraw_{};
};

int Station::InProgress() const
{
    int n = 0;
    for (const auto& [port, slot] : slots_)
        n += slot.Busy() ? 1 : 0;
    return n;
}

std::string Station::Where(const UsbPort& port) const
{
    const auto it = slots_.find(port);
    std::string where = port.str();
    if (it != slots_.end() && !it->second.label.empty())
        where += " (" + it->second.label + ")";
    if (it != slots_.end() && !it->second.serial.empty())
        where += " " + it->second.serial;
    return where;
}

void Station::Event(const UsbPort& port, const std::string& text)
{
    if (board_)
        return;
    std::printf("%s %s: %s\n", Now().c_str(), Where(port).c_str(), text.c_str());
    std::fflush(stdout);
}

void Station::Notice(const std::string& text)
{
    if (board_) {
        notice_ = text;
        Draw(true);
        return;
    }
    std::printf("%s station: %s\n", Now().c_str(), text.c_str());
    std::fflush(stdout);
}

BoardTotals Station::Totals() const
{
    BoardTotals t;
    t.updated = updated_;
    t.failed = failed_;
    t.current = current_;
    t.inProgress = InProgress();
    t.notUpdated = notUpdated_;
    const double hours = std::chrono::duration<double>(Clock::now() - started_).count() / 3600;
    t.perHour = hours > 0 ? (updated_ + failed_ + current_) / hours : 0;
    return t;
}

void Station::Draw(bool force)
{
    if (!board_)
        return;
    const auto now = Clock::now();
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100))
        return;
    lastDraw_ = now;
    winsize size{};
    const int width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    std::vector<BoardRow> rows;
    for (const auto& [port, slot] : slots_)
        rows.push_back({port.str(), slot.label, slot.serial, StateText(slot)});
    std::vector<std::string> lines = BoardLines(rows, Totals(), width - 1);
    if (!notice_.empty())
        lines.push_back(notice_.substr(0, static_cast<std::size_t>(std::max(width - 1, 20))));
    // Back to the board's first line, then every line afresh and whatever
    // the last drawing left below cleared.
    std::string out;
    if (drawnLines_ > 0)
        out += "\r\x1b[" + std::to_string(drawnLines_) + "A";
    for (const std::string& line : lines)
        out += "\r" + line + "\x1b[K\n";
    out += "\r\x1b[J";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    drawnLines_ = lines.size();
}

void Station::Arrived(const UsbEvent& event)
{
    if (signals_ > 0)
        return;  // stopping: no new readers
    // A reader the system has disabled cannot be opened: refused at once.
    const auto device = DeviceOnPort(event.port);
    const bool disabled = device && IsDisabledReaderFamilyDevice(*device);
    if (!disabled && !OfSeries(event.vendorId, event.productId))
        return;
    Slot& slot = slots_[event.port];
    if (slot.Busy() || slot.state == SlotState::Queued)
        return;  // its own restart, or already waiting for a job
    if (slot.state != SlotState::Waiting && event.devnum != 0 && event.devnum == slot.devnum)
        return;  // the attachment whose turn has ended, announced late
    slot.devnum = event.devnum;
    slot.productId = event.productId;
    slot.serial.clear();
    slot.reason.clear();
    slot.percent = 0;
    if (disabled) {
        ReaderRecord record;
        record.port = event.port.str();
        record.start = record.end = std::chrono::system_clock::now();
        record.result = RecordResult::Refused;
        record.failure = RecordFailure{"identify", "disabled", DisabledReaderAdvice(event.port.str())};
        Finish(event.port, std::move(record));
        return;
    }
    slot.state = SlotState::Queued;
    queue_.push_back(event.port);
    StartNext();
}

void Station::Left(const UsbEvent& event)
{
    const auto it = slots_.find(event.port);
    if (it == slots_.end())
        return;
    Slot& slot = it->second;
    if (slot.Busy())
        return;  // restarting; its turn follows it
    if (event.devnum != 0 && slot.devnum != 0 && event.devnum != slot.devnum)
        return;  // an earlier attachment, announced late
    if (slot.state == SlotState::Queued)
        queue_.erase(std::find(queue_.begin(), queue_.end(), event.port));
    if (slot.state != SlotState::Waiting)
        Event(event.port, "pulled");
    slot.state = SlotState::Waiting;
    slot.serial.clear();
    slot.reason.clear();
    slot.devnum = 0;
}

void Station::StartNext()
{
    while (!queue_.empty() && (options_.jobs == 0 || InProgress() < static_cast<int>(options_.jobs))) {
        const UsbPort port = queue_.front();
        queue_.pop_front();
        Start(port);
    }
}

void Station::Start(const UsbPort& port)
{
    Slot& slot = slots_[port];
    if (slot.worker.joinable())
        slot.worker.join();
    slot.state = SlotState::Identifying;
    Event(port, "started");
    slot.worker = std::thread([this, port] {
        TurnProgress progress;
        progress.serial = [&](const std::string& serial) {
            mailbox_.Post({Message::Kind::Serial, port, serial, {}, 0, {}});
        };
        progress.phase = [&](TurnProgress::Phase phase) {
            mailbox_.Post({Message::Kind::Phase, port, {}, phase, 0, {}});
        };
        progress.percent = [&](int percent) {
            mailbox_.Post({Message::Kind::Percent, port, {}, {}, percent, {}});
        };
        ReaderRecord record = RunReaderTurn(port.str(), run_, progress);
        mailbox_.Post({Message::Kind::Finished, port, {}, {}, 0, std::move(record)});
    });
}

void Station::Handle(Message m)
{
    Slot& slot = slots_[m.port];
    switch (m.kind) {
    case Message::Kind::Serial:
        slot.serial = Printable(m.serial);
        Event(m.port, "identified");
        break;
    case Message::Kind::Phase:
        if (m.phase == TurnProgress::Phase::Updating) {
            slot.state = SlotState::Updating;
            Event(m.port, "updating");
        } else if (m.phase == TurnProgress::Phase::Verifying) {
            slot.state = SlotState::Verifying;
            Event(m.port, "verifying");
        }
        break;
    case Message::Kind::Percent:
        slot.percent = m.percent;
        break;
    case Message::Kind::Finished:
        if (slot.worker.joinable())
            slot.worker.join();
        Finish(m.port, std::move(m.record));
        StartNext();
        break;
    }
}

void Station::Finish(const UsbPort& port, ReaderRecord record)
{
    Slot& slot = slots_[port];
    record.host = host_;
    record.label = slot.label;
    record.productId = slot.productId;
    if (!record.serial.empty())
        slot.serial = Printable(record.serial);
    switch (record.result) {
    case RecordResult::Ok:
        slot.state = SlotState::Done;
        ++updated_;
        Event(port, "done - pull");
        break;
    case RecordResult::AlreadyCurrent:
        slot.state = SlotState::Current;
        ++current_;
        Event(port, "already current");
        break;
    case RecordResult::Failed:
    case RecordResult::Refused:
        slot.state = record.result == RecordResult::Failed ? SlotState::Failed : SlotState::Refused;
        slot.reason = record.failure ? Printable(record.failure->detail) : "unknown";
        ++failed_;
        Event(port, StateText(slot));
        break;
    case RecordResult::NotUpdated:
        slot.state = SlotState::NotUpdated;
        slot.reason = record.failure ? record.failure->detail : "not updated";
        ++notUpdated_;
        Event(port, StateText(slot));
        break;
    }
    // The attachment on the port now is the one this turn ended with; its
    // late "add" must not start another turn.
    const auto device = DeviceOnPort(port);
    slot.devnum = device ? device->devnum : 0;
    if (const std::string error = SendToJournal(record, "pvreader"); !error.empty())
        std::fprintf(stderr, "pvreader: %s: %s\n", port.str().c_str(), error.c_str());
    if (report_) {
        if (const std::string error = report_->Append(record); !error.empty()) {
            reportFailed_ = true;
            std::fprintf(stderr, "pvreader: cannot write the record of %s to %s: %s\n", port.str().c_str(),
                         options_.reportPath.c_str(), error.c_str());
        }
    }
}

void Station::OnSignal(int signal)
{
    ++signals_;
    std::vector<std::string> busy;
    for (const auto& [port, slot] : slots_)
        if (slot.Busy())
            busy.push_back(Where(port));
    // Every reader still waiting for a job gets its record: it was seen, and
    // it leaves the station as it came.
    const std::deque<UsbPort> queued = std::exchange(queue_, {});
    for (const UsbPort& port : queued) {
        ReaderRecord record;
        record.port = port.str();
        record.start = record.end = std::chrono::system_clock::now();
        record.result = RecordResult::NotUpdated;
        record.failure = RecordFailure{"queued", "stopped",
                                       std::string("the station was stopped (") + interruption::SignalName(signal) +
                                           ") before its turn; nothing written"};
        Finish(port, std::move(record));
    }
    std::string names;
    for (const std::string& b : busy)
        names += (names.empty() ? "" : ", ") + b;
    if (signals_ == 1) {
        Notice(busy.empty() ? "stopping"
                            : "stopping: no new readers; waiting for the updates in progress to end (" + names + ")");
    } else if (signals_ == 2) {
        Notice("still in progress: " + names +
               "; stopping now can leave them without firmware. Signal once more (Ctrl-C) to stop anyway");
    } else {
        Notice("stopped at once with updates in progress: " + names);
        std::fflush(stdout);
        process_signals::RunFatalCleanup();
        std::_Exit(process_signals::ExitStatus(signal));
    }
}

int Station::Run(int signalFd, ArrivalMonitor& monitor)
{
    // The readers attached already, as if they had just arrived.
    std::vector<UsbDeviceInfo> present;
    if (!PlatformListUsbDevices(present)) {
        std::fprintf(stderr, "pvreader: cannot list the USB devices\n");
        return kExitFailed;
    }
    std::sort(present.begin(), present.end(),
              [](const UsbDeviceInfo& a, const UsbDeviceInfo& b) { return PortBefore(a.port, b.port); });
    if (!board_)
        Notice("waiting for readers");  // the board shows it by itself
    for (const UsbDeviceInfo& device : present)
        if (const std::optional<UsbPort> port = UsbPort::Parse(device.port))
            Arrived({true, *port, device.vendorId, device.productId, device.devnum});
    Draw(true);

    while (signals_ == 0 || InProgress() > 0) {
        pollfd fds[3] = {{signalFd, POLLIN, 0}, {monitor.fd(), POLLIN, 0}, {mailbox_.fd(), POLLIN, 0}};
        // The board's rate changes with time alone: redrawn every second.
        const int ready = poll(fds, 3, board_ ? 1000 : -1);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "pvreader: poll: %s\n", std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            unsigned char signals[16];
            const ssize_t count = read(signalFd, signals, sizeof signals);
            for (ssize_t i = 0; i < count; ++i)
                OnSignal(signals[i]);
        }
        if (fds[1].revents & POLLIN) {
            for (const UsbEvent& event : monitor.Receive()) {
                if (event.added)
                    Arrived(event);
                else
                    Left(event);
            }
        }
        if (fds[2].revents & POLLIN)
            for (Message& m : mailbox_.Take())
                Handle(std::move(m));
        Draw(false);
    }
    // The totals: on a terminal the board's last drawing ends with them.
    notice_.clear();
    Draw(true);
    if (!board_) {
        std::printf("%s station: %s\n", Now().c_str(), TotalsLine(Totals()).c_str());
        std::fflush(stdout);
    }
    return failed_ > 0 || notUpdated_ > 0 || reportFailed_ ? kExitFailed : kExitOk;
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
    std::vector<std::int32_t> productIds;
    for (const std::int32_t id : settings.usbProductIds)
        if (id != 0)
            productIds.push_back(id);

    ReportFile report;
    if (!opt.reportPath.empty() && !OpenReport(bundle.Outside(opt.reportPath), report))
        return kExitFailed;
    ArrivalMonitor monitor;
    if (const std::string error = monitor.Start(); !error.empty()) {
        std::fprintf(stderr, "pvreader: %s\n", error.c_str());
        return kExitFailed;
    }
    Station station(opt, productIds, report.IsOpen() ? &report : nullptr, bundle);
    return station.Run(signalFd, monitor);
}
