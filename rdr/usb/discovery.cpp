#include "rdr/usb/discovery.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "rdr/core/control.h"
#include "rdr/core/identity.h"
#include "rdr/core/result_codes.h"
#include "rdr/usb/device_path.h"
#include "rdr/usb/platform.h"
#include "rdr/usb/udev_devices.h"
#include "rdr/usb/usb_reader.h"

namespace {

constexpr std::uint32_t LIST_GROWTH = 10;
constexpr std::uint32_t USB_TIMEOUT_SECONDS = 2;
constexpr std::uint32_t USB_LARGEST_READ = 0x500000;
constexpr std::uint32_t FIRST_READ_NORMAL = 512;
constexpr std::uint32_t FIRST_READ_SMALL = 64;
constexpr int FIRMWARE_NAME_CAPACITY = 30;
constexpr std::uint16_t INFO_QUERY_SIZE = 60;

// The device open that the last open on this thread failed at, if any.
thread_local UsbOpenFailure lastOpenFailure{};
thread_local bool lastOpenFailed = false;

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
        void* grown = PlatformAlloc(list, (capacity + LIST_GROWTH) * sizeof(char*), nullptr);
        if (grown == nullptr)
            return false;
        list = static_cast<char**>(grown);
        capacity += LIST_GROWTH;
    }
    auto* copy = static_cast<char*>(PlatformAlloc(nullptr, path.size() + 1, nullptr));
    if (copy == nullptr)
        return false;
    std::memcpy(copy, path.c_str(), path.size() + 1);
    list[count++] = copy;
    return true;
}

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
void ReadCapabilities(UsbReader& reader)
{
    unsigned char request[INFO_QUERY_SIZE] = {};
    const std::uint32_t selector = INFO_CAPABILITIES;
    std::memcpy(request, &selector, sizeof selector);
    const MessageHeader ohdr{INFO_QUERY_SIZE, CMD_GET_INFO, 0};
    MessageHeader ihdr{INFO_QUERY_SIZE, 0, 0};
    unsigned char reply[INFO_QUERY_SIZE] = {};
    if (!RDRSendReceive(&reader, &ohdr, request, &ihdr, reply) || DecodeMessageSize(ihdr.Size) < 5)
        return;
    std::uint32_t status;
    std::memcpy(&status, reply, sizeof status);
    if (status == 0 && (reply[4] & 0x80) == 0)
        reader.head.capabilities &= ~CAP_HEADER_QUERIES;
}

// Reads the firmware name with the first read size set to firstRead; on a
// timeout tries once more with the small first read.
bool ReadFirmwareName(UsbReader& reader, std::uint32_t firstRead)
{
    char* name = reader.head.firmwareName;
    reader.head.firstReadSize = firstRead;
    name[0] = '\0';
    if (RDRFirmwareString(&reader, name, FIRMWARE_NAME_CAPACITY))
        return true;
    if (TimedOut()) {
        reader.head.firstReadSize = FIRST_READ_SMALL;
        if (RDRFirmwareString(&reader, name, FIRMWARE_NAME_CAPACITY))
            return true;
    }
    name[0] = '\0';
    return false;
}

// The firmware name, with the recovery ladder for readers that do not answer
// 512-byte first reads or have stale input queued. True when it was read.
bool ReadFirmwareNameWithRecovery(UsbReader& reader)
{
    char* name = reader.head.firmwareName;
    if (RDRFirmwareString(&reader, name, FIRMWARE_NAME_CAPACITY))
        return true;
    if (TimedOut()) {
        reader.head.firstReadSize = FIRST_READ_SMALL;
        if (RDRFirmwareString(&reader, name, FIRMWARE_NAME_CAPACITY))
            return true;
    }
    name[0] = '\0';
    if (RDRFlush(&reader) && ReadFirmwareName(reader, FIRST_READ_NORMAL))
        return true;
    return RDRReconnect(&reader) && ReadFirmwareName(reader, FIRST_READ_NORMAL);
}

void Release(UsbReader* reader)
{
    PlatformClose(reader);
    // A store right before delete is dead to the compiler, which drops it;
    // a volatile store stays, so a stale handle fails the signature check.
    *static_cast<volatile std::uint32_t*>(&reader->head.signature) = 0;
    delete reader;
}

