// A reader's record, built as its turn goes, the same way in every program
// that writes readers: what the reader was, the gate's verdict, the images
// written, how the update ended and what the reader runs after it. Then
// written once: to the report file (JSON Lines) and the system journal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/outcome.h"
#include "engine/reader_session.h"
#include "line/gate.h"
#include "records/journal.h"
#include "records/record.h"

class ReportFile;

// A record begun now by host (this machine, or the station's name) for the
// reader on port; with a bundle, the bundle's fields.
ReaderRecord BeginRecord(const std::string& host, const std::string& port, const BundleRules* rules);

// The reader's identity: serial, versions before, and (when the identity
// knows them) its port and product id.
void RecordIdentity(ReaderRecord& record, const ReaderIdentity& identity);

// A verdict that ends the turn with nothing written: Refused (the bundle's
// refusal) or AlreadyCurrent (the versions after are the versions before).
// Other verdicts change nothing.
void RecordVerdict(ReaderRecord& record, const Verdict& verdict);

// Sets record's images (the first `transfersDone` of `images`, all of them
// when the outcome is ok), result and failure from the update's outcome. A
// reader is refused only while nothing was written to it; `refusal` is the
// advice given when the system refused to open it (empty: none), which is
// the cause of a reader refused while it was being looked for.
void RecordEnding(ReaderRecord& record, const Outcome& outcome, const std::vector<std::string>& images,
                  std::size_t transfersDone, const std::string& refusal);

// The reader back from its final reboot with these versions, and the
// after-check's answer: a reader that does not run the target is failed.
void RecordReturn(ReaderRecord& record, const std::string& firmwareAfter, const std::string& bootAfter,
                  const AfterTarget& target);

// Where a finished record goes: the report file first (null: none), then
// the system journal, through the program's journal queue: the record never
// waits on the journal. reportError is "" when the report line was written;
// journalError is "" when the entry was queued (RecordJournal() counts what
// the journal then does not take).
struct RecordWritten {
    std::string reportError;
    std::string journalError;
};
RecordWritten WriteRecord(const ReaderRecord& record, const std::string& program, ReportFile* report);

// The program's one journal queue, which WriteRecord posts to.
JournalQueue& RecordJournal();

// "journal: 3 entries not delivered" ("1 entry"); empty for none.
std::string JournalUndeliveredText(std::uint64_t undelivered);

// At a program's end: gives the queued entries up to limit to reach the
// journal; the entries not delivered, those still waiting included.
std::uint64_t FinishRecordJournal(std::chrono::milliseconds limit);
