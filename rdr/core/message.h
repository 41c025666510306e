// The message frame shared by every request and reply.
#pragma once

#include <cstdint>

// 4-byte header of every request and reply; multi-byte fields little-endian on
// the wire (the host is little-endian, so the struct is the wire image).
struct MessageHeader {
    std::uint16_t Size;    // request: data bytes (0..2044); reply: size encoding
    std::uint8_t Command;
    std::uint8_t reserved;
};
static_assert(sizeof(MessageHeader) == 4);

inline constexpr std::uint8_t CMD_GET_INFO = 14;
inline constexpr std::uint8_t CMD_SOFT_BOOT = 122;
inline constexpr std::uint8_t CMD_SECTOR = 0x7E;
inline constexpr std::uint8_t CMD_SH4_FIRMWARE = 127;

inline constexpr std::uint32_t INFO_CAPABILITIES = 4;
inline constexpr std::uint32_t INFO_FIRMWARE = 6;
inline constexpr std::uint32_t INFO_SERIAL = 21;
inline constexpr std::uint32_t INFO_APP_HEADER = 23;
inline constexpr std::uint32_t INFO_BOOT_HEADER = 24;

inline constexpr std::uint32_t MAX_REQUEST_DATA = 2044;

// Byte count of a reply Size (or a capacity) in the size encoding:
// 0x0000-0x7FFF plain, 0x8000-0xBFFF (v & 0x3FFF) * 256, 0xC000-0xFFFF (v & 0x3FFF) * 2048.
constexpr std::uint32_t DecodeMessageSize(std::uint16_t size)
{
    switch (size >> 14) {
    case 2: return (size & 0x3FFFu) * 256u;
    case 3: return (size & 0x3FFFu) * 2048u;
    default: return size;
    }
}

// Bytes on the wire for a request carrying n data bytes: header plus data,
// padded to the next multiple of 64.
constexpr std::uint32_t PaddedRequestLength(std::uint32_t n)
{
    return (n + 4 + 63) / 64 * 64;
}
