/*
 * Keeps a session with one reader through a ReaderHandle that Open closes and reopens on every
 * call, on port_ or on any reader when port_ is empty, and, once Pin has set a serial, checks that
 * serial before anything else is sent. SoftBoot, Query and so ReadIdentity and ReadSerial each
 * open first, while CopyFile, CheckConnection and BootString work on whatever handle the last Open
 * left. Each open's result is kept in lastOpen_, which ReadIdentity reports when a read could not
 * open. The free functions match USB hardware ids to product ids, list the ports of matching
 * readers and build the boot string from a header area.
 */
#include "engine/reader_session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <vector>

#include "engine/front_end.h"
#include "engine/open_refusal.h"
#include "engine/session_log.h"
#include "engine/string_printf.h"
#include "rdr/core/control.h"
#include "rdr/core/identity.h"
#include "rdr/core/result_codes.h"
#include "rdr/flash/copy.h"
#include "rdr/open/reader_open.h"
#include "rdr/usb/discovery.h"
#include "rdr/usb/udev_devices.h"

namespace {

// Bytes read from each header; BootStringFromHeader looks no further than offset 55 of it.
constexpr int kHeaderAreaSize = 1024;

}  // namespace

// An empty port makes Open take any reader unless Pin later names one.
ReaderSession::ReaderSession() : ReaderSession(SessionLog::Process(), "") {}

// ownPort_ keeps the port given here, so Unpin can return to it and Pin cannot override it.
ReaderSession::ReaderSession(SessionLog& log, std::string port) : log_(&log), ownPort_(port), port_(std::move(port))
{
}

void ReaderSession::Pin(const std::string& port, const std::string& serial)
{
    // A session built for a port stays on that port; only the serial to check changes.
    if (ownPort_.empty())
        port_ = port;
    serial_ = serial;
}

void ReaderSession::Unpin()
{
    port_ = ownPort_;
    serial_.clear();
}

void ReaderSession::Log(std::string_view text) { log_->Line(text); }

Outcome ReaderSession::Open(UpdateStep step)
{
    // Closes first, so a handle from a previous Open is never leaked or reused.
    handle_.Close();
    handle_.Reset(port_.empty() ? RDROpenUSB() : RDROpenUSBOnPort(port_.c_str()));
    // Retries only busy refusals, and only when tolerateBriefClaims_ is set; any other error falls
    // straight through.
    if (handle_.get() == RDR_INVALID_HANDLE && tolerateBriefClaims_ && RDRGetLastError() == EBUSY) {
        // A visitor's claim ends within its read; the backoff doubles from
        // 10 ms to 200 ms.
        const auto deadline = clock_->Now() + kBriefClaimLimit;
        auto pause = std::chrono::milliseconds(10);
        // Each pause is taken only if it still ends by the deadline: pauses run 10, 20, 40, 80,
        // 160, then 200 ms each, and the loop ends at the first that would overshoot.
        while (handle_.get() == RDR_INVALID_HANDLE && RDRGetLastError() == EBUSY &&
               clock_->Now() + pause <= deadline) {
            clock_->SleepFor(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(200));
            handle_.Reset(port_.empty() ? RDROpenUSB() : RDROpenUSBOnPort(port_.c_str()));
        }
    }
    if (handle_.get() == RDR_INVALID_HANDLE) {
        const std::uint32_t error = RDRGetLastError();
        if (refusalListener_ != nullptr)
            if (const std::string refusal = LastOpenRefusal(); !refusal.empty())
                refusalListener_->ReaderOpenRefused(refusal);
        Log(StringPrintf("RdrOpen::RDROpenUSB() - rdrHdl = %d", -1));
        // A code mapping to plain Failed is reported as NotOpened; more specific kinds pass
        // through unchanged.
        lastOpen_ = FromResultCode(step, error);
        if (lastOpen_.kind == OutcomeKind::Failed)
            lastOpen_.kind = OutcomeKind::NotOpened;
        return lastOpen_;
    }
    if (!serial_.empty()) {
        // The reader on the port must be the one identified: nothing else is
        // sent to another one.
        std::array<char, kIdentityBufferSize> serial{};
        const bool read = RDRSerialString(handle(), serial.data(), static_cast<int>(serial.size())) != 0;
        const std::string found = read ? std::string(serial.data(), strnlen(serial.data(), serial.size())) : std::string();
        if (!read || found != serial_) {
            lastOpen_ = FailedWith(step, OutcomeKind::OtherReader, read ? 0 : RDRGetLastError());
            lastOpen_.expected = serial_;
            lastOpen_.found = found;
            // Closes the wrong reader's handle but leaves it marked tried and invalid, so later
            // library calls fail instead of reaching that reader.
            handle_.Reset(RDR_INVALID_HANDLE);
            Log(StringPrintf("RdrOpen::RDRSerialString() - serial (%s), expected (%s), port (%s)", found.c_str(),
                             serial_.c_str(), port_.c_str()));
            return lastOpen_;
        }
    }
    lastOpen_ = Succeeded(step);
    return lastOpen_;
}

