// Allocation with result-code reporting, apart from the libusb backend so that
// code built against another transport (the fuzz targets) keeps the real one.
#include <cstdlib>

#include "rdr/core/result_codes.h"
#include "rdr/usb/platform.h"

void* PlatformAlloc(void* block, std::size_t size, RdrHandle vhdl)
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
