// USB devices arriving and leaving, as udev announces them: a libudev
// monitor, read when its descriptor polls readable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rdr/usb/udev_devices.h"
#include "rdr/usb/usb_port.h"

struct udev;
struct udev_monitor;

struct UsbEvent {
    bool added = false;     // "add"; otherwise "remove"
    UsbPort port;           // the port of the device, from its sysfs name ("1-1.4")
    std::uint16_t vendorId = 0, productId = 0;  // 0 when not known (a removal)
    int devnum = 0;         // the attachment's device number; 0 when not known
};

class ArrivalMonitor {
public:
    ArrivalMonitor() = default;
    ~ArrivalMonitor();
    ArrivalMonitor(const ArrivalMonitor&) = delete;
    ArrivalMonitor& operator=(const ArrivalMonitor&) = delete;

    // Starts listening; the reason when it cannot. Devices present before
    // this are not announced: list them after it.
    std::string Start();
    // The descriptor to poll for readable.
    int fd() const;
    // The events of USB devices (not their interfaces) received so far;
    // devices whose sysfs name is no port path (root hubs) are left out.
    std::vector<UsbEvent> Receive();

private:
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
};
