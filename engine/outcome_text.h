// The words for outcomes: the cause line of a failure, the stable names of
// steps and kinds that records and tables use, and the text of a result code.
// Every program takes these from here, so one code reads the same wherever it
// is shown.
#pragma once

#include <cstdint>
#include <string>

#include "engine/outcome.h"

// One line that names the cause, e.g. "flash status -122 writing app.bin",
// "the reader left the bus restoring the bootloader FW31479-01-03.bin",
// "another reader on the port: serial SN2, not SN1". "ok" for success.
std::string CauseText(const Outcome& outcome);

// Stable lower-case names for records and machine-readable output:
// "final-reboot", "flash-status".
const char* StepName(UpdateStep step);
const char* KindName(OutcomeKind kind);

// An OS error number as a user reads it and searches for it:
// "Permission denied (EACCES)".
std::string ErrnoText(int error);
// A result code: an errno value as ErrnoText, a library code by its name
// ("RDR_ERR_TIMEOUT (0x20000005)"), anything else as "result 0x...".
std::string ResultCodeText(std::uint32_t code);
