/*
 * Maps between result codes and numbers: library codes to their offset from the base, reader and
 * flash status words to result codes by range arithmetic, and codes to their constant names.
 */
#include "rdr/core/result_codes.h"

std::uint32_t RDRErrorNumber(std::uint32_t code)
{
    // Unsigned wrap-around makes codes below the base land far above 0x8000.
    const std::uint32_t n = code - RDR_ERR_BASE;
    // 0x20000004 gives 4; an errno of 2 wraps to 0xE0000002 and gives 0.
    return n <= 0x8000 ? n : 0;
}

std::uint32_t ReaderStatusCode(std::int32_t status)
{
    if (status == 0)
        return 0;
    // 0xFEF1..0xFEF7 sign-extended are -271..-265 and map onto 0x2000000C..0x20000012.
    if (status >= -271 && status <= -265)
        return RDR_ERR_READER_TIMEOUT + static_cast<std::uint32_t>(status + 271);
    return RDR_ERR_READER_UNKNOWN;
}

std::uint32_t FlashStatusCode(std::int16_t status)
{
    if (status == 0)
        return 0;
    // -127 gives 0x20008040 - 0x7F = 0x20007FC1, RDR_ERR_FLASH_BAD_PARAM, and -115 gives
    // 0x20007FCD, RDR_ERR_FLASH_SIM_OPEN.
    if (status >= -127 && status <= -115)
        return static_cast<std::uint32_t>(0x20008040 + status);
    return RDR_ERR_FLASH_UNRECOGNIZED;
}

const char* RDRErrorName(std::uint32_t code)
{
    switch (code) {
// Each entry expands to a case returning the stringized constant name, so a new code needs an
// entry here to get a name.
#define PV_NAME(c) case c: return #c;
    PV_NAME(RDR_ERR_INCOMPLETE_MSG) PV_NAME(RDR_ERR_MSG_TOO_LONG) PV_NAME(RDR_ERR_BAD_CONTENT)
    PV_NAME(RDR_ERR_BAD_PARAM) PV_NAME(RDR_ERR_NO_MEMORY) PV_NAME(RDR_ERR_BUFFER_OVERRUN)
    PV_NAME(RDR_ERR_NOT_SUPPORTED) PV_NAME(RDR_ERR_READER_UNKNOWN) PV_NAME(RDR_ERR_READER_TIMEOUT)
    PV_NAME(RDR_ERR_READER_BAD_PARAM) PV_NAME(RDR_ERR_READER_NO_SPACE) PV_NAME(RDR_ERR_READER_FEF4)
    PV_NAME(RDR_ERR_READER_BUSY) PV_NAME(RDR_ERR_READER_UNSUPPORTED) PV_NAME(RDR_ERR_READER_SENSOR)
    PV_NAME(RDR_ERR_NOT_FOUND) PV_NAME(RDR_ERR_TIMEOUT) PV_NAME(RDR_ERR_USB_SEND)
    PV_NAME(RDR_ERR_FLASH_DIR_CORRUPT) PV_NAME(RDR_ERR_LOCAL_OPEN) PV_NAME(RDR_ERR_LOCAL_READ)
    PV_NAME(RDR_ERR_LOCAL_WRITE) PV_NAME(RDR_ERR_FLASH_ACCESS) PV_NAME(RDR_ERR_FLASH_NAME_LONG)
    PV_NAME(RDR_ERR_FLASH_EOF) PV_NAME(RDR_ERR_DEVICE_DISABLED)
    PV_NAME(RDR_ERR_FLASH_UNRECOGNIZED) PV_NAME(RDR_ERR_FLASH_BAD_PARAM) PV_NAME(RDR_ERR_FLASH_NO_SECTOR)
    PV_NAME(RDR_ERR_FLASH_BIT_CLEARED) PV_NAME(RDR_ERR_FLASH_VPP) PV_NAME(RDR_ERR_FLASH_LOCKED)
    PV_NAME(RDR_ERR_FLASH_PROGRAM) PV_NAME(RDR_ERR_FLASH_ERASE) PV_NAME(RDR_ERR_FLASH_POWER)
    PV_NAME(RDR_ERR_FLASH_LINKED) PV_NAME(RDR_ERR_FLASH_DEVICE) PV_NAME(RDR_ERR_FLASH_FS_CORRUPT)
    PV_NAME(RDR_ERR_FLASH_FS_FULL) PV_NAME(RDR_ERR_FLASH_SIM_OPEN)
#undef PV_NAME
    default: return nullptr;
    }
}
