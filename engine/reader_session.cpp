#include "engine/reader_session.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "engine/session_log.h"
#include "engine/string_printf.h"
#include "rdr/core/control.h"
#include "rdr/core/identity.h"
#include "rdr/flash/copy.h"
#include "rdr/usb/discovery.h"
#include "rdr/usb/udev_devices.h"

RdrHandle readerHandle = nullptr;

std::int64_t SecondsClock()
{
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

constexpr int kHeaderAreaSize = 1024;

// Opens afresh and runs one identity query, logging under the query's name.
int ReadIdentity(const char* name, int (*query)(RdrHandle, char*, int), IdentityBuffer& buffer)
{
    if (RdrOpen() != 0) {
        LogLine(StringPrintf("%s::RdrOpen() - failed", name));
        return kReaderNotOpened;
    }
    const int ret = query(readerHandle, buffer.data(), static_cast<int>(buffer.size()));
    if (ret == 0)
        LogLine(StringPrintf("%s::%s() - ret = %d", name, name, ret));
    return ret;
}

}  // namespace

int RdrOpen()
{
    // Closing an empty or invalid handle fails harmlessly inside the library.
    RDRClose(readerHandle);
    readerHandle = nullptr;
    readerHandle = RDROpenUSB();
    if (readerHandle == RDR_INVALID_HANDLE) {
        LogLine(StringPrintf("RdrOpen::RDROpenUSB() - rdrHdl = %d", -1));
        return kReaderNotOpened;
    }
    return 0;
}

bool RdrSoftBoot(const std::atomic<bool>* stop)
{
    if (RdrOpen() != 0) {
        LogLine("RdrSoftBoot::RdrOpen() - failed");
        return false;
    }
    const int ret = RDRSoftBoot(readerHandle, 1, stop);
    if (ret == 0 && !(stop && stop->load())) {
        LogLine(StringPrintf("RdrSoftBoot::RdrSoftBoot() - ret = %d", ret));
        return false;
    }
    return true;
}

int RdrFirmwareString(IdentityBuffer& buffer)
{
    return ReadIdentity("RDRFirmwareString", RDRFirmwareString, buffer);
}

int RdrSerialString(IdentityBuffer& buffer)
{
    return ReadIdentity("RDRSerialString", RDRSerialString, buffer);
}

std::string BootStringFromHeader(std::string_view headerArea)
{
    auto at = [&](std::size_t i) { return i < headerArea.size() ? headerArea[i] : '\0'; };
    std::string boot;
    for (std::size_t i = 17; i <= 23; ++i)
        boot += at(i);
    boot += '-';
    boot += at(51);
    boot += at(52);
    boot += '-';
    boot += at(54);
    boot += at(55);
    return boot.substr(0, boot.find('\0'));
}

void RdrBootString(IdentityBuffer& buffer)
{
    // Zero-filled, so a header shorter than the places read gives zeros there.
    std::array<char, kHeaderAreaSize> bootHeader{};
    std::array<char, kHeaderAreaSize> appHeader{};
    if (!RDRBootHeader(readerHandle, bootHeader.data(), kHeaderAreaSize) ||
        !RDRAppHeader(readerHandle, appHeader.data(), kHeaderAreaSize))
        return;
    const std::string boot = BootStringFromHeader({bootHeader.data(), bootHeader.size()});
    std::memcpy(buffer.data(), boot.c_str(), boot.size() + 1);
}

int RdrCopyFile(const std::string& localPath, const std::string& readerPath)
{
    const int ret = F_cp(readerHandle, localPath.c_str(), readerPath.c_str());
    if (ret == 0)
        LogLine(StringPrintf("RdrCopyFile::F_cp() - ret = %d", ret));
    return ret;
}

int CheckConnection(const std::atomic<bool>* stop)
{
    if (readerHandle == nullptr)
        return -2;
    const std::int64_t deadline = SecondsClock() + 5;
    std::array<char, 30> area{};
    while (SecondsClock() < deadline) {
        if (stop && stop->load())
            return -1;
        if (!RDRFirmwareString(readerHandle, area.data(), static_cast<int>(area.size())) ||
            !RDRSerialString(readerHandle, area.data(), static_cast<int>(area.size())))
            return -1;
    }
    return 0;
}

bool HardwareIdMatches(std::string_view hardwareId, std::int32_t productId)
{
    std::string upper(hardwareId);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    const std::string vendor = StringPrintf("VID_%04X", READER_VENDOR_ID);
    const std::string product = StringPrintf("PID_%04X", static_cast<unsigned>(productId));
    return upper.find(vendor) != std::string::npos && upper.find(product) != std::string::npos;
}

bool ReaderPresent(std::int32_t productId)
{
    std::vector<UsbDeviceInfo> devices;
    if (!PlatformListUsbDevices(devices))
        return false;
    bool hit = false;
    for (const UsbDeviceInfo& device : devices)
        hit = HardwareIdMatches(device.hardwareId, productId) || hit;
    return hit;
}
