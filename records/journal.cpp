/*
 * Turns a ReaderRecord into systemd journal fields and sends them, either at once or through
 * JournalQueue. MessageOf picks one of six message kinds from the result, splitting Failed into
 * Interrupted by the failure's kind. That kind selects the MESSAGE text, a fixed MESSAGE_ID and a
 * syslog priority, and JournalFields adds the record's own values under the pvfield names.
 * JournalQueue hands field lists to one detached thread that calls the sender without holding the
 * lock. Post never waits for a send, Flush waits for the queue to empty, and the shared State
 * stays alive for as long as that thread runs.
 */
#include "records/fields.h"
#include "records/journal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <systemd/sd-journal.h>

namespace {

// Failure kinds as the report names them.
constexpr const char* kInterruptedKind = "interrupted";

// Control characters below 0x20 and DEL become spaces, so a newline in a serial or a detail cannot
// split MESSAGE over several lines.
std::string OneLine(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return text;
}

std::string OrUnknown(const std::string& text) { return text.empty() ? "unknown" : text; }

// Builds the subject, then a tail for the kind. E.g. serial "A1", port "1-4", no label, Updated
// from "2.0" to "3.1" gives "Reader A1 on port 1-4 updated: firmware 2.0 -> 3.1".
std::string Message(const ReaderRecord& r, JournalMessage message)
{
    std::string who = "Reader " + (r.serial.empty() ? std::string("of unknown serial") : r.serial) + " on port " +
                      OrUnknown(r.port);
    if (!r.label.empty())
        who += " (" + r.label + ")";
    const std::string why = r.failure ? r.failure->detail : std::string();
    const std::string at = r.failure && !r.failure->step.empty() ? " at " + r.failure->step : std::string();
    switch (message) {
    case JournalMessage::Updated:
        return OneLine(who + " updated: firmware " + OrUnknown(r.firmwareBefore) + " -> " +
                       OrUnknown(r.firmwareAfter));
    case JournalMessage::AlreadyCurrent:
        return OneLine(who + " already current: firmware " + OrUnknown(r.firmwareBefore) + "; nothing written");
    case JournalMessage::Refused: return OneLine(who + " refused" + at + ": " + OrUnknown(why));
    case JournalMessage::Interrupted: return OneLine(who + " interrupted" + at + ": " + OrUnknown(why));
    case JournalMessage::NotUpdated: return OneLine(who + " not updated: " + OrUnknown(why));
    // Failed falls through to the final return, which also covers any value outside the enum.
    case JournalMessage::Failed: break;
    }
    return OneLine(who + " update failed" + at + ": " + OrUnknown(why));
}

}  // namespace

JournalMessage MessageOf(const ReaderRecord& record)
{
    switch (record.result) {
    case RecordResult::Ok: return JournalMessage::Updated;
    case RecordResult::AlreadyCurrent: return JournalMessage::AlreadyCurrent;
    case RecordResult::Refused: return JournalMessage::Refused;
    case RecordResult::NotUpdated: return JournalMessage::NotUpdated;
    case RecordResult::Failed: break;
    }
    // Only Failed reaches this point; a failure whose kind is "interrupted" gets its own message.
    if (record.failure && record.failure->kind == kInterruptedKind)
        return JournalMessage::Interrupted;
    return JournalMessage::Failed;
}

// Each kind maps to its own fixed identifier. The fallback reuses the Failed identifier.
const char* MessageId(JournalMessage message)
{
    switch (message) {
    case JournalMessage::Updated: return "aafd840aec354859a6111f47b2c68629";
    case JournalMessage::Failed: return "204c5ffbaa27463d9a01c192fa7ca207";
    case JournalMessage::AlreadyCurrent: return "325ffbc44bef4102854eae0180d04498";
    case JournalMessage::Refused: return "f8d5c8b87be14a9495d8a943af72dcbb";
    case JournalMessage::Interrupted: return "c92f83e23a3a42c69dbcb8fadc7bc3df";
    case JournalMessage::NotUpdated: return "21d771651f174155a5bd9194198041b4";
    }
    return "204c5ffbaa27463d9a01c192fa7ca207";
}

// Syslog levels as the journal uses them: 6 informational, 5 notice, 4 warning, 3 error.
int Priority(JournalMessage message)
{
    switch (message) {
    case JournalMessage::Updated:
    case JournalMessage::AlreadyCurrent: return 6;
    case JournalMessage::NotUpdated: return 5;
    case JournalMessage::Refused:
    case JournalMessage::Interrupted: return 4;
    case JournalMessage::Failed: return 3;
    }
    return 3;
}

