#include "rdr/open/identify.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rdr/core/control.h"
#include "rdr/core/identity.h"
#include "rdr/core/message.h"
#include "rdr/core/result_codes.h"

namespace {

constexpr std::uint32_t IDENTIFY_TIMEOUT_SECONDS = 2;
constexpr std::uint32_t FIRST_READ_NORMAL = 512;
constexpr std::uint32_t FIRST_READ_SMALL = 64;
constexpr int FIRMWARE_NAME_CAPACITY = 30;
constexpr std::uint16_t INFO_QUERY_SIZE = 60;

// "%d" as sscanf reads it: optional white space and sign, then digits; the
// value is clamped to the int range instead of overflowing.
bool ScanInt(const char*& at, std::int32_t& value)
{
    const char* p = at;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(p, &end, 10);
    if (end == p)
        return false;
    value = parsed > INT32_MAX ? INT32_MAX : parsed < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(parsed);
    at = end;
    return true;
}

// Reads the firmware name as "FW%d-%d-%d"; numbers that are not there stay 0.
void ReadFirmwareNumber(const char* name, std::int32_t number[3])
{
    number[0] = number[1] = number[2] = 0;
    if (std::strncmp(name, "FW-31270", 8) == 0) {
        number[0] = 31270;
        return;
    }
    if (std::strncmp(name, "FW", 2) != 0)
        return;
    const char* at = name + 2;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*at != '-')
                return;
            ++at;
        }
        if (!ScanInt(at, number[i]))
            return;
    }
}

bool TimedOut() { return RDRErrorNumber(RDRGetLastError()) == RDRErrorNumber(RDR_ERR_TIMEOUT); }

// The info query (selector 4): a reader that answers it with status 0 and bit 7
// of byte 4 clear does not answer the header queries. A failed query changes
// nothing.
void ReadCapabilities(RdrHandle vhdl)
{
    unsigned char request[INFO_QUERY_SIZE] = {};
    const std::uint32_t selector = INFO_CAPABILITIES;
    std::memcpy(request, &selector, sizeof selector);
    const MessageHeader ohdr{INFO_QUERY_SIZE, CMD_GET_INFO, 0};
    MessageHeader ihdr{INFO_QUERY_SIZE, 0, 0};
    unsigned char reply[INFO_QUERY_SIZE] = {};
    if (!RDRSendReceive(vhdl, &ohdr, request, &ihdr, reply) || DecodeMessageSize(ihdr.Size) < 5)
        return;
    std::uint32_t status;
    std::memcpy(&status, reply, sizeof status);
    if (status == 0 && (reply[4] & 0x80) == 0)
        Head(vhdl)->capabilities &= ~CAP_HEADER_QUERIES;
}

// Reads the firmware name with the first read size set to firstRead; on a
// timeout tries once more with the small first read.
bool ReadFirmwareName(RdrHandle vhdl, std::uint32_t firstRead)
{
    ReaderHead& head = *Head(vhdl);
    char* name = head.firmwareName;
    head.firstReadSize = firstRead;
    name[0] = '\0';
    if (RDRFirmwareString(vhdl, name, FIRMWARE_NAME_CAPACITY))
        return true;
    if (TimedOut()) {
        head.firstReadSize = FIRST_READ_SMALL;
        if (RDRFirmwareString(vhdl, name, FIRMWARE_NAME_CAPACITY))
            return true;
    }
    name[0] = '\0';
    return false;
}

// The firmware name, with the recovery ladder for readers that do not answer
// 512-byte first reads or have stale input queued. True when it was read.
bool ReadFirmwareNameWithRecovery(RdrHandle vhdl)
{
    if (ReadFirmwareName(vhdl, Head(vhdl)->firstReadSize))
        return true;
    if (RDRFlush(vhdl) && ReadFirmwareName(vhdl, FIRST_READ_NORMAL))
        return true;
    return RDRReconnect(vhdl) && ReadFirmwareName(vhdl, FIRST_READ_NORMAL);
}

}  // namespace

bool IdentifyAtOpen(RdrHandle vhdl)
{
    if (!IsReaderHandle(vhdl)) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return false;
    }
    ReaderHead& head = *Head(vhdl);
    head.capabilities = CAP_HEADER_QUERIES;
    head.firstReadSize = FIRST_READ_NORMAL;
    const std::uint32_t timeout = head.timeout;
    head.timeout = IDENTIFY_TIMEOUT_SECONDS;
    ReadCapabilities(vhdl);
    const bool named = ReadFirmwareNameWithRecovery(vhdl);
    ReadFirmwareNumber(head.firmwareName, head.firmwareNumber);
    head.timeout = timeout;

    if (head.firmwareNumber[0] == 0) {
        if (named)
            RDRSetError(RDR_ERR_BAD_CONTENT, vhdl);
        return false;
    }
    return true;
}
