// Message exchange over the reader's bulk pipes.
//
// Every operation here runs in the handle's call frame and returns 1 on
// success, 0 on failure with the result code recorded (RDRSetError).
#pragma once

#include <cstdint>

#include "rdr/core/handle.h"

// One request and its reply, with one deadline for the whole exchange (the
// handle's timeout). ohdr->Size is a plain byte count of odata (0..2044);
// ihdr->Size is the capacity of idata in the reply size encoding on entry, and
// the raw reply header on return. Reply data go straight into idata.
int USBSendReceive(RdrHandle vhdl, const MessageHeader* ohdr, const void* odata,
                   MessageHeader* ihdr, void* idata);

// One timed transfer: issue, wait in 10 ms steps until done or timeoutMs (signed;
// 0 or less is already expired) has passed, then one more 10 ms wait before the
// transfer is cancelled and RDR_ERR_TIMEOUT recorded. nBytes gets the count
// moved. A write must move all bytes (else RDR_ERR_USB_SEND); a read succeeds
// with whatever count arrived.
int MyWriteFile(RdrHandle vhdl, const void* buffer, std::uint32_t bytes, std::int32_t* nBytes,
                std::int32_t timeoutMs);
int MyReadFile(RdrHandle vhdl, void* buffer, std::uint32_t bytes, std::int32_t* nBytes,
               std::int32_t timeoutMs);

// Drains whatever the reader still has queued (PlatformFlush).
int USBFlush(RdrHandle vhdl);

// Closes the device connection if open and opens the stored device path again
// (pipe resets and drain included). The reader is not identified again.
int USBReconnect(RdrHandle vhdl);
