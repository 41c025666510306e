/*
 * Builds and parses the text path of one USB attachment, and gives its usbfs node path.
 * MakeDevicePath pads the ids to four hex digits and the bus and device numbers to three decimals.
 * ParseDevicePath reads them back with HexAfterToken and DecimalAfterToken, which take digits
 * right after the first occurrence of each token.
 */
#include "rdr/usb/device_path.h"

#include <cstdio>
#include <cstring>

std::string MakeDevicePath(const DevicePathParts& parts)
{
    char path[64];
    // Example: bus 1, device 5 and ids 0x0b7e and 0x0100 give
    // "usb#vid_0b7e&pid_0100#bus_001&dev_005".
    std::snprintf(path, sizeof path, "usb#vid_%04x&pid_%04x#bus_%03d&dev_%03d",
                  static_cast<unsigned>(parts.vendorId), static_cast<unsigned>(parts.productId),
                  parts.busnum, parts.devnum);
    return path;
}

std::string DeviceNodePath(const DevicePathParts& parts)
{
    char node[40];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", parts.busnum, parts.devnum);
    return node;
}

namespace {
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Up to maxDigits decimal digits after the first occurrence of token.
std::optional<int> DecimalAfterToken(const char* path, const char* token, int maxDigits)
{
    const char* at = std::strstr(path, token);
    if (at == nullptr)
        return std::nullopt;
    at += std::strlen(token);
    int value = 0, digits = 0;
    // Stops after maxDigits digits: "dev_0057" read with 3 gives 5 and leaves the 7 unread.
    while (digits < maxDigits && at[digits] >= '0' && at[digits] <= '9') {
        value = value * 10 + (at[digits] - '0');
        ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    return value;
}
}  // namespace

std::optional<std::uint16_t> HexAfterToken(const char* path, const char* token)
{
    const char* at = std::strstr(path, token);
    if (at == nullptr)
        return std::nullopt;
    at += std::strlen(token);
    unsigned value = 0;
    int digits = 0;
    // At most four digits are read, so the value always fits 16 bits.
    for (; digits < 4; ++digits) {
        const int d = HexDigit(at[digits]);
        if (d < 0)
            break;
        value = value * 16 + static_cast<unsigned>(d);
    }
    if (digits == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<DevicePathParts> ParseDevicePath(const char* path)
{
    // Only the "usb#" prefix is checked in place; each token is searched anywhere in the path.
    if (path == nullptr || std::strncmp(path, "usb#", 4) != 0)
        return std::nullopt;
    const auto vid = HexAfterToken(path, "vid_");
    const auto pid = HexAfterToken(path, "pid_");
    const auto bus = DecimalAfterToken(path, "#bus_", 3);
    const auto dev = DecimalAfterToken(path, "&dev_", 3);
    if (!vid || !pid || !bus || !dev)
        return std::nullopt;
    return DevicePathParts{*bus, *dev, *vid, *pid};
}
