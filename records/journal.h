// The record of one reader as one entry of the system journal: a message id
// per ending, a one-line message, a priority and the record's fields as PV_*
// fields. Sites collect journals with their own tools; pvreader.catalog
// explains each message id to whoever reads the entry with "journalctl -x".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "records/record.h"

// What the entry says happened. A failed record whose cause is a stop signal
// is Interrupted; the record's own result stays "failed".
enum class JournalMessage { Updated, Failed, AlreadyCurrent, Refused, Interrupted, NotUpdated };

JournalMessage MessageOf(const ReaderRecord& record);
// The message id: 32 lower-case hex digits, fixed for ever per message.
const char* MessageId(JournalMessage message);
// syslog priority: 6 info, 5 notice, 4 warning, 3 err.
int Priority(JournalMessage message);

// The entry's fields, each "NAME=value", in this order: MESSAGE_ID, MESSAGE,
// PRIORITY, then PV_STATION (the record's host), PV_PROGRAM, PV_PORT,
// PV_LABEL, PV_SERIAL, PV_PRODUCT_ID (decimal), PV_FIRMWARE_BEFORE,
// PV_FIRMWARE_AFTER, PV_BOOT_BEFORE, PV_BOOT_AFTER, PV_RESULT (the report's
// word: ok, failed, already-current, refused, not-updated), PV_STEP, PV_KIND,
// PV_DETAIL, PV_DURATION_MS, one PV_IMAGE ("<sha256>  <file>") per image
// written, and PV_BUNDLE_SHA256, PV_WORK_ORDER, PV_SIGNER for a bundle's
// update. A field whose value the record lacks (an empty text, no failure,
// no bundle) is left out, as the report writes null for it. MESSAGE is one
// line: control characters in it become spaces; the PV_* fields keep the
// record's bytes.
std::vector<std::string> JournalFields(const ReaderRecord& record, const std::string& program);

// Sends an entry of these fields. "" when the journal took it, or when this
// machine has no journal to take it (no journald socket): then nothing is
// recorded there and the program goes on. Otherwise why the journal refused
// it. May wait as long as journald does not read its socket.
std::string SendJournalFields(const std::vector<std::string>& fields);

// Sends the record's entry, as SendJournalFields does.
std::string SendToJournal(const ReaderRecord& record, const std::string& program);

// Sends journal entries from a thread of its own, so that a journald that is
// slow or stopped never holds up the program: Post queues an entry and
// returns at once. The queue holds at most capacity entries; an entry that
// finds it full, and one the journal refuses, is not delivered, and counted.
class JournalQueue {
public:
    // Sends one entry; "" when it went through, else why not.
    using Sender = std::function<std::string(const std::vector<std::string>& fields)>;

    explicit JournalQueue(Sender sender = SendJournalFields, std::size_t capacity = 256);
    // Gives the entries still queued up to a second to go; an entry still
    // waiting on the journal after that is left to the sending thread, which
    // ends with the program.
    ~JournalQueue();
    JournalQueue(const JournalQueue&) = delete;
    JournalQueue& operator=(const JournalQueue&) = delete;

    // Queues an entry; false (and counted as not delivered) when the queue is
    // full.
    bool Post(std::vector<std::string> fields);
    // Waits until every entry posted so far has been sent or refused, for at
    // most limit; whether none is left.
    bool Flush(std::chrono::milliseconds limit);
    // The entries not delivered so far: turned away at a full queue or
    // refused by the journal.
    std::uint64_t Undelivered() const;
    // The entries posted and not yet sent or refused.
    std::size_t Pending() const;
    // Why the last entry was not delivered; empty while all were.
    std::string LastError() const;

private:
    struct State;
    static void SendQueued(State& state);
    std::shared_ptr<State> state_;
};
