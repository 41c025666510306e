/*
 * Wraps realloc: size 0 frees, and a failed resize records RDR_ERR_NO_MEMORY, leaving the old
 * block allocated.
 */
#include "rdr/core/alloc.h"

#include <cstdlib>

#include "rdr/core/result_codes.h"

void* RDRAlloc(void* block, std::size_t size, RdrHandle vhdl)
{
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    void* resized = std::realloc(block, size);
    if (resized == nullptr)
        RDRSetError(RDR_ERR_NO_MEMORY, vhdl);
    return resized;
}
