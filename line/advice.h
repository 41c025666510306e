// What a user can do about a reader: one that the system has disabled, and
// one whose turn ended short of an update.
#pragma once

#include <string>

#include "records/report_file.h"

// One line: the reader on port is disabled (not authorized) and how to enable it.
std::string DisabledReaderAdvice(const std::string& port);

// What the operator does next with the reader whose turn ended as record
// says, judged by its result, the step and kind of its failure, and what the
// reader now holds (applicationFile: the application image's name as the
// record's images list it). Empty for a reader that needs nothing more
// (updated, already current).
std::string NextStepAdvice(const ReaderRecord& record, const std::string& applicationFile);
