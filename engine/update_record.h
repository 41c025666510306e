// How an update's ending goes into its reader's record: the images written,
// the result and, short of an update, the step, kind and cause of the failure.
// Every program that runs updates writes its records through this, so a
// reader refused by one program is refused, not failed, by all.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/outcome.h"
#include "records/record.h"

// Sets record's images (the first `transfersDone` of `images`, all of them
// when the outcome is ok), result and failure from the update's outcome. A
// reader is refused only while nothing was written to it; `refusal` is the
// advice given when the system refused to open it (empty: none), which is
// the cause of a reader refused while it was being looked for.
void RecordEnding(ReaderRecord& record, const Outcome& outcome, const std::vector<std::string>& images,
                  std::size_t transfersDone, const std::string& refusal);
