// The present USB devices as libudev reports them. This is the one place that
// lists USB devices; the reader discovery and the engine's reader locate both
// build on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct UsbDeviceInfo {
    std::string syspath;     // sysfs path of the device
    std::string port;        // its port path, the sysfs name ("1-1.4"): the same
                             // after the device leaves the bus and comes back
    std::string devnode;     // its /dev/bus/usb node ("" when it has none)
    std::string hardwareId;  // "USB\VID_%04X&PID_%04X&REV_%04X"
    std::string product;     // sysattr "product" ("" when absent)
    bool authorized;         // sysattr "authorized" is not "0"
    int busnum;              // sysattr "busnum"
    int devnum;              // sysattr "devnum"
    std::uint16_t vendorId, productId, bcdDevice;
};

// Fills out with every present USB device (subsystem "usb", devtype
// "usb_device") in libudev's enumeration order. Devices whose idVendor,
// idProduct, busnum or devnum cannot be read are left out; a missing bcdDevice
// reads as 0. Returns false when libudev cannot list the devices; the OS error
// is then recorded as the result code (RDRSetError, no handle).
bool PlatformListUsbDevices(std::vector<UsbDeviceInfo>& out);

class UsbPort;
// The USB device on port now, if there is one (and the devices can be listed).
std::optional<UsbDeviceInfo> DeviceOnPort(const UsbPort& port);
// The same for a port given as its port path; nothing when it is no port path.
std::optional<UsbDeviceInfo> DeviceOnPort(const std::string& port);
