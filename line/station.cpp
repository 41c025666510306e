#include "line/station.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "engine/interruption.h"
#include "engine/outcome_text.h"
#include "line/advice.h"
#include "rdr/usb/discovery.h"
#include "records/printable.h"

namespace {

constexpr std::size_t kHistoryWindow = 5;  // the turns of a port looked at
constexpr int kMarkAt = 3;                 // failures among them that mark the port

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

}  // namespace

bool Station::Slot::Busy() const
{
    return state == SlotState::Identifying || state == SlotState::Updating || state == SlotState::Restarting ||
           state == SlotState::Verifying;
}

void Station::PortHistory::Add(const ReaderRecord& record)
{
    if (record.result == RecordResult::Ok)
        turns.push_back("");
    else if (record.result == RecordResult::Failed)
        turns.push_back(record.failure ? record.failure->step + " " + record.failure->kind : "unknown");
    else
        return;
    if (turns.size() > kHistoryWindow)
        turns.pop_front();
}

// "keeps failing: 3 of its last 5 turns failed (copy flash-status, return not-found)"; empty: healthy.
std::string Station::PortHistory::Mark() const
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

Station::Station(StationSettings settings, StationWorld& world, StationSink& sink)
    : settings_(std::move(settings)), world_(world), sink_(sink), started_(world.Now())
{
    for (const auto& [port, label] : settings_.labels)
        slots_[port].label = label;
}

bool Station::OfSeries(std::uint16_t vendorId, std::uint16_t productId) const
{
    return vendorId == READER_VENDOR_ID && productId != 0 &&
           std::find(settings_.productIds.begin(), settings_.productIds.end(), productId) !=
               settings_.productIds.end();
}

void Station::Begin(const std::vector<UsbDeviceInfo>& present)
{
    // Said once, not kept as the board's notice: the board shows the bundle
    // in its heading and the wait by itself.
    if (!settings_.bundleLine.empty())
        sink_.Notice(settings_.bundleLine);
    sink_.Notice("waiting for readers");
    for (const UsbDeviceInfo& device : present)
        if (const std::optional<UsbPort> port = UsbPort::Parse(device.port))
            Arrived({true, *port, device.vendorId, device.productId, device.devnum});
    sink_.Changed(true);
}

void Station::Event(const UsbPort& port, const std::string& text) { sink_.Event(Where(port), text); }

void Station::Notice(const std::string& text)
{
    notice_ = text;
    sink_.Notice(text);
}

Station::SlotState Station::StateOf(const UsbPort& port) const
{
    const auto it = slots_.find(port);
    return it == slots_.end() ? SlotState::Waiting : it->second.state;
}

BoardView Station::View() const
{
    BoardView view;
    if (!settings_.bundleLine.empty())
        view.heading.push_back(settings_.bundleLine);
    for (const auto& [port, slot] : slots_) {
        const auto history = history_.find(port);
        // The advice belongs to the failed or refused turn the row shows.
        const bool failed = slot.state == SlotState::Failed || slot.state == SlotState::Refused;
        // A reader left without a turn at a stop says so in a word; its
        // record and event line carry the whole reason.
        const std::string state = slot.state == SlotState::NotUpdated ? "not updated (stopped)" : StateText(slot);
        view.rows.push_back({port.str(), slot.label, slot.serial, state, failed ? slot.advice : "",
                             history != history_.end() ? history->second.Mark() : ""});
    }
    view.totals = Totals();
    view.notice = notice_;
    return view;
}

void Station::Start(const UsbPort& port)
{
    Slot& slot = slots_[port];
    slot.state = SlotState::Identifying;
    slot.soFar = ReaderRecord();
    slot.soFar.start = std::chrono::system_clock::now();
    slot.abandon = std::make_unique<std::atomic<bool>>(false);
    slot.followedTo.reset();
    Event(port, "started");
    world_.StartTurn(port, slot.abandon.get());
}

void Station::TurnSerial(const UsbPort& port, const std::string& serial)
{
    slots_[port].serial = Printable(serial);
    Event(port, "identified");
    Follow(port);
    sink_.Changed(true);
}

void Station::TurnPhase(const UsbPort& port, TurnProgress::Phase phase)
{
    Slot& slot = slots_[port];
    if (phase == TurnProgress::Phase::Updating) {
        slot.state = SlotState::Updating;
        Event(port, "updating");
    } else if (phase == TurnProgress::Phase::Restarting) {
        slot.state = SlotState::Restarting;
        Event(port, "restarting");
    } else if (phase == TurnProgress::Phase::Verifying) {
        slot.state = SlotState::Verifying;
        Event(port, "verifying");
    }
    sink_.Changed(true);
}

void Station::TurnPercent(const UsbPort& port, int percent)
{
    slots_[port].percent = percent;
    sink_.Changed(false);
}

