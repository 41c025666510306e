#include "rdr/usb/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <libusb.h>

#include "rdr/core/result_codes.h"
#include "rdr/usb/device_path.h"
#include "rdr/usb/usb_reader.h"

static_assert(std::is_same_v<decltype(&IoCompletion), libusb_transfer_cb_fn>);

namespace {

constexpr int CANCEL_WAIT_MS = 100;
constexpr int DRAIN_WAIT_MS = 50;
constexpr int DRAIN_CANCEL_WAIT_MS = 10;
// The largest reply a reader can announce is 0x3FFF * 2048 bytes; a reader that
// still streams after that many full drain reads is not emptying a reply.
constexpr int DRAIN_MAX_READS = 0x3FFF * 2048 / DRAIN_READ_SIZE + 1;

// The I/O record of a reader handle, or null with RDR_ERR_BAD_PARAM recorded.
UsbIo* IoOf(RdrHandle vhdl)
{
    if (!IsReaderHandle(vhdl)) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return nullptr;
    }
    return &AsUsbReader(vhdl)->io;
}

bool Pending(const UsbIo& io) { return io.completed == 0; }

// Lets this reader's completions run on the calling thread for up to waitMs
// milliseconds; returns as soon as the pending transfer has completed.
void AlertableWait(UsbIo& io, int waitMs)
{
    if (io.context == nullptr || !Pending(io))
        return;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    while (Pending(io)) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
        libusb_handle_events_timeout_completed(io.context, &tv, &io.completed);
    }
}

// Gives up the device connection while a transfer is still pending. Closing the
// usbfs file makes the kernel kill the URB; since usbfs copies IN data into the
// buffer only when the URB is reaped, which would happen in one of our own
// waits, the buffer is never written after this.
void AbandonConnection(UsbIo& io)
{
    if (io.device != nullptr) {
        libusb_close(io.device);
        io.device = nullptr;
    }
    if (io.transfer != nullptr) {
        libusb_free_transfer(io.transfer);
        io.transfer = nullptr;
    }
    io.completed = 1;
    io.transferred = 0;
    io.receive.clear();
}

// A transfer can still be pending here only when a drain's cancellation was
// slow to complete. Its buffer must not be reused before its completion, so
// wait for it, and give up the connection if it does not come.
void SettleLateCancellation(UsbIo& io)
{
    if (!Pending(io))
        return;
    AlertableWait(io, CANCEL_WAIT_MS);
    if (Pending(io))
        AbandonConnection(io);
}

// Clears the halt of an endpoint that stalled; the reader answers every
// transfer on a halted endpoint with STALL until then. Both are cleared before
// the next transfer in either direction, so that a reply to the next request
// never meets a halted IN endpoint.
void ClearStalls(UsbIo& io)
{
    if (io.inHalted)
        libusb_clear_halt(io.device, io.inEndpoint);
    if (io.outHalted)
        libusb_clear_halt(io.device, io.outEndpoint);
    io.inHalted = io.outHalted = false;
}

// Submits the handle's transfer for one bus transfer; 0 or a LIBUSB_ERROR_* code.
int SubmitBus(UsbIo& io, unsigned char endpoint, unsigned char* buffer, std::uint32_t count)
{
    if (count > static_cast<std::uint32_t>(INT_MAX))
        return LIBUSB_ERROR_INVALID_PARAM;
    libusb_fill_bulk_transfer(io.transfer, io.device, endpoint, buffer, static_cast<int>(count), IoCompletion,
                              &io, 0);
    return libusb_submit_transfer(io.transfer);
}

