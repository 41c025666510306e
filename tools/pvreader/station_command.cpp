#include "station_command.h"

#include <poll.h>
#include <sys/eventfd.h>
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
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "rdr/usb/arrivals.h"
#include "board.h"
#include "bundle_command.h"
#include "command_support.h"
#include "engine/interruption.h"
#include "engine/process_signals.h"
#include "engine/reader_lock.h"
#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/update_engine.h"
#include "line/labels.h"
#include "port_path.h"
#include "records/printable.h"
#include "rdr/usb/discovery.h"
#include "rdr/usb/udev_devices.h"
#include "rdr/usb/usb_port.h"
#include "line/advice.h"
#include "records/journal.h"
#include "records/report_file.h"
#include "line/turn.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the record of a turn whose reader left during a restart waits for
// the reader to turn up on another port, where its next turn continues it.
constexpr auto kFollowWait = std::chrono::seconds(10);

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
    enum class Kind { Serial, Phase, Percent, SoFar, Finished } kind;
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

enum class SlotState {
    Waiting, Queued, Identifying, Updating, Restarting, Verifying, Done, Failed, Current, Refused, NotUpdated,
    Held  // another program holds the reader's lock; it is taken as a new arrival once the lock goes
};

struct Slot {
    std::string label;
    std::string serial;  // as shown: printable
    // The record of the turn in progress as it stands.
    ReaderRecord soFar;
    SlotState state = SlotState::Waiting;
    int percent = 0;
    std::string reason;
    std::string advice;  // what to do next with the reader of a failed turn
    std::uint16_t productId = 0;
    int devnum = 0;  // the attachment this slot's state is about; 0: unknown
    std::thread worker;
    // Set when the turn's reader has turned up on another port: the turn
    // stops waiting for it here.
    std::unique_ptr<std::atomic<bool>> abandon;
    std::optional<UsbPort> followedTo;        // this turn's reader went on there
    std::optional<ReaderRecord> predecessor;  // the turn this one continues, from the reader's earlier port
    bool Busy() const
    {
        return state == SlotState::Identifying || state == SlotState::Updating || state == SlotState::Restarting ||
               state == SlotState::Verifying;
    }
};

std::string StateText(const Slot& s)
{
    switch (s.state) {
    case SlotState::Waiting: return "waiting";
    case SlotState::Queued: return "queued";
    case SlotState::Identifying: return "identifying";
    case SlotState::Updating: return "updating " + std::to_string(s.percent) + "%";
    case SlotState::Restarting: return "restarting";
    case SlotState::Verifying: return "verifying";
    case SlotState::Done: return "done - pull";
    case SlotState::Failed: return "failed - " + s.reason;
    case SlotState::Current: return "already current";
    case SlotState::Refused: return "refused - " + s.reason;
    case SlotState::NotUpdated: return "not updated - " + s.reason;
    case SlotState::Held: return "busy: updated by " + s.reason;
    }
    return "";
}

// The state as the board shows it: a reader left without a turn at a stop
// says so in a word; its record and event line carry the whole reason.
std::string BoardStateText(const Slot& s)
{
    return s.state == SlotState::NotUpdated ? "not updated (stopped)" : StateText(s);
}

// The turns of one port that tried an update, newest last, kept to judge
// whether the port keeps failing.
struct PortHistory {
    static constexpr std::size_t kWindow = 5;  // the turns looked at
    static constexpr int kMarkAt = 3;          // failures among them that mark the port
    std::deque<std::string> turns;             // "" for an update, else the failure's step and kind

    void Add(const ReaderRecord& record)
    {
        if (record.result == RecordResult::Ok)
            turns.push_back("");
        else if (record.result == RecordResult::Failed)
            turns.push_back(record.failure ? record.failure->step + " " + record.failure->kind : "unknown");
        else
            return;
        if (turns.size() > kWindow)
            turns.pop_front();
    }
    // "keeps failing: 3 of its last 5 turns failed (copy flash-status, return not-found)"; empty: healthy.
    std::string Mark() const
    {
        std::vector<std::string> reasons;
        int failures = 0;
        for (const std::string& t : turns) {
            if (t.empty())
                continue;
            ++failures;
            if (std::find(reasons.begin(), reasons.end(), t) == reasons.end())
                reasons.push_back(t);
        }
        if (failures < kMarkAt)
            return "";
        std::string text = "port keeps failing: " + std::to_string(failures) + " of its last " +
                           std::to_string(turns.size()) + " turns failed (";
        for (std::size_t i = 0; i < reasons.size(); ++i)
            text += (i ? ", " : "") + reasons[i];
        return text + ")";
    }
};

