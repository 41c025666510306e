#include "rdr/usb/discovery.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "rdr/core/alloc.h"
#include "rdr/core/result_codes.h"
#include "rdr/usb/device_path.h"
#include "rdr/usb/udev_devices.h"
#include "rdr/usb/usb_port.h"

namespace {

constexpr std::uint32_t LIST_GROWTH = 10;

// The vendor check on a path: "vid_" followed by the reader vendor, and a
// "pid_" with a number.
bool IsReaderPath(const char* path)
{
    const auto vendor = HexAfterToken(path, "vid_");
    return vendor && *vendor == READER_VENDOR_ID && HexAfterToken(path, "pid_");
}

void ReleaseEntries(std::uint32_t& count, char** list)
{
    while (count > 0)
        std::free(list[--count]);
}

// Appends a copy of path, growing the array by LIST_GROWTH entries when full.
bool Append(std::uint32_t& count, std::uint32_t& capacity, char**& list, const std::string& path)
{
    if (count == capacity) {
        void* grown = RDRAlloc(list, (capacity + LIST_GROWTH) * sizeof(char*), nullptr);
        if (grown == nullptr)
            return false;
        list = static_cast<char**>(grown);
        capacity += LIST_GROWTH;
    }
    auto* copy = static_cast<char*>(RDRAlloc(nullptr, path.size() + 1, nullptr));
    if (copy == nullptr)
        return false;
    std::memcpy(copy, path.c_str(), path.size() + 1);
    list[count++] = copy;
    return true;
}

}  // namespace

bool IsDisabledReaderFamilyDevice(const UsbDeviceInfo& device)
{
    return device.product.compare(0, 2, "QN") == 0 && !device.authorized;
}

int USBDeviceList(std::uint32_t* device_count, char*** device_list)
{
    return USBDeviceListOnPort(nullptr, device_count, device_list);
}

int USBDeviceListOnPort(const char* port, std::uint32_t* device_count, char*** device_list)
{
    if (device_count == nullptr || device_list == nullptr) {
        RDRSetError(RDR_ERR_BAD_PARAM, nullptr);
        return 0;
    }
    *device_count = 0;
    *device_list = nullptr;
    std::optional<UsbPort> wanted;
    if (port != nullptr) {
        wanted = UsbPort::Parse(port);
        if (!wanted) {
            RDRSetError(RDR_ERR_BAD_PARAM, nullptr);
            return 0;
        }
    }
    // Devices are compared as ports, not as the text sysfs gave them; a
    // device whose name is no port path (a root hub) is on no port.
    const auto onWantedPort = [&](const UsbDeviceInfo& device) {
        return !wanted || UsbPort::Parse(device.port) == wanted;
    };

    std::vector<UsbDeviceInfo> devices;
    if (!PlatformListUsbDevices(devices))
        return 0;
    for (const UsbDeviceInfo& device : devices) {
        // A list for one port is not spoilt by a disabled reader elsewhere.
        if (onWantedPort(device) && IsDisabledReaderFamilyDevice(device)) {
            RDRSetError(RDR_ERR_DEVICE_DISABLED, nullptr);
            return 0;
        }
    }

    std::uint32_t count = 0, capacity = 0;
    char** list = nullptr;
    for (const UsbDeviceInfo& device : devices) {
        if (!onWantedPort(device))
            continue;
        const std::string path =
            MakeDevicePath({device.busnum, device.devnum, device.vendorId, device.productId});
        if (!IsReaderPath(path.c_str()))
            continue;
        if (!Append(count, capacity, list, path)) {
            ReleaseEntries(count, list);
            *device_list = list;
            return 0;
        }
    }
    if (count == 0) {
        std::free(list);
        list = nullptr;
    } else if (count < capacity) {
        // A failed trim keeps the longer array; it records nothing.
        if (void* trimmed = std::realloc(list, count * sizeof(char*)))
            list = static_cast<char**>(trimmed);
    }
    *device_count = count;
    *device_list = list;
    return 1;
}

void USBDeviceListFree(std::uint32_t device_count, char** device_list)
{
    if (device_list == nullptr)
        return;
    while (device_count > 0)
        std::free(device_list[--device_count]);
    std::free(device_list);
}