int CloseUsbReader(RdrHandle vhdl)
{
    if (!IsReaderHandle(vhdl)) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return 0;
    }
    Release(AsUsbReader(vhdl));
    return 1;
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

    std::vector<UsbDeviceInfo> devices;
    if (!PlatformListUsbDevices(devices))
        return 0;
    for (const UsbDeviceInfo& device : devices) {
        // A list for one port is not spoilt by a disabled reader elsewhere.
        if ((port == nullptr || device.port == port) && IsDisabledReaderFamilyDevice(device)) {
            RDRSetError(RDR_ERR_DEVICE_DISABLED, nullptr);
            return 0;
        }
    }

    std::uint32_t count = 0, capacity = 0;
    char** list = nullptr;
    for (const UsbDeviceInfo& device : devices) {
        if (port != nullptr && device.port != port)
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

RdrHandle RDROpenUSB()
{
    return RDROpenUSBOnPort(nullptr);
}

RdrHandle RDROpenUSBOnPort(const char* port)
{
    lastOpenFailed = false;
    std::uint32_t count = 0;
    char** list = nullptr;
    if (!USBDeviceListOnPort(port, &count, &list)) {
        USBDeviceListFree(count, list);
        return RDR_INVALID_HANDLE;
    }
    if (count == 0) {
        RDRSetError(RDR_ERR_NOT_FOUND, nullptr);
        return RDR_INVALID_HANDLE;
    }
    char path[DEVICE_PATH_CAPACITY];
    const bool fits = std::strlen(list[0]) < sizeof path;
    if (fits)
        std::strcpy(path, list[0]);
    USBDeviceListFree(count, list);
    if (!fits) {
        RDRSetError(ENAMETOOLONG, nullptr);
        return RDR_INVALID_HANDLE;
    }
    return RDROpenUSBPath(path);
}

RdrHandle RDROpenUSBPath(const char* path)
{
    lastOpenFailed = false;
    if (path == nullptr) {
        RDRSetError(RDR_ERR_BAD_PARAM, nullptr);
        return RDR_INVALID_HANDLE;
    }
    if (std::strlen(path) >= DEVICE_PATH_CAPACITY) {
        RDRSetError(ENAMETOOLONG, nullptr);
        return RDR_INVALID_HANDLE;
    }
    // Value-initialised: every field not set below starts zeroed.
    auto* reader = new (std::nothrow) UsbReader();
    if (reader == nullptr) {
        RDRSetError(RDR_ERR_NO_MEMORY, nullptr);
        return RDR_INVALID_HANDLE;
    }
    ReaderHead& head = reader->head;
    head.signature = READER_SIGNATURE;
    head.close = CloseUsbReader;
    head.capabilities = CAP_HEADER_QUERIES;
    head.timeout = USB_TIMEOUT_SECONDS;
    head.largestRead = USB_LARGEST_READ;
    head.firstReadSize = FIRST_READ_NORMAL;
    std::strcpy(reader->devicePath, path);

    // Bytes queued before the open answer a request of another connection,
    // whose later bytes may still come: the handle starts out of step then.
    bool quiet = false;
    if (!PlatformOpen(reader->devicePath, reader, &quiet)) {
        std::strcpy(lastOpenFailure.devicePath, reader->devicePath);
        lastOpenFailure.error = RDRGetLastError();
        lastOpenFailed = true;
        Release(reader);
        return RDR_INVALID_HANDLE;
    }

    reader->outOfStep = !quiet;

    const std::uint32_t timeout = head.timeout;
    head.timeout = USB_TIMEOUT_SECONDS;
    ReadCapabilities(*reader);
    const bool named = ReadFirmwareNameWithRecovery(*reader);
    ReadFirmwareNumber(head.firmwareName, head.firmwareNumber);
    head.timeout = timeout;

    if (head.firmwareNumber[0] == 0) {
        if (named)
            RDRSetError(RDR_ERR_BAD_CONTENT, reader);
        Release(reader);
        return RDR_INVALID_HANDLE;
    }
    return reader;
}

int USBLastOpenFailure(UsbOpenFailure* failure)
{
    if (!lastOpenFailed || failure == nullptr)
        return 0;
    *failure = lastOpenFailure;
    return 1;
}
