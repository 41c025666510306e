// Operations on the reader as a device: drain, reconnect, soft boot, and the
// translation of a reader status word into a result code.
#pragma once

#include <atomic>
#include <cstdint>

#include "rdr/core/handle.h"

// Discards whatever the reader's input pipe still holds. Nonzero on success.
int RDRFlush(RdrHandle vhdl);

// Closes the device connection and opens the same attachment again. Nonzero
// when it was reopened; fails once the reader has left the bus.
int RDRReconnect(RdrHandle vhdl);

// Tells the reader to restart. With reconnect nonzero (what the programs pass)
// it then waits until the reader has left the bus: 1 s sleeps between reopen
// attempts, a step counter carried across both waiting phases, giving up
// (0, no new code recorded) once the counter exceeds 1000 at the start of a
// pass. On success the handle's device connection is closed. With reconnect 0
// it returns 1 once the reader has accepted the command, without waiting.
// stop, when given and set, ends the wait at its next one-second step with 0
// and no new code: the program has no more use for the answer.
int RDRSoftBoot(RdrHandle vhdl, int reconnect, const std::atomic<bool>* stop = nullptr);

// 0 for status 0 (nothing recorded, no handle check). Otherwise records the
// code for the status (RDR_ERR_READER_* for -271..-265, else
// RDR_ERR_READER_UNKNOWN) and returns 1; 0 for an invalid handle. 16-bit
// statuses must be sign-extended by the caller.
int RDRErrorCheck(RdrHandle vhdl, std::int32_t status);
