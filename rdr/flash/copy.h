// File copy between the reader's flash and the host, in any direction.
#pragma once

#include <cstdint>

#include "rdr/core/handle.h"

// Copies src to dest. A name is a flash file when its first character is a
// digit '0'-'9' and its second is ':' ("0:app.bin"); every other name is a
// host path (so "C:\x" or "A:x" stay on the host). Flash files go through the
// handle vhdl with F_fopen "rb" / "wb"; host files through C stdio. The source
// is opened before the destination, so a source that cannot be opened leaves
// an existing destination untouched.
//
// A file is never copied onto itself: the same flash name, or two host paths
// of one file (same device and inode), fail with RDR_ERR_BAD_PARAM before
// anything is opened.
//
// Returns the exact number of bytes copied, or -1 with the code recorded on
// vhdl: RDR_ERR_BAD_PARAM (null or empty name, a file onto itself), RDR_ERR_NO_MEMORY,
// RDR_ERR_LOCAL_OPEN (either side cannot be opened, whatever the reason),
// RDR_ERR_LOCAL_READ, RDR_ERR_LOCAL_WRITE (also when the destination reports
// an error after the last pass or fails to close), RDR_ERR_BUFFER_OVERRUN
// (a host-to-host copy longer than an int can count).
int F_cp(RdrHandle vhdl, const char* src, const char* dest);

// Why a copy failed, beneath the copy's own result code.
struct CopyFailure {
    bool source = false;      // the source failed (opening or reading it); else the destination
    std::uint32_t cause = 0;  // the code underneath: a flash or sector result code, or the errno
                              // of a host file operation; 0 when there is none
};

// F_cp that also tells a failure's side and cause, for callers that explain
// it to a user. failure may be null; it is cleared when the copy succeeds.
int F_cpExplained(RdrHandle vhdl, const char* src, const char* dest, CopyFailure* failure);
