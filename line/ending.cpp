/*
 * Maps a record's result to the fixed words that boards and tables show; the board form adds the
 * failure's detail, made printable.
 */
#include "line/ending.h"

#include "records/printable.h"

std::string EndedStateText(const ReaderRecord& record)
{
    // Without a failure, Failed and Refused read "failed - unknown" and "refused - unknown", while
    // NotUpdated reads "not updated - not updated".
    const std::string cause = record.failure ? Printable(record.failure->detail) : "unknown";
    switch (record.result) {
    case RecordResult::Ok: return "done - pull";
    case RecordResult::AlreadyCurrent: return "already current";
    case RecordResult::Failed: return "failed - " + cause;
    case RecordResult::Refused: return "refused - " + cause;
    case RecordResult::NotUpdated: return "not updated - " + (record.failure ? cause : "not updated");
    }
    // Reached only for a value outside the enumerators.
    return "";
}

const char* ResultColumnText(RecordResult result)
{
    switch (result) {
    case RecordResult::Ok: return "ok";
    case RecordResult::AlreadyCurrent: return "already current";
    case RecordResult::Refused: return "refused";
    case RecordResult::Failed: return "FAILED";
    case RecordResult::NotUpdated: return "not updated";
    }
    return "";
}