Outcome ReaderSession::SoftBoot(UpdateStep step, const std::atomic<bool>* stop)
{
    if (const Outcome opened = Open(step); !opened.ok()) {
        Log("RdrSoftBoot::RdrOpen() - failed");
        return opened;
    }
    // Cleared so that a zero error after a failed soft boot means the library set none, the case
    // read below as NeverLeft.
    RDRSetError(0, nullptr);
    // A nonzero return is success.
    if (RDRSoftBoot(handle(), 1, stop) != 0)
        return Succeeded(step);
    if (stop && stop->load())
        return FailedWith(step, OutcomeKind::Cancelled);
    const std::uint32_t error = RDRGetLastError();
    Log(StringPrintf("RdrSoftBoot::RdrSoftBoot() - ret = %d", 0));
    // A reader that left the bus before its answer was read has restarted;
    // one that is still there is not back.
    if (error == 0)
        return FailedWith(step, OutcomeKind::NeverLeft);
    Outcome o = FromResultCode(step, error);
    if (o.kind == OutcomeKind::Disconnected)
        return Succeeded(step);
    // Only a generic failure is renamed; cancellation and specific kinds keep theirs.
    if (o.kind == OutcomeKind::Failed)
        o.kind = OutcomeKind::SoftBootRefused;
    return o;
}

int ReaderSession::Query(const char* name, int (*query)(RdrHandle, char*, int), IdentityBuffer& buffer)
{
    // Every query reopens the reader and, when pinned, rechecks its serial; on failure the caller
    // finds why in lastOpen_.
    if (!Open().ok()) {
        Log(StringPrintf("%s::RdrOpen() - failed", name));
        return kReaderNotOpened;
    }
    const int ret = query(handle(), buffer.data(), static_cast<int>(buffer.size()));
    // A zero return is a failed read and is logged; any other value is returned as the library
    // gave it.
    if (ret == 0)
        Log(StringPrintf("%s::%s() - ret = %d", name, name, ret));
    return ret;
}

ReaderIdentity ReaderSession::ReadIdentity(const std::atomic<bool>* stop)
{
    ReaderIdentity identity;
    auto stopped = [stop] { return stop != nullptr && stop->load(); };
    // One buffer, emptied before each read; a failed read leaves its string empty.
    IdentityBuffer buffer;
    auto text = [&] { return std::string(buffer.data(), strnlen(buffer.data(), buffer.size())); };
    buffer.fill('\0');
    const int firmware = Query("RDRFirmwareString", RDRFirmwareString, buffer);
    // Only a return of 1 counts as read; kReaderNotOpened takes its error from lastOpen_ instead
    // of the library.
    identity.firmwareRead = firmware == 1;
    if (firmware == kReaderNotOpened) {
        identity.open = lastOpen_;
        identity.firmwareError = lastOpen_.error;
    } else if (!identity.firmwareRead) {
        identity.firmwareError = RDRGetLastError();
    }
    identity.firmware = text();
    // A stop between reads returns the identity with only the earlier strings filled.
    if (stopped())
        return identity;
    buffer.fill('\0');
    // A reader without header queries legitimately has no boot string.
    identity.bootRead = BootString(buffer);
    if (!identity.bootRead) {
        identity.bootError = RDRGetLastError();
        // An unsupported header query counts as read, with an empty boot string.
        identity.bootRead = identity.bootError == RDR_ERR_NOT_SUPPORTED;
    }
    identity.boot = text();
    if (stopped())
        return identity;
    buffer.fill('\0');
    const int serial = Query("RDRSerialString", RDRSerialString, buffer);
    identity.serialRead = serial == 1;
    if (!identity.serialRead)
        identity.serialError = serial == kReaderNotOpened ? lastOpen_.error : RDRGetLastError();
    identity.serial = text();
    return identity;
}

