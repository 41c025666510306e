// The record of one reader as one entry of the system journal: a message id
// per ending, a one-line message, a priority and the record's fields as PV_*
// fields. Sites collect journals with their own tools; pvreader.catalog
// explains each message id to whoever reads the entry with "journalctl -x".
#pragma once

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

// Sends the record's entry. "" when the journal took it, or when this machine
// has no journal to take it (no journald socket): then nothing is recorded
// there and the program goes on. Otherwise why the journal refused it.
std::string SendToJournal(const ReaderRecord& record, const std::string& program);
