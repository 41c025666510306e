// Result codes of the reader library.
//
// A result code is an unsigned 32-bit value; 0 means nothing was recorded.
// The library's own codes are 0x20000000 + n (n in 0..0x8000); operating-system
// error numbers (errno values, all far below 0x20000000) pass through unchanged.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t RDR_ERR_BASE = 0x20000000;

// General group.
inline constexpr std::uint32_t RDR_ERR_INCOMPLETE_MSG = 0x20000001;
inline constexpr std::uint32_t RDR_ERR_MSG_TOO_LONG = 0x20000002;
inline constexpr std::uint32_t RDR_ERR_BAD_CONTENT = 0x20000003;
inline constexpr std::uint32_t RDR_ERR_BAD_PARAM = 0x20000004;
inline constexpr std::uint32_t RDR_ERR_NO_MEMORY = 0x20000006;
inline constexpr std::uint32_t RDR_ERR_BUFFER_OVERRUN = 0x20000007;
inline constexpr std::uint32_t RDR_ERR_NOT_SUPPORTED = 0x20000008;
inline constexpr std::uint32_t RDR_ERR_READER_UNKNOWN = 0x2000000B;
inline constexpr std::uint32_t RDR_ERR_READER_TIMEOUT = 0x2000000C;
inline constexpr std::uint32_t RDR_ERR_READER_BAD_PARAM = 0x2000000D;
inline constexpr std::uint32_t RDR_ERR_READER_NO_SPACE = 0x2000000E;
inline constexpr std::uint32_t RDR_ERR_READER_FEF4 = 0x2000000F;
inline constexpr std::uint32_t RDR_ERR_READER_BUSY = 0x20000010;
inline constexpr std::uint32_t RDR_ERR_READER_UNSUPPORTED = 0x20000011;
inline constexpr std::uint32_t RDR_ERR_READER_SENSOR = 0x20000012;
inline constexpr std::uint32_t RDR_ERR_NOT_FOUND = 0x20000016;
inline constexpr std::uint32_t RDR_ERR_TIMEOUT = 0x2000001A;
inline constexpr std::uint32_t RDR_ERR_USB_SEND = 0x20000021;
inline constexpr std::uint32_t RDR_ERR_FLASH_DIR_CORRUPT = 0x20000024;
inline constexpr std::uint32_t RDR_ERR_LOCAL_OPEN = 0x20000026;
inline constexpr std::uint32_t RDR_ERR_LOCAL_READ = 0x20000027;
inline constexpr std::uint32_t RDR_ERR_LOCAL_WRITE = 0x20000028;
inline constexpr std::uint32_t RDR_ERR_FLASH_ACCESS = 0x2000002A;
inline constexpr std::uint32_t RDR_ERR_FLASH_NAME_LONG = 0x2000002B;
inline constexpr std::uint32_t RDR_ERR_FLASH_EOF = 0x2000002D;
inline constexpr std::uint32_t RDR_ERR_DEVICE_DISABLED = 0x2000002F;

// Flash group: translated from the flash status of a sector reply.
inline constexpr std::uint32_t RDR_ERR_FLASH_UNRECOGNIZED = 0x20007FC0;
inline constexpr std::uint32_t RDR_ERR_FLASH_BAD_PARAM = 0x20007FC1;
inline constexpr std::uint32_t RDR_ERR_FLASH_NO_SECTOR = 0x20007FC2;
inline constexpr std::uint32_t RDR_ERR_FLASH_BIT_CLEARED = 0x20007FC3;
inline constexpr std::uint32_t RDR_ERR_FLASH_VPP = 0x20007FC4;
inline constexpr std::uint32_t RDR_ERR_FLASH_LOCKED = 0x20007FC5;
inline constexpr std::uint32_t RDR_ERR_FLASH_PROGRAM = 0x20007FC6;
inline constexpr std::uint32_t RDR_ERR_FLASH_ERASE = 0x20007FC7;
inline constexpr std::uint32_t RDR_ERR_FLASH_POWER = 0x20007FC8;
inline constexpr std::uint32_t RDR_ERR_FLASH_LINKED = 0x20007FC9;
inline constexpr std::uint32_t RDR_ERR_FLASH_DEVICE = 0x20007FCA;
inline constexpr std::uint32_t RDR_ERR_FLASH_FS_CORRUPT = 0x20007FCB;
inline constexpr std::uint32_t RDR_ERR_FLASH_FS_FULL = 0x20007FCC;
inline constexpr std::uint32_t RDR_ERR_FLASH_SIM_OPEN = 0x20007FCD;

// Returns code - 0x20000000 when that lies in 0..0x8000, else 0.
std::uint32_t RDRErrorNumber(std::uint32_t code);

// Translates a reader status word (signed 32-bit; 16-bit statuses sign-extended
// first) into a result code. 0 gives 0.
std::uint32_t ReaderStatusCode(std::int32_t status);

// Translates the signed 16-bit flash status of a sector reply into a result
// code. 0 gives 0.
std::uint32_t FlashStatusCode(std::int16_t status);

// Short symbolic name of a code ("RDR_ERR_TIMEOUT"), or nullptr for codes
// outside the tables (operating-system errors among them).
const char* RDRErrorName(std::uint32_t code);
