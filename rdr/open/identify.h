// The identification step of opening a reader: what the library asks a
// reader right after its device connection is open.
#pragma once

#include "rdr/core/handle.h"

// Asks the reader whether it answers the header queries and reads its
// firmware name (with a recovery ladder for readers that do not answer a
// 512-byte first read or have stale input queued), then the firmware number
// from the name. The handle's capabilities, first read size, firmware name
// and number are set from the answers; its exchange timeout is the same
// afterwards. True when the firmware number is not 0. Otherwise false with
// the code of the last failed exchange when the name could not be read, or
// RDR_ERR_BAD_CONTENT when it was read but gives firmware number 0.
bool IdentifyAtOpen(RdrHandle vhdl);