// Which of a reader's results the totals keep: the best.
int Rank(RecordResult result)
{
    switch (result) {
    case RecordResult::Ok: return 4;
    case RecordResult::AlreadyCurrent: return 3;
    case RecordResult::NotUpdated: return 2;
    case RecordResult::Refused: return 1;
    case RecordResult::Failed: return 0;
    }
    return 0;
}

class Station {
public:
    Station(const StationOptions& options, std::vector<std::int32_t> productIds, ReportFile* report,
            const BundleInUse& bundle, std::string applicationFile)
        : options_(options), applicationFile_(std::move(applicationFile)), bundleLine_(bundle.Description()),
          run_{options.verify, {options.force, bundle.allowOlder(), options.overrideMismatch}, bundle.startDirectory(),
               bundle.rules()},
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
    void Record(const UsbPort& port, ReaderRecord record);
    bool HeldElsewhere(const UsbPort& port, const ReaderRecord& record);
    void Hold(const UsbPort& port, const std::string& holder);
    void CheckHeld();
    bool AnyHeld() const;
    void ArrivalOnPort(const UsbPort& port, int gone = 0);
    void Follow(const UsbPort& port);
    bool Followed(const UsbPort& port, ReaderRecord& record, int began);
    void Park(const UsbPort& port, ReaderRecord record);
    bool AnyUnidentified() const;
    void WriteParked(bool all);
    int ParkedWait() const;
    void OnSignal(int signal);
    void RecordCutShort(int signal);
    static void TakePredecessor(Slot& slot, ReaderRecord& record);
    int InProgress() const;
    std::string Where(const UsbPort& port) const;
    void Event(const UsbPort& port, const std::string& text);
    void Line(const std::string& where, const std::string& text);
    void Notice(const std::string& text);
    void Draw(bool force);
    BoardTotals Totals() const;

