/*
 * Lists the USB devices that are present through libudev. It enumerates the "usb" subsystem
 * filtered to whole devices, rebuilds each entry from its syspath, reads the numeric sysattrs and
 * fills a UsbDeviceInfo, including a hardware ID built from vendor, product and revision. Every
 * libudev object is held by a UdevPtr, so each early return releases the context, the enumeration
 * and the current device. A failure to list is recorded with RDRSetError and no handle, while a
 * single unreadable device is skipped and is not an error. DeviceOnPort is built on the full
 * listing and matches ports by their parsed numbers.
 */
#include "rdr/usb/udev_devices.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string_view>

#include <libudev.h>

#include "rdr/usb/usb_port.h"

#include "rdr/core/handle.h"

namespace {

// One call operator per libudev type, so the single alias UdevPtr<T> picks the matching unref when
// the pointer is destroyed.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T> using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// Parses a sysattr as a number in the given base; false when absent or not a
// number.
bool ReadNumber(udev_device* dev, const char* attr, int base, long& value)
{
    const char* text = udev_device_get_sysattr_value(dev, attr);
    if (text == nullptr)
        return false;
    // errno is cleared first because strtol reports an out-of-range value only through errno. The
    // check end != text rejects an empty or non-numeric attribute.
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, base);
    return end != text && errno == 0;
}

// Callers clear errno before the libudev call, so a value seen here was set by that call and not
// left over from earlier.
std::uint32_t OsErrorOr(std::uint32_t fallback)
{
    return errno != 0 ? static_cast<std::uint32_t>(errno) : fallback;
}

}  // namespace

bool PlatformListUsbDevices(std::vector<UsbDeviceInfo>& out)
{
    out.clear();
    // Cleared so that OsErrorOr reports only what udev_new or udev_enumerate_new set; ENOMEM is
    // used when they set nothing.
    errno = 0;
    UdevPtr<udev> context(udev_new());
    if (!context) {
        RDRSetError(OsErrorOr(ENOMEM), nullptr);
        return false;
    }
    UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate) {
        RDRSetError(OsErrorOr(ENOMEM), nullptr);
        return false;
    }
    // The three setup calls are chained. Each runs only while the previous one returned a
    // non-negative value, and the first negative result, a negated errno, is recorded below.
    int rc = udev_enumerate_add_match_subsystem(enumerate.get(), "usb");
    if (rc >= 0)
        rc = udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "usb_device");
    if (rc >= 0)
        rc = udev_enumerate_scan_devices(enumerate.get());
    if (rc < 0) {
        RDRSetError(static_cast<std::uint32_t>(-rc), nullptr);
        return false;
    }

    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get()))
    {
        const char* syspath = udev_list_entry_get_name(entry);
        UdevPtr<udev_device> dev(udev_device_new_from_syspath(context.get(), syspath));
        if (!dev)
            continue;  // left between the scan and now
        const char* devtype = udev_device_get_devtype(dev.get());
        // The enumeration already filtered on DEVTYPE; this repeats the check on the device as it
        // is read now.
        if (devtype == nullptr || std::string_view(devtype) != "usb_device")
            continue;

        long vendor = 0, product = 0, bcd = 0, busnum = 0, devnum = 0;
        // Vendor, product, bus and device number are required. bcdDevice is optional and reads as
        // 0, which gives REV_0000 in the hardware ID.
        if (!ReadNumber(dev.get(), "idVendor", 16, vendor) ||
            !ReadNumber(dev.get(), "idProduct", 16, product) ||
            !ReadNumber(dev.get(), "busnum", 10, busnum) ||
            !ReadNumber(dev.get(), "devnum", 10, devnum))
            continue;
        if (!ReadNumber(dev.get(), "bcdDevice", 16, bcd))
            bcd = 0;

        UsbDeviceInfo info;
        info.syspath = syspath;
        if (const char* sysname = udev_device_get_sysname(dev.get()))
            info.port = sysname;
        if (const char* node = udev_device_get_devnode(dev.get()))
            info.devnode = node;
        info.vendorId = static_cast<std::uint16_t>(vendor);
        info.productId = static_cast<std::uint16_t>(product);
        info.bcdDevice = static_cast<std::uint16_t>(bcd);
        // With uint16 values each %04X field has exactly four digits, e.g.
        // "USB\VID_1234&PID_5678&REV_0100" is 30 characters plus the NUL, well inside 48.
        char hardwareId[48];
        std::snprintf(hardwareId, sizeof hardwareId, "USB\\VID_%04X&PID_%04X&REV_%04X",
                      static_cast<unsigned>(info.vendorId), static_cast<unsigned>(info.productId),
                      static_cast<unsigned>(info.bcdDevice));
        info.hardwareId = hardwareId;
        if (const char* name = udev_device_get_sysattr_value(dev.get(), "product"))
            info.product = name;
        const char* authorized = udev_device_get_sysattr_value(dev.get(), "authorized");
        // A missing "authorized" attribute counts as authorized; only a value whose first
        // character is '0' marks the device as not.
        info.authorized = authorized == nullptr || authorized[0] != '0';
        info.busnum = static_cast<int>(busnum);
        info.devnum = static_cast<int>(devnum);
        out.push_back(std::move(info));
    }
    return true;
}

std::optional<UsbDeviceInfo> DeviceOnPort(const UsbPort& port)
{
    // Returns the first device whose sysname parses to an equal port. A listing failure, already
    // recorded, gives nothing, and so does a sysname that is not a port path.
    std::vector<UsbDeviceInfo> devices;
    if (PlatformListUsbDevices(devices))
        for (UsbDeviceInfo& device : devices)
            if (UsbPort::Parse(device.port) == port)
                return std::move(device);
    return std::nullopt;
}

std::optional<UsbDeviceInfo> DeviceOnPort(const std::string& port)
{
    // The text is parsed before anything else, so a malformed port never causes a device listing.
    const std::optional<UsbPort> parsed = UsbPort::Parse(port);
    return parsed ? DeviceOnPort(*parsed) : std::nullopt;
}