std::vector<std::string> JournalFields(const ReaderRecord& r, const std::string& program)
{
    const JournalMessage message = MessageOf(r);
    std::vector<std::string> fields;
    // Empty values add no field at all, not "NAME=". The product ID and the duration are always
    // numeric strings, so they are always present.
    auto add = [&](const char* name, const std::string& value) {
        if (!value.empty())
            fields.push_back(std::string(name) + "=" + value);
    };
    add("MESSAGE_ID", MessageId(message));
    add("MESSAGE", Message(r, message));
    add("PRIORITY", std::to_string(Priority(message)));
    add(pvfield::kStation, r.host);
    add(pvfield::kProgram, program);
    add(pvfield::kPort, r.port);
    add(pvfield::kLabel, r.label);
    add(pvfield::kSerial, r.serial);
    add(pvfield::kProductId, std::to_string(r.productId));
    add(pvfield::kFirmwareBefore, r.firmwareBefore);
    add(pvfield::kFirmwareAfter, r.firmwareAfter);
    add(pvfield::kBootBefore, r.bootloaderBefore);
    add(pvfield::kBootAfter, r.bootloaderAfter);
    add(pvfield::kResult, ResultName(r.result));
    if (r.failure) {
        add(pvfield::kStep, r.failure->step);
        add(pvfield::kKind, r.failure->kind);
        add(pvfield::kDetail, r.failure->detail);
    }
    // A record whose end lies before its start reports 0 ms instead of a negative duration.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.end - r.start).count();
    add(pvfield::kDurationMs, std::to_string(ms < 0 ? 0 : ms));
    // Each image adds one more PV_IMAGE field, so an entry can carry several values under that
    // name.
    for (const RecordImage& image : r.images)
        add(pvfield::kImage, image.sha256 + "  " + image.file);
    if (r.bundle) {
        add(pvfield::kBundleSha256, r.bundle->sha256);
        add(pvfield::kWorkOrder, r.bundle->workOrder);
        add(pvfield::kSigner, r.bundle->signer);
    }
    return fields;
}

std::string SendJournalFields(const std::vector<std::string>& fields)
{
    // The iovecs point into the strings of fields without copying, so fields must stay alive until
    // sd_journal_sendv returns.
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const std::string& field : fields)
        parts.push_back({const_cast<char*>(field.data()), field.size()});
    const int result = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
    if (result >= 0)
        return {};
    // No journald on this machine: its socket is not there, or nobody
    // listens on it.
    if (result == -ENOENT || result == -ECONNREFUSED || result == -ENOTDIR)
        return {};
    // An empty result means the entry was sent or there is no journal; any other error is returned
    // as text.
    return std::string("the system journal did not take the record: ") + std::strerror(-result);
}

std::string SendToJournal(const ReaderRecord& record, const std::string& program)
{
    return SendJournalFields(JournalFields(record, program));
}

// What the queue and its thread share; the thread keeps it alive when the
// queue has gone before a send that never returns.
struct JournalQueue::State {
    Sender sender;
    std::size_t capacity = 0;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<std::string>> queued;
    // Counted in Pending and waited on by Flush, so an entry taken off the queue still counts
    // until its send returns.
    std::size_t sending = 0;  // 1 while the thread is in a send
    // Counts both sender errors and entries that Post refused because the queue was full.
    std::uint64_t undelivered = 0;
    std::string lastError;
    // Set only by the destructor. The thread leaves only once the queue is also empty, so entries
    // queued earlier are still sent.
    bool closing = false;
};

// The sending thread: one entry at a time, without the lock while it sends,
// until the queue is closing and empty.
void JournalQueue::SendQueued(State& state)
{
    // The lock is released around each send, so Post and the getters never wait on a slow sender.
    // Each notify_all after a send wakes Flush to check again.
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.changed.wait(lock, [&] { return state.closing || !state.queued.empty(); });
        if (state.queued.empty())
            break;
        std::vector<std::string> fields = std::move(state.queued.front());
        state.queued.pop_front();
        state.sending = 1;
        lock.unlock();
        std::string error = state.sender(fields);
        lock.lock();
        state.sending = 0;
        if (!error.empty()) {
            ++state.undelivered;
            state.lastError = std::move(error);
        }
        state.changed.notify_all();
    }
}

// A new thread inherits the creating thread's signal mask. Blocking every signal just around its
// creation and restoring the old mask right after leaves only the sending thread with all signals
// blocked. The thread holds its own copy of the shared pointer to State.
JournalQueue::JournalQueue(Sender sender, std::size_t capacity) : state_(std::make_shared<State>())
{
    state_->sender = std::move(sender);
    state_->capacity = capacity;
    // The thread takes no signal: a handler run on it would cut a send
    // short, and the program's own threads are where signals are awaited.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread([state = state_] { SendQueued(*state); }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Waits at most one second and never joins the detached thread. A send that outlasts the second
// keeps running against State, which the thread keeps alive after the queue is gone.
JournalQueue::~JournalQueue()
{
    Flush(std::chrono::seconds(1));
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
}

// Refuses, counts and records an error once capacity entries are waiting; a capacity of 0 refuses
// every entry. The notification wakes the sending thread.
bool JournalQueue::Post(std::vector<std::string> fields)
{
    std::lock_guard lock(state_->mutex);
    if (state_->queued.size() >= state_->capacity) {
        ++state_->undelivered;
        state_->lastError = "the journal's queue is full: the journal is not taking entries";
        return false;
    }
    state_->queued.push_back(std::move(fields));
    state_->changed.notify_all();
    return true;
}

// True once nothing is queued and no send is in flight, false when the limit passes first.
bool JournalQueue::Flush(std::chrono::milliseconds limit)
{
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->queued.empty() && state_->sending == 0; });
}

std::uint64_t JournalQueue::Undelivered() const
{
    std::lock_guard lock(state_->mutex);
    return state_->undelivered;
}

std::size_t JournalQueue::Pending() const
{
    std::lock_guard lock(state_->mutex);
    return state_->queued.size() + state_->sending;
}

std::string JournalQueue::LastError() const
{
    std::lock_guard lock(state_->mutex);
    return state_->lastError;
}