    const StationOptions& options_;
    const std::string applicationFile_;  // as the records name the application image
    const std::string bundleLine_;       // the bundle in use; empty: none
    const TurnSettings run_;
    std::vector<std::int32_t> productIds_;
    ReportFile* report_;
    const bool board_;
    const std::string host_;
    const Clock::time_point started_;
    std::map<UsbPort, Slot> slots_;  // in port order
    std::deque<UsbPort> queue_;      // arrived, waiting for a free job
    // The record of a turn whose reader did not come back on its port, held
    // back for a while, and while turns that may find it elsewhere have not
    // read their serial.
    struct Parked {
        UsbPort port;
        ReaderRecord record;
        Clock::time_point until;
    };
    std::vector<Parked> parked_;
    Mailbox mailbox_;
    int signals_ = 0;
    bool reportFailed_ = false;
    // The totals count readers, not turns: each serial once, by the best
    // result of its turns (an updated reader plugged in again stays
    // updated). A record without a serial counts on its own.
    std::map<std::string, RecordResult> best_;
    std::map<RecordResult, int> unnamed_;
    // The first turn of each serial that tried an update: whether it updated.
    std::map<std::string, bool> firstPass_;
    std::map<UsbPort, PortHistory> history_;
    bool anyFailed_ = false;
    std::string notice_;
    BoardPainter painter_;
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

void Station::Event(const UsbPort& port, const std::string& text) { Line(Where(port), text); }

void Station::Line(const std::string& where, const std::string& text)
{
    if (board_)
        return;
    std::printf("%s %s: %s\n", Now().c_str(), where.c_str(), text.c_str());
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
    std::map<RecordResult, int> count = unnamed_;
    for (const auto& [serial, result] : best_)
        ++count[result];
    BoardTotals t;
    t.updated = count[RecordResult::Ok];
    t.failed = count[RecordResult::Failed];
    t.refused = count[RecordResult::Refused];
    t.current = count[RecordResult::AlreadyCurrent];
    t.inProgress = InProgress();
    t.notUpdated = count[RecordResult::NotUpdated];
    t.minutes = std::chrono::duration<double>(Clock::now() - started_).count() / 60;
    for (const auto& [serial, ok] : firstPass_) {
        ++t.firstTried;
        t.firstOk += ok ? 1 : 0;
    }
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
    const auto [width, height] = StdoutTerminalSize();
    BoardView view;
    if (!bundleLine_.empty())
        view.heading.push_back(bundleLine_);
    for (const auto& [port, slot] : slots_) {
        const auto history = history_.find(port);
        // The advice belongs to the failed or refused turn the row shows.
        const bool failed = slot.state == SlotState::Failed || slot.state == SlotState::Refused;
        view.rows.push_back({port.str(), slot.label, slot.serial, BoardStateText(slot), failed ? slot.advice : "",
                             history != history_.end() ? history->second.Mark() : ""});
    }
    view.totals = Totals();
    view.notice = notice_;
    const std::string out = painter_.Frame(BoardLines(view, width - 1), width, height);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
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
    if (slot.state == SlotState::Held) {
        slot.devnum = event.devnum;  // restarting under the program that holds it
        return;
    }
    if (slot.Busy() || slot.state == SlotState::Queued)
        return;  // its own restart, or already waiting for a job
    if (slot.state != SlotState::Waiting && event.devnum != 0 && event.devnum == slot.devnum)
        return;  // the attachment whose turn has ended, announced late
    slot.devnum = event.devnum;
    slot.productId = event.productId;
    slot.serial.clear();
    slot.reason.clear();
    slot.advice.clear();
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
    if (const std::optional<std::string> holder = ReaderLock::Holder(event.port.str())) {
        Hold(event.port, *holder);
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
    if (slot.state == SlotState::Held) {
        slot.devnum = 0;  // restarting under the program that holds it, or pulled: the lock decides
        return;
    }
    if (event.devnum != 0 && slot.devnum != 0 && event.devnum != slot.devnum)
        return;  // an earlier attachment, announced late
    if (slot.state == SlotState::Queued)
        queue_.erase(std::find(queue_.begin(), queue_.end(), event.port));
    if (slot.state != SlotState::Waiting)
        Event(event.port, "pulled");
    slot.state = SlotState::Waiting;
    slot.serial.clear();
    slot.reason.clear();
    slot.advice.clear();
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
    slot.soFar = ReaderRecord();
    slot.soFar.start = std::chrono::system_clock::now();
    slot.abandon = std::make_unique<std::atomic<bool>>(false);
    slot.followedTo.reset();
    Event(port, "started");
    slot.worker = std::thread([this, port, abandon = slot.abandon.get()] {
        TurnProgress progress;
        progress.abandon = abandon;
        progress.serial = [&](const std::string& serial) {
            mailbox_.Post({Message::Kind::Serial, port, serial, {}, 0, {}});
        };
        progress.phase = [&](TurnProgress::Phase phase) {
            mailbox_.Post({Message::Kind::Phase, port, {}, phase, 0, {}});
        };
        progress.percent = [&](int percent) {
            mailbox_.Post({Message::Kind::Percent, port, {}, {}, percent, {}});
        };
        progress.soFar = [&](const ReaderRecord& soFar) {
            mailbox_.Post({Message::Kind::SoFar, port, {}, {}, 0, soFar});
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
        Follow(m.port);
        break;
    case Message::Kind::Phase:
        if (m.phase == TurnProgress::Phase::Updating) {
            slot.state = SlotState::Updating;
            Event(m.port, "updating");
        } else if (m.phase == TurnProgress::Phase::Restarting) {
            slot.state = SlotState::Restarting;
            Event(m.port, "restarting");
        } else if (m.phase == TurnProgress::Phase::Verifying) {
            slot.state = SlotState::Verifying;
            Event(m.port, "verifying");
        }
        break;
    case Message::Kind::Percent:
        slot.percent = m.percent;
        break;
    case Message::Kind::SoFar:
        slot.soFar = std::move(m.record);
        break;
    case Message::Kind::Finished:
        if (slot.worker.joinable())
            slot.worker.join();
        Finish(m.port, std::move(m.record));
        StartNext();
        break;
    }
}

// A turn whose reader did not come back on its port from a restart: it may
// have turned up on another port, or another reader may have taken its place.
bool LostInRestart(const ReaderRecord& record)
{
    if (record.result != RecordResult::Failed || !record.failure)
        return false;
    const RecordFailure& f = *record.failure;
    return (f.step == "restart" || f.step == "return") &&
           (f.kind == "not-found" || f.kind == "other-reader" || f.kind == "disconnected" || f.kind == "not-opened");
}

// A turn that continued the one on the reader's earlier port: one arrival,
// one record, from the first identification on.
void Station::TakePredecessor(Slot& slot, ReaderRecord& record)
{
    if (!slot.predecessor)
        return;
    const ReaderRecord& first = *slot.predecessor;
    record.start = first.start;
    record.firmwareBefore = first.firmwareBefore;
    record.bootloaderBefore = first.bootloaderBefore;
    if (record.result == RecordResult::AlreadyCurrent && !first.images.empty()) {
        // It came back running what the first turn wrote.
        record.result = RecordResult::Ok;
        record.images = first.images;
    }
    slot.predecessor.reset();
}

void Station::Finish(const UsbPort& port, ReaderRecord record)
{
    Slot& slot = slots_[port];
    record.productId = slot.productId;
    const int began = slot.devnum;  // the attachment the turn began with
    slot.state = SlotState::Waiting;  // its turn, or its wait for one, is over
    if (HeldElsewhere(port, record) || Followed(port, record, began))
        return;
    TakePredecessor(slot, record);
    if (!LostInRestart(record)) {
        Record(port, std::move(record));
        return;
    }
    // Whatever is on the port now came during the turn and gets a turn of
    // its own; its serial may yet show that it is this turn's reader, back
    // late, as may the serial of a turn on another port.
    ArrivalOnPort(port, began);
    Park(port, std::move(record));
}

void Station::Record(const UsbPort& port, ReaderRecord record)
{
    Slot& slot = slots_[port];
    // A parked record is written while the port may show another reader.
    const bool owns = slot.state == SlotState::Waiting;
    record.host = host_;
    record.label = slot.label;
    Slot shown;
    shown.label = slot.label;
    shown.serial = record.serial.empty() ? (owns ? slot.serial : "") : Printable(record.serial);
    if (record.serial.empty())
        ++unnamed_[record.result];
    else if (const auto [it, first] = best_.emplace(record.serial, record.result);
             !first && Rank(record.result) > Rank(it->second))
        it->second = record.result;
    if (!record.serial.empty() && (record.result == RecordResult::Ok || record.result == RecordResult::Failed))
        firstPass_.emplace(record.serial, record.result == RecordResult::Ok);
    history_[port].Add(record);
    shown.advice = NextStepAdvice(record, applicationFile_);
    std::string mark;
    switch (record.result) {
    case RecordResult::Ok:
        shown.state = SlotState::Done;
        break;
    case RecordResult::AlreadyCurrent:
        shown.state = SlotState::Current;
        break;
    case RecordResult::Failed:
    case RecordResult::Refused:
        shown.state = record.result == RecordResult::Failed ? SlotState::Failed : SlotState::Refused;
        shown.reason = record.failure ? Printable(record.failure->detail) : "unknown";
        anyFailed_ = true;
        mark = history_[port].Mark();
        break;
    case RecordResult::NotUpdated:
        shown.state = SlotState::NotUpdated;
        shown.reason = record.failure ? record.failure->detail : "not updated";
        anyFailed_ = true;
        break;
    }
    // A failed or refused reader's line ends with what to do next.
    std::string text = StateText(shown);
    if (shown.state == SlotState::Failed || shown.state == SlotState::Refused)
        text += " (next: " + shown.advice + ")";
    if (owns) {
        slot.serial = shown.serial;
        slot.state = shown.state;
        slot.reason = shown.reason;
        slot.advice = shown.advice;
        Event(port, text);
        if (!mark.empty())
            Event(port, mark);
        // The attachment on the port now is the one this turn ended with; its
        // late "add" must not start another turn.
        const auto device = DeviceOnPort(port);
        slot.devnum = device ? device->devnum : 0;
    } else {
        std::string where = port.str();
        if (!shown.label.empty())
            where += " (" + shown.label + ")";
        if (!shown.serial.empty())
            where += " " + shown.serial;
        Line(where, text);
        if (!mark.empty())
            Line(port.str(), mark);
    }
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

// A turn that found the reader's lock held by another program: one event,
// no record; the reader is taken as a new arrival once the lock goes.
bool Station::HeldElsewhere(const UsbPort& port, const ReaderRecord& record)
{
    if (record.result != RecordResult::Refused || !record.failure || record.failure->kind != "in-use")
        return false;
    if (const std::optional<std::string> holder = ReaderLock::Holder(port.str()))
        Hold(port, *holder);
    else
        ArrivalOnPort(port);  // let go already
    return true;
}

void Station::Hold(const UsbPort& port, const std::string& holder)
{
    Slot& slot = slots_[port];
    slot.state = SlotState::Held;
    slot.serial.clear();
    slot.reason = holder.empty() ? "another program" : holder;
    Event(port, StateText(slot));
}

bool Station::AnyHeld() const
{
    return std::any_of(slots_.begin(), slots_.end(),
                       [](const auto& entry) { return entry.second.state == SlotState::Held; });
}

void Station::CheckHeld()
{
    for (auto& [port, slot] : slots_) {
        if (slot.state != SlotState::Held || ReaderLock::Holder(port.str()))
            continue;
        slot.reason.clear();
        ArrivalOnPort(port);
    }
}

// The reader on port now, if any, as a new arrival; not the attachment
// numbered gone, which a turn left and the device list may show a little
// longer (its reader is off the bus or elsewhere).
void Station::ArrivalOnPort(const UsbPort& port, int gone)
{
    Slot& slot = slots_[port];
    if (slot.Busy() || slot.state == SlotState::Queued)
        return;
    slot.state = SlotState::Waiting;
    slot.devnum = gone;
    const std::optional<UsbDeviceInfo> device = DeviceOnPort(port);
    if (device && (gone == 0 || device->devnum != gone))
        Arrived({true, port, device->vendorId, device->productId, device->devnum});
}

// The turn on port has read its reader's serial: the reader may be one whose
// turn on another port lost it in a restart. That turn stops waiting, and
// this one continues it.
void Station::Follow(const UsbPort& port)
{
    Slot& slot = slots_[port];
    if (slot.serial.empty())
        return;
    for (auto p = parked_.begin(); p != parked_.end(); ++p) {
        if (Printable(p->record.serial) != slot.serial)
            continue;
        if (p->port != port)
            Line(p->port.str() + " " + slot.serial, "followed to " + port.str());
        slot.predecessor = std::move(p->record);
        parked_.erase(p);
        return;
    }
    for (auto& [other, earlier] : slots_) {
        if (other == port || earlier.state != SlotState::Updating || earlier.serial != slot.serial ||
            earlier.followedTo)
            continue;
        earlier.followedTo = port;
        if (earlier.abandon)
            *earlier.abandon = true;
        Event(other, "followed to " + port.str());
        return;
    }
}

// The record of a turn that followed its reader elsewhere goes to the turn
// that continues it; the port is free for whatever is on it now.
bool Station::Followed(const UsbPort& port, ReaderRecord& record, int began)
{
    Slot& slot = slots_[port];
    if (!slot.followedTo)
        return false;
    const UsbPort next = *std::exchange(slot.followedTo, std::nullopt);
    if (!LostInRestart(record))
        return false;  // it ended here after all
    Slot& continuing = slots_[next];
    if (continuing.Busy())
        continuing.predecessor = std::move(record);
    slot.serial.clear();
    slot.reason.clear();
    ArrivalOnPort(port, began);
    return true;
}

// Holds the record back: the reader may turn up on another port (or on its
// own, late) within the wait for a restart.
void Station::Park(const UsbPort& port, ReaderRecord record)
{
    parked_.push_back({port, std::move(record), Clock::now() + kFollowWait});
}

bool Station::AnyUnidentified() const
{
    return std::any_of(slots_.begin(), slots_.end(), [](const auto& entry) {
        return entry.second.state == SlotState::Identifying && entry.second.serial.empty();
    });
}

// Writes the parked records whose wait is over (all of them when all is
// set, or once the station is stopping), unless a turn that may be their
// reader has not read its serial yet.
void Station::WriteParked(bool all)
{
    if (parked_.empty() || (!all && AnyUnidentified()))
        return;
    const auto now = Clock::now();
    std::vector<Parked> ready;
    for (auto p = parked_.begin(); p != parked_.end();) {
        if (all || signals_ > 0 || now >= p->until) {
            ready.push_back(std::move(*p));
            p = parked_.erase(p);
        } else {
            ++p;
        }
    }
    for (Parked& p : ready)
        Record(p.port, std::move(p.record));
}

// Milliseconds until the first parked record's wait is over; -1: none, or
// a turn's serial is awaited first (its message wakes the station).
int Station::ParkedWait() const
{
    if (parked_.empty() || AnyUnidentified())
        return -1;
    Clock::time_point first = parked_.front().until;
    for (const Parked& p : parked_)
        first = std::min(first, p.until);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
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
        // Recorded first, so that the board's last drawing shows them.
        RecordCutShort(signal);
        Notice("stopped at once with updates in progress: " + names);
        std::fflush(stdout);
        process_signals::RunFatalCleanup();
        std::_Exit(process_signals::ExitStatus(signal));
    }
}

// The station stops at once: every reader still gets its record. Turns that
// ended before the signal was read, and parked records, are written as
// they stand; a reader whose turn is still running is written from its
// record so far (identity, images written whole): not updated while it was
// being identified, else failed, cut short where its turn was, as the
// reader may be left without firmware.
void Station::RecordCutShort(int signal)
{
    for (Message& m : mailbox_.Take())
        Handle(std::move(m));
    WriteParked(true);
    for (auto& [port, slot] : slots_) {
        if (!slot.Busy())
            continue;
        ReaderRecord record = std::move(slot.soFar);
        record.port = port.str();
        record.end = std::chrono::system_clock::now();
        const std::string stopped = std::string("the station was stopped at once (") +
                                    interruption::SignalName(signal) + ") while the reader ";
        if (slot.state == SlotState::Identifying) {
            // Nothing is written before the identification ends.
            record.result = RecordResult::NotUpdated;
            record.failure = RecordFailure{"identify", "stopped", stopped + "was being identified; nothing written"};
        } else {
            const char* const step = slot.state == SlotState::Updating     ? "update"
                                     : slot.state == SlotState::Restarting ? "final-reboot"
                                                                           : "verify";
            const std::string where =
                slot.state == SlotState::Updating
                    ? "was being written (" + std::to_string(slot.percent) + "% of the bytes)"
                : slot.state == SlotState::Restarting ? "restarted into its new firmware"
                                                      : "had its firmware read back";
            record.result = RecordResult::Failed;
            record.failure =
                RecordFailure{step, "interrupted", stopped + where + "; it may be left without firmware"};
        }
        record.productId = slot.productId;
        if (slot.predecessor && record.images.empty()) {
            // The turn went on from the reader's earlier port, where its
            // images were written.
            if (record.serial.empty())
                record.serial = slot.predecessor->serial;
            record.images = slot.predecessor->images;
        }
        TakePredecessor(slot, record);
        slot.state = SlotState::Waiting;  // the record is the station's last word on this reader
        Record(port, std::move(record));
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
    if (!board_ && !bundleLine_.empty())
        Notice(bundleLine_);  // the board shows it in its heading
    if (!board_)
        Notice("waiting for readers");  // the board shows it by itself
    for (const UsbDeviceInfo& device : present)
        if (const std::optional<UsbPort> port = UsbPort::Parse(device.port))
            Arrived({true, *port, device.vendorId, device.productId, device.devnum});
    Draw(true);

    while (signals_ == 0 || InProgress() > 0) {
        pollfd fds[3] = {{signalFd, POLLIN, 0}, {monitor.fd(), POLLIN, 0}, {mailbox_.fd(), POLLIN, 0}};
        // The board's rate changes with time alone: redrawn every second.
        // A reader held by another program is looked at again five times a
        // second: the lock's release sends no event.
        const bool held = AnyHeld();
        int timeout = held ? 200 : board_ ? 1000 : -1;
        if (const int parked = ParkedWait(); parked >= 0)
            timeout = timeout < 0 ? parked : std::min(timeout, parked);
        const int ready = poll(fds, 3, timeout);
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
        if (held && signals_ == 0)
            CheckHeld();
        WriteParked(false);
        Draw(false);
    }
    WriteParked(true);
    // The totals: on a terminal the board's last drawing ends with them.
    notice_.clear();
    Draw(true);
    if (!board_) {
        std::printf("%s station: %s\n", Now().c_str(), TotalsLine(Totals()).c_str());
        std::fflush(stdout);
    }
    return anyFailed_ || reportFailed_ ? kExitFailed : kExitOk;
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
    Station station(opt, productIds, report.IsOpen() ? &report : nullptr, bundle, settings.m_ApplicationFile);
    return station.Run(signalFd, monitor);
}