// Starts one logical transfer: a write of count bytes as it is, or a logical
// read (see ReceiveBuffer), which may be complete at once from held bytes.
// 0 or a LIBUSB_ERROR_* code; on an error nothing is pending.
int Submit(UsbIo& io, bool in, void* buffer, std::uint32_t count, bool message = false)
{
    SettleLateCancellation(io);
    if (io.device == nullptr || io.transfer == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    ClearStalls(io);
    io.transferred = -1;
    io.ioError = 0;
    io.completed = 0;
    io.cancelling = false;
    int rc = 0;
    if (!in) {
        rc = SubmitBus(io, io.outEndpoint, static_cast<unsigned char*>(buffer), count);
    } else if (const ReceiveBuffer::Transfer t =
                   message ? io.receive.beginMessage(static_cast<unsigned char*>(buffer), count)
                           : io.receive.begin(static_cast<unsigned char*>(buffer), count);
               t.length == 0) {
        io.transferred = static_cast<std::int32_t>(io.receive.count());
        io.completed = 1;
    } else {
        rc = SubmitBus(io, io.inEndpoint, t.buffer, t.length);
    }
    if (rc != 0) {
        io.transferred = 0;
        io.completed = 1;
    }
    return rc;
}

int Issue(RdrHandle vhdl, bool in, void* buffer, std::uint32_t count, bool message = false)
{
    UsbIo* io = IoOf(vhdl);
    if (io == nullptr)
        return 0;
    if (io->device == nullptr) {
        // Not open (closed, or given up after a cancellation that never completed).
        RDRSetError(EBADF, vhdl);
        return 0;
    }
    const int rc = Submit(*io, in, buffer, count, message);
    if (rc != 0) {
        RDRSetError(io->device == nullptr ? EBADF : ErrnoFromLibusbError(rc), vhdl);
        return 0;
    }
    return 1;
}

int Wait(RdrHandle vhdl, std::int32_t* count, int waitMs)
{
    UsbIo* io = IoOf(vhdl);
    if (io == nullptr)
        return 0;
    AlertableWait(*io, waitMs);
    if (Pending(*io))
        return 0;
    if (count != nullptr)
        *count = io->transferred;
    if (io->ioError != 0)
        RDRSetError(io->ioError, vhdl);
    return 1;
}

int Cancel(RdrHandle vhdl)
{
    UsbIo* io = IoOf(vhdl);
    if (io == nullptr)
        return 0;
    if (!Pending(*io))
        return 1;
    io->cancelling = true;
    libusb_cancel_transfer(io->transfer);
    if (Wait(vhdl, nullptr, CANCEL_WAIT_MS))
        return 1;
    AbandonConnection(*io);
    return 0;
}

// The bulk interface of a reader: the first interface whose first alternate
// setting has exactly one bulk IN and one bulk OUT endpoint.
struct BulkInterface {
    int number = -1;
    std::uint8_t in = 0, out = 0;
    std::uint16_t inPacketSize = 0;
};

BulkInterface FindBulkInterface(libusb_device* device)
{
    BulkInterface found;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 || config == nullptr)
        return found;
    for (int i = 0; i < config->bNumInterfaces && found.number < 0; ++i) {
        const libusb_interface& iface = config->interface[i];
        if (iface.num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& alt = iface.altsetting[0];
        int ins = 0, outs = 0;
        std::uint8_t in = 0, out = 0;
        std::uint16_t inPacketSize = 0;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK)
                continue;
            if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                ++ins;
                in = ep.bEndpointAddress;
                // Bits 10..0: the packet size; the high-bandwidth bits above
                // do not apply to bulk endpoints.
                inPacketSize = ep.wMaxPacketSize & 0x7FF;
            } else {
                ++outs;
                out = ep.bEndpointAddress;
            }
        }
        if (ins == 1 && outs == 1)
            found = BulkInterface{alt.bInterfaceNumber, in, out, inPacketSize};
    }
    libusb_free_config_descriptor(config);
    return found;
}

