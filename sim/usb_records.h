// What a reader looks like to the host before any exchange: its USB
// descriptors, string descriptors, and the sysfs/udev records that umockdev
// turns into a device and its interface.
#pragma once

#include "sim/simulator.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pvsim {

inline constexpr std::uint8_t kStringManufacturer = 1;
inline constexpr std::uint8_t kStringProduct = 2;
inline constexpr std::uint8_t kStringSerial = 3;

// Where one attachment of a reader sits on the bus.
struct BusAddress {
    unsigned bus = 1;
    unsigned port = 1;    // 1-<port> in sysfs
    unsigned devnum = 2;  // changes with every enumeration
    std::string portPath() const;       // "1-<port>": the sysfs name, kept across re-enumeration
    std::string sysPath() const;        // /sys/devices/...; as umockdev wants it
    std::string interfacePath() const;  // the interface's sysfs path
    std::string devNode() const;        // /dev/bus/usb/BBB/DDD
};

// Device descriptor followed by the configuration with one interface that has
// a bulk IN and a bulk OUT endpoint: the "descriptors" sysfs attribute.
std::vector<std::uint8_t> Descriptors(const Identity& id);
// The configuration descriptor alone, as GET_DESCRIPTOR returns it.
std::vector<std::uint8_t> ConfigDescriptor(const Identity& id);
// A string descriptor (index 0: the language list); empty when there is none.
std::vector<std::uint8_t> StringDescriptor(const Identity& id, std::uint8_t index);

// The umockdev record (P:/E:/A:/H: lines) of the device and its interface.
std::string DeviceRecord(const Identity& id, const BusAddress& at);

}  // namespace pvsim
