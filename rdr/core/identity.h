// Who an open reader is: serial, firmware name, application and boot header
// texts, and its hardware platform (from the firmware number read at open).
//
// The string queries copy their text like strncpy: up to length characters,
// the rest of the buffer up to length bytes filled with NULs. They succeed only
// when the text is shorter than length; otherwise RDR_ERR_BUFFER_OVERRUN is
// recorded and the buffer holds the first length characters, unterminated.
// A reply too short to hold the fields read (the status word, the text's
// offset) fails with RDR_ERR_INCOMPLETE_MSG; a text ends at its first NUL, its
// character limit or the end of the reply data, whichever comes first.
#pragma once

#include "rdr/core/handle.h"

// Serial string, at most 30 characters. Not on SH4-based readers.
int RDRSerialString(RdrHandle vhdl, char* name, int length);

// Firmware name, at most 30 characters (14 on readers that answer the way
// SH4-based readers do, through CMD_SH4_FIRMWARE).
int RDRFirmwareString(RdrHandle vhdl, char* name, int length);

// Application and boot header texts, limited by length. Only on readers with
// the header-query capability that are neither SH4- nor FX2-based.
int RDRAppHeader(RdrHandle vhdl, char* hdr, int length);
int RDRBootHeader(RdrHandle vhdl, char* hdr, int length);

// 1 when the handle's firmware number is in the SH4 (FX2) set, else 0
// (also for an invalid handle, with RDR_ERR_BAD_PARAM recorded).
int RDRIsSH4Based(RdrHandle vhdl);
int RDRIsFX2Based(RdrHandle vhdl);
