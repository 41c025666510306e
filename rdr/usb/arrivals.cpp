/*
 * Wraps a libudev monitor that reports whole USB devices being added and removed. Start creates
 * the udev context and a netlink monitor filtered to usb_device, fd exposes its descriptor for
 * polling, and Receive drains the queued events into UsbEvent values. The destructor releases the
 * monitor before the context, and either may be null when Start stopped early.
 */
#include "rdr/usb/arrivals.h"

#include <libudev.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Parses a hex id such as "0b7e" into 0x0B7E; null text, text with no leading hex digit, or a
// value above 0xFFFF gives 0, the unknown id.
std::uint16_t HexValue(const char* text)
{
    if (!text)
        return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    return end != text && value <= 0xFFFF ? static_cast<std::uint16_t>(value) : 0;
}

// Accepts only 1..99999; null, non-numeric, zero or negative text gives 0, the unknown device
// number.
int DecimalValue(const char* text)
{
    if (!text)
        return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && value > 0 && value < 100000 ? static_cast<int>(value) : 0;
}

// A value of the event, else the attribute of the device.
const char* PropertyOrAttribute(udev_device* device, const char* property, const char* attribute)
{
    if (const char* value = udev_device_get_property_value(device, property))
        return value;
    return udev_device_get_sysattr_value(device, attribute);
}

}  // namespace

ArrivalMonitor::~ArrivalMonitor()
{
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
}

std::string ArrivalMonitor::Start()
{
    udev_ = udev_new();
    if (!udev_)
        return std::string("cannot start libudev: ") + std::strerror(errno);
    // Events after udev has applied its rules: a device's node then has the
    // permissions the rules give it.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor_)
        return std::string("cannot listen for udev events: ") + std::strerror(errno);
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0)
        return std::string("cannot listen for udev events: ") + std::strerror(errno);
    return {};
}

int ArrivalMonitor::fd() const { return udev_monitor_get_fd(monitor_); }

std::vector<UsbEvent> ArrivalMonitor::Receive()
{
    std::vector<UsbEvent> events;
    // The socket is non-blocking: receive until it has nothing more. Each
    // call takes one datagram; the count of queued ones is bounded by the
    // socket's buffer.
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(device);
        const char* subsystem = udev_device_get_subsystem(device);
        const char* devtype = udev_device_get_devtype(device);
        const char* sysname = udev_device_get_sysname(device);
        const bool usbDevice = subsystem && devtype && std::strcmp(subsystem, "usb") == 0 &&
                               std::strcmp(devtype, "usb_device") == 0;
        // Names that UsbPort::Parse rejects yield no port, so those events are dropped below.
        const std::optional<UsbPort> port = sysname ? UsbPort::Parse(sysname) : std::nullopt;
        // Only "add" and "remove" become events; any other action is skipped.
        if (usbDevice && action && port && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0)) {
            UsbEvent event{false, *port};
            event.added = std::strcmp(action, "add") == 0;
            event.devnum = DecimalValue(PropertyOrAttribute(device, "DEVNUM", "devnum"));
            // Ids are read only for an arrival; a removal keeps them 0.
            if (event.added) {
                event.vendorId = HexValue(udev_device_get_sysattr_value(device, "idVendor"));
                event.productId = HexValue(udev_device_get_sysattr_value(device, "idProduct"));
            }
            events.push_back(std::move(event));
        }
        // Every received device is unreferenced, whether it became an event or not.
        udev_device_unref(device);
    }
    return events;
}
