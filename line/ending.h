// The words every front end shows for how a reader's turn ended, from its
// record: one list, so that the board of the station, the board of an update
// and its table never call one ending by two names.
#pragma once

#include <string>

#include "records/record.h"

// On a board: "done - pull", "already current", "failed - <cause>",
// "refused - <cause>", "not updated - <cause>" (the cause printable).
std::string EndedStateText(const ReaderRecord& record);

// In a table's result column: "ok", "already current", "refused", "FAILED",
// "not updated". A refusal is not a failure: nothing was written.
const char* ResultColumnText(RecordResult result);