std::string ReaderSession::ReadSerial()
{
    // Zero-initialized, so a query that could not open, which never writes the buffer, also yields
    // an empty string.
    IdentityBuffer buffer{};
    if (Query("RDRSerialString", RDRSerialString, buffer) == 0)
        return {};
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

bool ReaderSession::BootString(IdentityBuffer& buffer)
{
    // Zero-filled, so a header shorter than the places read gives zeros there.
    std::array<char, kHeaderAreaSize> bootHeader{};
    std::array<char, kHeaderAreaSize> appHeader{};
    // Both headers must read, though the string is built from the boot header alone.
    if (!RDRBootHeader(handle(), bootHeader.data(), kHeaderAreaSize) ||
        !RDRAppHeader(handle(), appHeader.data(), kHeaderAreaSize))
        return false;
    const std::string boot = BootStringFromHeader({bootHeader.data(), bootHeader.size()});
    // Copies the terminator too; the string is at most 13 characters (7 + 1 + 2 + 1 + 2).
    std::memcpy(buffer.data(), boot.c_str(), boot.size() + 1);
    return true;
}

CopyResult ReaderSession::CopyFile(const std::string& localPath, const std::string& readerPath,
                                   const std::function<void(std::uint64_t copied)>& progress)
{
    using Progress = std::function<void(std::uint64_t)>;
    // A local copy whose address the trampoline gets as its context, valid for the whole copy
    // call.
    Progress report = progress;
    auto tell = [](void* context, long long copied) {
        (*static_cast<Progress*>(context))(static_cast<std::uint64_t>(copied));
    };
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(localPath, ec);
    // An unreadable file size gives 0, so any nonnegative result other than 0 is a short copy.
    const long long expected = ec ? 0 : static_cast<long long>(size);
    CopyFailure failure;
    CopyResult copy;
    copy.result = F_cpExplained(handle(), localPath.c_str(), readerPath.c_str(), &failure,
                                report ? F_cpProgress{tell} : nullptr, report ? &report : nullptr);
    if (copy.result == 0)
        Log(StringPrintf("RdrCopyFile::F_cp() - ret = %d", copy.result));
    // With no ':' find gives npos, and npos + 1 wraps to 0, keeping the whole path.
    const std::string name = readerPath.substr(readerPath.find(':') + 1);  // without the drive
    if (copy.result == expected) {
        copy.outcome = Succeeded(UpdateStep::Copy);
    } else if (copy.result < 0) {
        // The code beneath the copy's own, such as the flash status of a write.
        copy.outcome = FromResultCode(UpdateStep::Copy, failure.cause != 0 ? failure.cause : RDRGetLastError(), name);
    } else {
        // E.g. a 4096-byte file of which 1024 bytes were copied gives ShortCopy at offset 1024.
        copy.outcome = FailedWith(UpdateStep::Copy, OutcomeKind::ShortCopy, 0, name);
        copy.outcome.offset = copy.result;
    }
    return copy;
}

int ReaderSession::CheckConnection(const std::atomic<bool>* stop)
{
    const RdrHandle hdl = handle();
    // Only a session never opened gives -2; an invalid handle from a failed open reaches the reads
    // and gives -1.
    if (hdl == nullptr)
        return -2;
    // Polls both strings for about five seconds; 0 means every read succeeded throughout, -1 a
    // failed read or a stop.
    const std::int64_t deadline = clock_->Seconds() + 5;
    std::array<char, 30> area{};
    while (clock_->Seconds() < deadline) {
        if (stop && stop->load())
            return -1;
        if (!RDRFirmwareString(hdl, area.data(), static_cast<int>(area.size())) ||
            !RDRSerialString(hdl, area.data(), static_cast<int>(area.size())))
            return -1;
    }
    return 0;
}

bool ReaderSession::ReaderPresent(std::int32_t productId)
{
    std::vector<UsbDeviceInfo> devices;
    if (!PlatformListUsbDevices(devices))
        return false;
    bool hit = false;
    for (const UsbDeviceInfo& device : devices) {
        // With a port set, devices on other ports are ignored.
        if (!port_.empty() && device.port != port_)
            continue;
        // Matches on any listed device count; false also when listing fails.
        hit = HardwareIdMatches(device.hardwareId, productId) || hit;
    }
    return hit;
}

std::string BootStringFromHeader(std::string_view headerArea)
{
    // Places past the area read as NUL, so a short area cuts the string there.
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
    // Cut at the first NUL: if byte 20 is NUL, only bytes 17 to 19 remain and no dashes.
    return boot.substr(0, boot.find('\0'));
}

bool HardwareIdMatches(std::string_view hardwareId, std::int32_t productId)
{
    // Upper-cased so the match ignores ASCII case; both tags may sit anywhere in the id.
    std::string upper(hardwareId);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    const std::string vendor = StringPrintf("VID_%04X", READER_VENDOR_ID);
    // Four upper-case hex digits: product id 0x1A gives "PID_001A".
    const std::string product = StringPrintf("PID_%04X", static_cast<unsigned>(productId));
    return upper.find(vendor) != std::string::npos && upper.find(product) != std::string::npos;
}

std::string FirstReaderPort(const std::int32_t* productIds, std::size_t count)
{
    std::vector<std::string> ports;
    // The first port in listing order; "" when listing fails or no reader matches.
    if (!ReaderPorts(productIds, count, ports) || ports.empty())
        return {};
    return ports.front();
}

bool ReaderPorts(const std::int32_t* productIds, std::size_t count, std::vector<std::string>& ports)
{
    ports.clear();
    std::vector<UsbDeviceInfo> devices;
    if (!PlatformListUsbDevices(devices))
        return false;
    for (const UsbDeviceInfo& device : devices) {
        // Zero product ids are skipped, so a zero never matches anything.
        const bool wanted = std::any_of(productIds, productIds + count, [&](std::int32_t id) {
            return id != 0 && HardwareIdMatches(device.hardwareId, id);
        });
        // Ports stay in first-seen order without repeats; false is returned only when listing
        // fails, with ports left empty.
        if (wanted && std::find(ports.begin(), ports.end(), device.port) == ports.end())
            ports.push_back(device.port);
    }
    return true;
}
