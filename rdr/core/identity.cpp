/*
 * Answers identity queries over CMD_GET_INFO exchanges. GetInfo sends a selector and pulls out the
 * leading 32-bit status, Reply::Text bounds a text inside the received data, and CopyOut hands it
 * to the caller with strncpy semantics. Each public query opens a call frame first, and the
 * platform tests called from inside those frames re-enter the frame on the same thread. Firmware
 * names fall back to the separate CMD_SH4_FIRMWARE exchange when the info query returns particular
 * statuses.
 */
#include "rdr/core/identity.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "rdr/core/control.h"
#include "rdr/core/result_codes.h"

namespace {

// Matched only against firmwareNumber[0], the first number read from the firmware name at open.
constexpr std::array<std::int32_t, 3> SH4_FIRMWARE{31228, 31253, 31270};
constexpr std::array<std::int32_t, 10> FX2_FIRMWARE{31261, 31316, 31347, 31352, 31375,
                                                     31382, 31394, 31408, 31444, 31449};

constexpr std::int32_t STATUS_UNSUPPORTED = -266;  // 0xFEF6 sign-extended
constexpr std::size_t SERIAL_MAX = 30;
constexpr std::size_t FIRMWARE_MAX = 30;
constexpr std::size_t SH4_FIRMWARE_MAX = 14;
constexpr std::size_t SHORT_INFO_CAPACITY = 40;
constexpr std::size_t HEADER_INFO_CAPACITY = 2044;
constexpr std::size_t SH4_REPLY_CAPACITY = 24;
// Byte offsets of the text within the info reply and within the CMD_SH4_FIRMWARE reply.
constexpr std::size_t INFO_TEXT_OFFSET = 8;
constexpr std::size_t SH4_TEXT_OFFSET = 4;

template <std::size_t N>
bool InSet(RdrHandle vhdl, const std::array<std::int32_t, N>& set)
{
    // The frame holds the handle lock while firmwareNumber is read; an invalid handle yields false
    // with RDR_ERR_BAD_PARAM recorded.
    if (!FrameEnter(vhdl))
        return false;
    const std::int32_t number = Head(vhdl)->firmwareNumber[0];
    const bool found = std::find(set.begin(), set.end(), number) != set.end();
    FrameExit(vhdl, 0);
    return found;
}

// The data of one reply, bounded by what arrived.
struct Reply {
    const unsigned char* data;
    std::size_t size;

    // The text at offset: up to its first NUL, limit characters or the end of
    // the data. Fails with RDR_ERR_INCOMPLETE_MSG when the data end before offset.
    bool Text(RdrHandle vhdl, std::size_t offset, std::size_t limit, std::string_view& text) const
    {
        // A size equal to offset is accepted and yields an empty text.
        if (size < offset) {
            RDRSetError(RDR_ERR_INCOMPLETE_MSG, vhdl);
            return false;
        }
        const auto* start = reinterpret_cast<const char*>(data + offset);
        // With 20 bytes received, offset 8 and limit 30, strnlen looks at no more than 12 bytes,
        // so a text lacking a NUL never reads past the reply.
        text = {start, strnlen(start, std::min(size - offset, limit))};
        return true;
    }
};

// Sends CMD_GET_INFO for selector; capacity is the size of buffer. Fails with
// the exchange's code, or RDR_ERR_INCOMPLETE_MSG when the reply has no status.
bool GetInfo(RdrHandle vhdl, std::uint32_t selector, unsigned char* buffer, std::uint16_t capacity,
             Reply& reply, std::int32_t& status)
{
    // Eight request bytes: the selector and a zero word.
    std::uint32_t request[2] = {selector, 0};
    const MessageHeader ohdr{sizeof request, CMD_GET_INFO, 0};
    // The capacity travels in ihdr.Size; the reply header overwrites it, and its size encoding is
    // decoded below.
    MessageHeader ihdr{capacity, 0, 0};
    if (!RDRSendReceive(vhdl, &ohdr, request, &ihdr, buffer))
        return false;
    reply = Reply{buffer, DecodeMessageSize(ihdr.Size)};
    if (reply.size < sizeof status) {
        RDRSetError(RDR_ERR_INCOMPLETE_MSG, vhdl);
        return false;
    }
    // memcpy avoids an unaligned int read from the byte buffer.
    std::memcpy(&status, buffer, sizeof status);
    return true;
}

// The strncpy-style copy to the caller's buffer with its overrun rule.
int CopyOut(RdrHandle vhdl, std::string_view text, char* out, int length)
{
    // A zero or negative length copies nothing and always ends in RDR_ERR_BUFFER_OVERRUN.
    const std::size_t room = length > 0 ? static_cast<std::size_t>(length) : 0;
    const std::size_t copied = std::min(text.size(), room);
    std::memcpy(out, text.data(), copied);
    std::memset(out + copied, 0, room - copied);
    // With text "ABC", length 4 copies three characters plus a NUL and returns 1; length 3 copies
    // three characters, no NUL, and records an overrun.
    if (text.size() >= room) {
        RDRSetError(RDR_ERR_BUFFER_OVERRUN, vhdl);
        return 0;
    }
    return 1;
}

// The info query behind the serial and header texts: the reader's
// "unsupported" status becomes RDR_ERR_NOT_SUPPORTED, any other failing status
// is translated, and the text (at most limit characters) is copied to out.
int InfoText(RdrHandle vhdl, std::uint32_t selector, std::uint16_t capacity, std::size_t limit,
             char* out, int length)
{
    unsigned char buffer[HEADER_INFO_CAPACITY];
    Reply reply{};
    std::int32_t status = 0;
    if (!GetInfo(vhdl, selector, buffer, capacity, reply, status))
        return 0;
    // Checked before RDRErrorCheck, which would map -266 to RDR_ERR_READER_UNSUPPORTED (0x2000000C
    // + 5) instead of RDR_ERR_NOT_SUPPORTED.
    if (status == STATUS_UNSUPPORTED) {
        RDRSetError(RDR_ERR_NOT_SUPPORTED, vhdl);
        return 0;
    }
    if (RDRErrorCheck(vhdl, status))
        return 0;
    std::string_view text;
    if (!reply.Text(vhdl, INFO_TEXT_OFFSET, limit, text))
        return 0;
    return CopyOut(vhdl, text, out, length);
}

int HeaderQuery(RdrHandle vhdl, std::uint32_t selector, char* hdr, int length)
{
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    if ((Head(vhdl)->capabilities & CAP_HEADER_QUERIES) == 0) {
        RDRSetError(RDR_ERR_NOT_SUPPORTED, vhdl);
        return frame.exit(0);
    }
    if (hdr == nullptr) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return frame.exit(0);
    }
    // These tests re-enter the frame already held here; HandleLock's owner check keeps the nested
    // entry from blocking.
    if (RDRIsFX2Based(vhdl) || RDRIsSH4Based(vhdl)) {
        RDRSetError(RDR_ERR_NOT_SUPPORTED, vhdl);
        return frame.exit(0);
    }
    // Capacity and limit are both 2044, so only the received size and the text's NUL bound the
    // text.
    return frame.exit(InfoText(vhdl, selector, HEADER_INFO_CAPACITY, HEADER_INFO_CAPACITY, hdr, length));
}