// Opens the device that the path names in context: 0 or an errno value.
std::uint32_t OpenInContext(UsbIo& io, const DevicePathParts& want)
{
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(io.context, &list);
    if (n < 0)
        return ErrnoFromLibusbError(static_cast<int>(n));
    libusb_device* match = nullptr;
    for (ssize_t i = 0; i < n && match == nullptr; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_bus_number(list[i]) == want.busnum &&
            libusb_get_device_address(list[i]) == want.devnum &&
            libusb_get_device_descriptor(list[i], &desc) == 0 && desc.idVendor == want.vendorId &&
            desc.idProduct == want.productId)
            match = list[i];
    }
    std::uint32_t error = 0;
    BulkInterface bulk;
    if (match == nullptr) {
        error = ENOENT;  // that attachment is gone
    } else if (bulk = FindBulkInterface(match); bulk.number < 0) {
        error = ENXIO;  // not a reader: no bulk IN/OUT interface
    } else if (const int rc = libusb_open(match, &io.device); rc != 0) {
        io.device = nullptr;
        error = ErrnoFromLibusbError(rc);
    }
    libusb_free_device_list(list, 1);
    if (error != 0)
        return error;

    // Without a kernel driver bound this fails harmlessly.
    libusb_set_auto_detach_kernel_driver(io.device, 1);
    if (const int rc = libusb_claim_interface(io.device, bulk.number); rc != 0) {
        libusb_close(io.device);
        io.device = nullptr;
        return ErrnoFromLibusbError(rc);
    }
    io.transfer = libusb_alloc_transfer(0);
    if (io.transfer == nullptr) {
        libusb_release_interface(io.device, bulk.number);
        libusb_close(io.device);
        io.device = nullptr;
        return ENOMEM;
    }
    io.interfaceNumber = bulk.number;
    io.inEndpoint = bulk.in;
    io.outEndpoint = bulk.out;
    // A descriptor without a packet size would be broken; full speed's 64
    // keeps every transfer whole-packet for any high-speed size as well.
    io.inPacketSize = bulk.inPacketSize != 0 ? bulk.inPacketSize : 64;
    io.receive.setPacketSize(io.inPacketSize);
    io.inHalted = io.outHalted = false;
    io.transferred = 0;
    io.ioError = 0;
    io.completed = 1;
    return 0;
}

std::mutex initMutex;
std::atomic<libusb_context*> processContext = nullptr;

// libusb queues a hotplug message in every live context for each device that
// arrives or leaves, and each message holds a reference to its device (about
// 0.5 kB with its descriptors). A context frees them only when its events are
// handled. The per-reader contexts handle theirs in every wait and free the
// rest when they end; the process context runs no transfer and has no one
// waiting on it, so its messages are handled here, at every open and close of
// a reader: what it holds then never exceeds the devices that came and went
// since the last open. No transfer runs in this context, so none of this
// layer's completions can run from here.
void HandleProcessEvents()
{
    libusb_context* context = processContext.load();
    if (context == nullptr)
        return;
    timeval now{0, 0};
    libusb_handle_events_timeout_completed(context, &now, nullptr);
}

}  // namespace

bool PlatformInit()
{
    std::lock_guard lock(initMutex);
    if (processContext.load() != nullptr)
        return true;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        return false;
    processContext.store(context);
    return true;
}

std::uint32_t ErrnoFromLibusbError(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS: return 0;
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_ACCESS: return EACCES;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
    case LIBUSB_ERROR_PIPE: return EPIPE;
    case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
    case LIBUSB_ERROR_OVERFLOW: return EOVERFLOW;
    case LIBUSB_ERROR_NO_MEM: return ENOMEM;
    case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
    default: return EIO;
    }
}

std::uint32_t ErrnoFromTransferStatus(int status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return 0;
    case LIBUSB_TRANSFER_TIMED_OUT: return ETIMEDOUT;
    case LIBUSB_TRANSFER_CANCELLED: return ECANCELED;
    case LIBUSB_TRANSFER_STALL: return EPIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return ENODEV;
    case LIBUSB_TRANSFER_OVERFLOW: return EOVERFLOW;
    default: return EIO;
    }
}

void IoCompletion(libusb_transfer* transfer)
{
    auto* io = static_cast<UsbIo*>(transfer->user_data);
    const bool in = (transfer->endpoint & LIBUSB_ENDPOINT_IN) != 0;
    io->ioError = ErrnoFromTransferStatus(transfer->status);
    if (transfer->status == LIBUSB_TRANSFER_STALL)
        (in ? io->inHalted : io->outHalted) = true;
    if (!in) {
        io->transferred = transfer->actual_length;
        io->completed = 1;
        return;
    }
    // A logical read may need one more bus transfer: the last, partial packet
    // of a long read. It goes out from here, so the read stays one transfer
    // for the waits and the cancel.
    const ReceiveBuffer::Transfer next = io->receive.completed(
        static_cast<std::uint32_t>(std::max(transfer->actual_length, 0)), io->ioError != 0);
    if (next.length > 0 && !io->cancelling) {
        const int rc = SubmitBus(*io, io->inEndpoint, next.buffer, next.length);
        if (rc == 0)
            return;
        io->ioError = ErrnoFromLibusbError(rc);
    }
    io->transferred = static_cast<std::int32_t>(io->receive.count());
    io->completed = 1;
}