void Station::TurnSoFar(const UsbPort& port, ReaderRecord soFar) { slots_[port].soFar = std::move(soFar); }

void Station::TurnEnded(const UsbPort& port, ReaderRecord record)
{
    Finish(port, std::move(record));
    StartNext();
    sink_.Changed(true);
}

// Every reader still waiting for a job gets its record: it was seen, and it
// leaves the station as it came.
void Station::RecordQueuedAsStopped(int signal)
{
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
}

Station::StopAction Station::Signal(int signal)
{
    ++signals_;
    std::string names;
    for (const auto& [port, slot] : slots_)
        if (slot.Busy())
            names += (names.empty() ? "" : ", ") + Where(port);
    RecordQueuedAsStopped(signal);
    StopAction action = StopAction::Finish;
    if (signals_ == 1) {
        Notice(names.empty() ? "stopping"
                             : "stopping: no new readers; waiting for the updates in progress to end (" + names + ")");
    } else if (signals_ == 2) {
        Notice("still in progress: " + names +
               "; stopping now can leave them without firmware. Signal once more (Ctrl-C) to stop anyway");
    } else {
        // Recorded first, so that the board's last drawing shows them.
        RecordCutShort(signal);
        Notice("stopped at once with updates in progress: " + names);
        action = StopAction::ExitNow;
    }
    sink_.Changed(true);
    return action;
}

void Station::Tick()
{
    if (AnyHeld() && signals_ == 0)
        CheckHeld();
    WriteParked(false);
}

// Milliseconds until the first parked record's wait is over, or until a
// held lock is looked at again (five times a second: the lock's release
// sends no event); -1: none, or a turn's serial is awaited first (its
// message wakes the station).
int Station::WakeIn() const
{
    int wait = AnyHeld() && signals_ == 0 ? 200 : -1;
    if (parked_.empty() || AnyUnidentified())
        return wait;
    StationClock::time_point first = parked_.front().until;
    for (const Parked& p : parked_)
        first = std::min(first, p.until);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - world_.Now()).count();
    const int parked = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    return wait < 0 ? parked : std::min(wait, parked);
}

void Station::Finish()
{
    WriteParked(true);
    notice_.clear();
}

// A turn whose reader did not come back on its port from a restart: it may
// have turned up on another port, or another reader may have taken its place.
bool LostInRestart(const ReaderRecord& record)
{
    if (record.result != RecordResult::Failed || !record.failure)
        return false;
    const RecordFailure& f = *record.failure;
    const bool restart = f.step == StepName(UpdateStep::Restart) || f.step == StepName(UpdateStep::Return);
    const OutcomeKind lost[] = {OutcomeKind::NotFound, OutcomeKind::OtherReader, OutcomeKind::Disconnected,
                                OutcomeKind::NotOpened};
    return restart && std::any_of(std::begin(lost), std::end(lost), [&](OutcomeKind k) { return f.kind == KindName(k); });
}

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
    t.minutes = std::chrono::duration<double>(world_.Now() - started_).count() / 60;
    for (const auto& [serial, ok] : firstPass_) {
        ++t.firstTried;
        t.firstOk += ok ? 1 : 0;
    }
    return t;
}

void Station::Arrived(const UsbEvent& event)
{
    if (signals_ > 0)
        return;  // stopping: no new readers
    // A reader the system has disabled cannot be opened: refused at once.
    const auto device = world_.DeviceOnPort(event.port);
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
    if (const std::optional<std::string> holder = world_.LockHolder(event.port)) {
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
    while (!paused_ && !queue_.empty() && (settings_.jobs == 0 || InProgress() < static_cast<int>(settings_.jobs))) {
        const UsbPort port = queue_.front();
        queue_.pop_front();
        Start(port);
    }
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
    parked_.push_back({port, std::move(record), world_.Now() + settings_.followWait});
}

void Station::Record(const UsbPort& port, ReaderRecord record)
{
    Slot& slot = slots_[port];
    // A parked record is written while the port may show another reader.
    const bool owns = slot.state == SlotState::Waiting;
    record.host = settings_.host;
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
    shown.advice = NextStepAdvice(record, settings_.applicationFile);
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
        anyShort_ = true;
        mark = history_[port].Mark();
        break;
    case RecordResult::NotUpdated:
        shown.state = SlotState::NotUpdated;
        shown.reason = record.failure ? Printable(record.failure->detail) : "not updated";
        anyShort_ = true;
        break;
    }
    // A failed or refused reader's line ends with what to do next.
    std::string text = StateText(shown);
    if (shown.state == SlotState::Failed || shown.state == SlotState::Refused)
        text += " (next: " + shown.advice + ")";
    lastResult_[port] = ResultName(record.result);
    if (owns) {
        slot.firmware = record.firmwareAfter.empty() ? record.firmwareBefore : record.firmwareAfter;
        slot.bootloader = record.bootloaderAfter.empty() ? record.bootloaderBefore : record.bootloaderAfter;
        slot.serial = shown.serial;
        slot.state = shown.state;
        slot.reason = shown.reason;
        slot.advice = shown.advice;
        Event(port, text);
        if (!mark.empty())
            Event(port, mark);
        // The attachment on the port now is the one this turn ended with; its
        // late "add" must not start another turn.
        const auto device = world_.DeviceOnPort(port);
        slot.devnum = device ? device->devnum : 0;
    } else {
        std::string where = port.str();
        if (!shown.label.empty())
            where += " (" + shown.label + ")";
        if (!shown.serial.empty())
            where += " " + shown.serial;
        sink_.Event(where, text);
        if (!mark.empty())
            sink_.Event(port.str(), mark);
    }
    if (!sink_.Keep(record))
        keepFailed_ = true;
}

