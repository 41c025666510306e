/*
 * Builds a reader's ReaderRecord in stages over its turn and then writes it out. BeginRecord seeds
 * host, port, start time and bundle fields. RecordIdentity, RecordVerdict, RecordEnding and
 * RecordReturn each fill in a later stage, and a later call may overwrite the result and failure
 * an earlier one set. WriteRecord appends to an optional report file and posts to the single
 * process-wide JournalQueue, which FinishRecordJournal flushes when the program ends.
 */
#include "line/record.h"

#include <algorithm>
#include <chrono>

#include "engine/outcome_text.h"
#include "records/journal.h"
#include "records/report_file.h"

ReaderRecord BeginRecord(const std::string& host, const std::string& port, const BundleRules* rules)
{
    ReaderRecord record;
    record.host = host;
    record.port = port;
    record.start = std::chrono::system_clock::now();
    if (rules)
        record.bundle = rules->record;
    return record;
}

void RecordIdentity(ReaderRecord& record, const ReaderIdentity& identity)
{
    record.serial = identity.serial;
    record.firmwareBefore = identity.firmware;
    record.bootloaderBefore = identity.boot;
    // The identity replaces the port and product id from BeginRecord only when it knows them; an
    // empty port or a zero id keeps the earlier values.
    if (!identity.port.empty())
        record.port = identity.port;
    if (identity.productId != 0)
        record.productId = identity.productId;
}

void RecordVerdict(ReaderRecord& record, const Verdict& verdict)
{
    // Any other verdict kind leaves result and failure for RecordEnding to set.
    if (verdict.kind == Verdict::Kind::Refused) {
        record.result = RecordResult::Refused;
        record.failure = verdict.failure;
    } else if (verdict.kind == Verdict::Kind::AlreadyCurrent) {
        record.result = RecordResult::AlreadyCurrent;
        record.failure.reset();
        record.firmwareAfter = record.firmwareBefore;
        record.bootloaderAfter = record.bootloaderBefore;
    }
}

void RecordEnding(ReaderRecord& record, const Outcome& outcome, const std::vector<std::string>& images,
                  std::size_t transfersDone, const std::string& refusal)
{
    // Every image whose transfer reached its end was written.
    const std::size_t written = outcome.ok() ? images.size() : std::min(transfersDone, images.size());
    // With 3 images and transfersDone 2, a failed outcome records the first 2 and a successful one
    // records all 3; each is hashed from its file as it is recorded.
    record.images.clear();
    for (std::size_t i = 0; i < written; ++i)
        record.images.push_back({images[i], FileSha256(images[i])});
    // Cleared first, so a success leaves no failure behind from an earlier verdict.
    record.failure.reset();
    if (outcome.ok()) {
        record.result = RecordResult::Ok;
        return;
    }
    // Once the bootloader went in, any ending short of the update is a
    // failure of the step it ended in, whatever its cause.
    const bool changed = outcome.step == UpdateStep::Restart || outcome.step == UpdateStep::Copy ||
                         outcome.step == UpdateStep::FinalReboot || outcome.step == UpdateStep::Return ||
                         outcome.step == UpdateStep::Verify || written > 0;
    // These kinds count as refused only while nothing changed on the reader; for example, InUse
    // reported at the Copy step is Failed.
    const bool refused = !changed && (outcome.kind == OutcomeKind::RefusedOpen || outcome.kind == OutcomeKind::Disabled ||
                                      outcome.kind == OutcomeKind::InUse ||
                                      outcome.kind == OutcomeKind::LockUnusable ||
                                      (outcome.kind == OutcomeKind::NotFound && !refusal.empty()));
    record.result = refused ? RecordResult::Refused : RecordResult::Failed;
    // The cause names the refusal itself. Only a reader refused while it was
    // being looked for has no cause of its own beyond the advice.
    std::string detail = CauseText(outcome);
    if (outcome.kind == OutcomeKind::NotFound && !refusal.empty())
        detail = refusal;
    record.failure = RecordFailure{StepName(outcome.step), KindName(outcome.kind), detail};
}

void RecordReturn(ReaderRecord& record, const std::string& firmwareAfter, const std::string& bootAfter,
                  const AfterTarget& target)
{
    record.firmwareAfter = firmwareAfter;
    record.bootloaderAfter = bootAfter;
    // A failed after-check overrides the Ok that RecordEnding set.
    if (std::optional<RecordFailure> notRunning = AfterCheck(target, firmwareAfter, bootAfter)) {
        record.result = RecordResult::Failed;
        record.failure = std::move(notRunning);
    }
}

JournalQueue& RecordJournal()
{
    // A function-local static, so the process has one queue, created on first use.
    static JournalQueue queue;
    return queue;
}

RecordWritten WriteRecord(const ReaderRecord& record, const std::string& program, ReportFile* report)
{
    RecordWritten written;
    if (report)
        written.reportError = report->Append(record);
    // Post returning false means the entry was not queued, and the reason is read back from the
    // queue.
    if (!RecordJournal().Post(JournalFields(record, program)))
        written.journalError = RecordJournal().LastError();
    return written;
}

std::string JournalUndeliveredText(std::uint64_t undelivered)
{
    if (undelivered == 0)
        return {};
    // For example, 1 gives "journal: 1 entry not delivered".
    return "journal: " + std::to_string(undelivered) + (undelivered == 1 ? " entry" : " entries") +
           " not delivered";
}

std::uint64_t FinishRecordJournal(std::chrono::milliseconds limit)
{
    JournalQueue& queue = RecordJournal();
    queue.Flush(limit);
    // Entries still queued after the flush's time limit are counted together with those the
    // journal refused.
    return queue.Undelivered() + queue.Pending();
}
