// Message exchange over the reader's bulk pipes.
#pragma once

#include "rdr/core/handle.h"

// One request and its reply, with one deadline for the whole exchange.
// Called inside the caller's call frame (RDRSendReceive).
int USBSendReceive(RdrHandle vhdl, const MessageHeader* ohdr, const void* odata,
                   MessageHeader* ihdr, void* idata);