// A turn that found the reader's lock held by another program: one event,
// no record; the reader is taken as a new arrival once the lock goes.
bool Station::HeldElsewhere(const UsbPort& port, const ReaderRecord& record)
{
    if (record.result != RecordResult::Refused || !record.failure || record.failure->kind != "in-use")
        return false;
    if (const std::optional<std::string> holder = world_.LockHolder(port))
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
        if (slot.state != SlotState::Held || world_.LockHolder(port))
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
    const std::optional<UsbDeviceInfo> device = world_.DeviceOnPort(port);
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
            sink_.Event(p->port.str() + " " + slot.serial, "followed to " + port.str());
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
    const auto now = world_.Now();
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

// The station stops at once: every reader still gets its record. Turns that
// ended before the signal was read, and parked records, are written as
// they stand; a reader whose turn is still running is written from its
// record so far (identity, images written whole): not updated while it was
// being identified, else failed, cut short where its turn was, as the
// reader may be left without firmware.
void Station::RecordCutShort(int signal)
{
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

void Station::Pause()
{
    if (paused_)
        return;
    paused_ = true;
    Notice("paused: arrivals wait");
    sink_.Changed(true);
}

void Station::Resume()
{
    if (!paused_)
        return;
    paused_ = false;
    notice_.clear();
    sink_.Notice("resumed");
    StartNext();
    sink_.Changed(true);
}

bool Station::Reconfigure(StationSettings settings)
{
    if (InProgress() > 0)
        return false;
    for (auto& [port, slot] : slots_) {
        const auto label = settings.labels.find(port);
        slot.label = label == settings.labels.end() ? "" : label->second;
    }
    for (const auto& [port, label] : settings.labels)
        slots_[port].label = label;
    settings_ = std::move(settings);
    if (!settings_.bundleLine.empty())
        sink_.Notice(settings_.bundleLine);
    StartNext();
    sink_.Changed(true);
    return true;
}

const char* Station::StateWord(SlotState state)
{
    switch (state) {
    case SlotState::Waiting: return "waiting";
    case SlotState::Queued: return "queued";
    case SlotState::Identifying: return "identifying";
    case SlotState::Updating: return "updating";
    case SlotState::Restarting: return "restarting";
    case SlotState::Verifying: return "verifying";
    case SlotState::Done: return "done";
    case SlotState::Failed: return "failed";
    case SlotState::Current: return "current";
    case SlotState::Refused: return "refused";
    case SlotState::NotUpdated: return "not-updated";
    case SlotState::Held: return "held";
    }
    return "waiting";
}

std::vector<Station::ReaderStatus> Station::Readers() const
{
    std::vector<ReaderStatus> readers;
    for (const auto& [port, slot] : slots_) {
        ReaderStatus r;
        r.port = port.str();
        r.label = slot.label;
        r.serial = slot.serial;
        r.state = StateWord(slot.state);
        r.text = slot.state == SlotState::NotUpdated ? "not updated (stopped)" : StateText(slot);
        r.percent = slot.state == SlotState::Done ? 100 : slot.percent;
        // The versions as the reader reported them, escaped: a client reads
        // text (D-Bus strings are UTF-8), never a reader's raw bytes.
        r.firmware = Printable(slot.Busy() && !slot.soFar.firmwareBefore.empty() ? slot.soFar.firmwareBefore
                                                                                 : slot.firmware);
        r.bootloader = Printable(slot.Busy() && !slot.soFar.bootloaderBefore.empty() ? slot.soFar.bootloaderBefore
                                                                                     : slot.bootloader);
        const auto last = lastResult_.find(port);
        r.lastResult = last == lastResult_.end() ? "" : last->second;
        readers.push_back(std::move(r));
    }
    return readers;
}

std::string Station::StateText(const Slot& s)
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