// The firmware name of a reader that answers the info query the SH4 way.
int Sh4FirmwareName(RdrHandle vhdl, char* name, int length)
{
    const MessageHeader ohdr{0, CMD_SH4_FIRMWARE, 0};
    MessageHeader ihdr{SH4_REPLY_CAPACITY, 0, 0};
    unsigned char buffer[SH4_REPLY_CAPACITY];
    if (!RDRSendReceive(vhdl, &ohdr, nullptr, &ihdr, buffer))
        return 0;
    const Reply reply{buffer, DecodeMessageSize(ihdr.Size)};
    // Read unsigned here: any nonzero status, not only a translated one, means
    // RDR_ERR_NOT_SUPPORTED.
    std::uint16_t status;
    if (reply.size < sizeof status) {
        RDRSetError(RDR_ERR_INCOMPLETE_MSG, vhdl);
        return 0;
    }
    std::memcpy(&status, buffer, sizeof status);
    if (status != 0) {
        RDRSetError(RDR_ERR_NOT_SUPPORTED, vhdl);
        return 0;
    }
    std::string_view text;
    if (!reply.Text(vhdl, SH4_TEXT_OFFSET, SH4_FIRMWARE_MAX, text))
        return 0;
    return CopyOut(vhdl, text, name, length);
}

}  // namespace

int RDRIsSH4Based(RdrHandle vhdl) { return InSet(vhdl, SH4_FIRMWARE) ? 1 : 0; }

int RDRIsFX2Based(RdrHandle vhdl) { return InSet(vhdl, FX2_FIRMWARE) ? 1 : 0; }

int RDRSerialString(RdrHandle vhdl, char* name, int length)
{
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    if (name == nullptr) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return frame.exit(0);
    }
    // SH4-based readers are refused before any exchange is sent.
    if (RDRIsSH4Based(vhdl)) {
        RDRSetError(RDR_ERR_NOT_SUPPORTED, vhdl);
        return frame.exit(0);
    }
    return frame.exit(InfoText(vhdl, INFO_SERIAL, SHORT_INFO_CAPACITY, SERIAL_MAX, name, length));
}

int RDRFirmwareString(RdrHandle vhdl, char* name, int length)
{
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    if (name == nullptr) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return frame.exit(0);
    }
    unsigned char buffer[SHORT_INFO_CAPACITY];
    Reply reply{};
    std::int32_t status = 0;
    if (!GetInfo(vhdl, INFO_FIRMWARE, buffer, SHORT_INFO_CAPACITY, reply, status))
        return frame.exit(0);
    // (status & 0xFFFF) == 0xFFFF holds for -1 and for 0x0000FFFF alike. Those statuses and status
    // 6 switch to the second exchange, whose 14-character limit then applies.
    if ((status & 0xFFFF) == 0xFFFF || status == 6)
        return frame.exit(Sh4FirmwareName(vhdl, name, length));
    if (RDRErrorCheck(vhdl, status))
        return frame.exit(0);
    std::string_view text;
    if (!reply.Text(vhdl, INFO_TEXT_OFFSET, FIRMWARE_MAX, text))
        return frame.exit(0);
    return frame.exit(CopyOut(vhdl, text, name, length));
}

// Both headers share one path and differ only in the info selector.
int RDRAppHeader(RdrHandle vhdl, char* hdr, int length) { return HeaderQuery(vhdl, INFO_APP_HEADER, hdr, length); }

int RDRBootHeader(RdrHandle vhdl, char* hdr, int length) { return HeaderQuery(vhdl, INFO_BOOT_HEADER, hdr, length); }