int PlatformWrite(RdrHandle vhdl, const void* buffer, std::uint32_t count)
{
    // libusb takes a non-const pointer for both directions; an OUT transfer
    // only reads it.
    return Issue(vhdl, false, const_cast<void*>(buffer), count);
}

int PlatformRead(RdrHandle vhdl, void* buffer, std::uint32_t count) { return Issue(vhdl, true, buffer, count); }

int PlatformReadMessage(RdrHandle vhdl, void* buffer, std::uint32_t count)
{
    return Issue(vhdl, true, buffer, count, true);
}

int PlatformWriteWait(RdrHandle vhdl, std::int32_t* count, int waitMs) { return Wait(vhdl, count, waitMs); }

int PlatformReadWait(RdrHandle vhdl, std::int32_t* count, int waitMs) { return Wait(vhdl, count, waitMs); }

int PlatformWriteCancel(RdrHandle vhdl) { return Cancel(vhdl); }

int PlatformReadCancel(RdrHandle vhdl) { return Cancel(vhdl); }

int PlatformFlush(RdrHandle vhdl, bool* quiet)
{
    UsbIo* io = IoOf(vhdl);
    if (io == nullptr)
        return 0;
    std::uint32_t bytes = 0;
    bool waitedInVain = false;
    if (quiet != nullptr)
        *quiet = false;
    auto count = [&] {
        if (!Pending(*io) && io->transferred > 0)
            bytes += static_cast<std::uint32_t>(io->transferred);
        if (quiet != nullptr)
            *quiet = waitedInVain && bytes == 0;
    };
    for (int reads = 0; reads < DRAIN_MAX_READS; ++reads) {
        if (Submit(*io, true, io->drainBuffer, DRAIN_READ_SIZE) != 0)
            return 0;
        AlertableWait(*io, DRAIN_WAIT_MS);
        if (!Pending(*io) && io->transferred == DRAIN_READ_SIZE) {
            count();
            continue;
        }
        if (Pending(*io)) {
            waitedInVain = true;
            io->cancelling = true;
            libusb_cancel_transfer(io->transfer);
            // A completion later than this is settled before the next transfer.
            AlertableWait(*io, DRAIN_CANCEL_WAIT_MS);
        }
        count();
        return 1;
    }
    return 1;
}

int PlatformOpen(const char* path, RdrHandle vhdl, bool* quiet)
{
    UsbIo* io = IoOf(vhdl);
    if (io == nullptr)
        return 0;
    if (io->device != nullptr || io->context != nullptr)
        PlatformClose(vhdl);
    HandleProcessEvents();

    const auto parts = path != nullptr ? ParseDevicePath(path) : std::nullopt;
    if (!parts) {
        RDRSetError(ENOENT, vhdl);
        return 0;
    }
    if (const int rc = libusb_init(&io->context); rc != 0) {
        io->context = nullptr;
        RDRSetError(ErrnoFromLibusbError(rc), vhdl);
        return 0;
    }
    if (const std::uint32_t error = OpenInContext(*io, *parts); error != 0) {
        libusb_exit(io->context);
        io->context = nullptr;
        RDRSetError(error, vhdl);
        return 0;
    }
    // Pipe resets: failures are of no consequence, the drain follows.
    libusb_clear_halt(io->device, io->inEndpoint);
    libusb_clear_halt(io->device, io->outEndpoint);
    PlatformFlush(vhdl, quiet);
    return 1;
}

void PlatformClose(RdrHandle vhdl)
{
    UsbIo* io = IoOf(vhdl);
    if (io == nullptr)
        return;
    if (Pending(*io) && io->transfer != nullptr) {
        io->cancelling = true;
        libusb_cancel_transfer(io->transfer);
        AlertableWait(*io, CANCEL_WAIT_MS);
    }
    if (Pending(*io))
        AbandonConnection(*io);
    if (io->device != nullptr) {
        libusb_release_interface(io->device, io->interfaceNumber);
        libusb_close(io->device);
        io->device = nullptr;
    }
    if (io->transfer != nullptr) {
        libusb_free_transfer(io->transfer);
        io->transfer = nullptr;
    }
    io->receive.clear();
    if (io->context != nullptr) {
        libusb_exit(io->context);
        io->context = nullptr;
    }
    io->interfaceNumber = -1;
    HandleProcessEvents();
}
