// Allocation with result-code reporting, for the library's C-style records
// (device lists, open flash files, copy buffers).
#pragma once

#include <cstddef>

#include "rdr/core/handle.h"

// Resizes block to size bytes (a null block: new allocation; size 0: free and
// return null). On exhaustion records RDR_ERR_NO_MEMORY (on vhdl too when it is
// a reader handle) and returns null; the old block is then still the caller's.
void* RDRAlloc(void* block, std::size_t size, RdrHandle vhdl);
