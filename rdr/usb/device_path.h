// Device paths of USB readers.
//
// A path names one attachment of a device, by its bus and device numbers,
// which a device that leaves the bus and comes back does not get again:
//   usb#vid_0b7e&pid_0100#bus_001&dev_005
// The lower-case "vid_" and "pid_" tokens let the vendor check read the ids
// from the path itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct DevicePathParts {
    int busnum;
    int devnum;
    std::uint16_t vendorId;
    std::uint16_t productId;
};

std::string MakeDevicePath(const DevicePathParts& parts);

// The usbfs node of that attachment, "/dev/bus/usb/BBB/DDD": the file whose
// permissions decide who may open the reader.
std::string DeviceNodePath(const DevicePathParts& parts);

// Reads up to four hex digits right after the first occurrence of token
// ("vid_", "pid_") in path; nothing when the token or the digits are missing.
std::optional<std::uint16_t> HexAfterToken(const char* path, const char* token);

// The parts of a path made by MakeDevicePath; nothing for any other text.
std::optional<DevicePathParts> ParseDevicePath(const char* path);
