#include "rdr/usb/device_open.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "rdr/core/result_codes.h"
#include "rdr/core/transport.h"
#include "rdr/usb/exchange.h"
#include "rdr/usb/platform.h"

namespace {

constexpr std::uint32_t USB_TIMEOUT_SECONDS = 2;
constexpr std::uint32_t USB_LARGEST_READ = 0x500000;
constexpr std::uint32_t FIRST_READ_NORMAL = 512;

// The device open that the last open on this thread failed at, if any.
thread_local UsbOpenFailure lastOpenFailure{};
thread_local bool lastOpenFailed = false;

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

// The exchange functions are named here, apart from their own file, so that
// a build may wrap them at link time (the exchange fuzz target does).
const ReaderTransport USB_TRANSPORT{USBSendReceive, USBFlush, USBReconnect, CloseUsbReader};

RdrHandle USBOpenDevice(const char* path)
{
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
    head.transport = &USB_TRANSPORT;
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
    return reader;
}

void USBForgetOpenFailure() { lastOpenFailed = false; }

int USBLastOpenFailure(UsbOpenFailure* failure)
{
    if (!lastOpenFailed || failure == nullptr)
        return 0;
    *failure = lastOpenFailure;
    return 1;
}
