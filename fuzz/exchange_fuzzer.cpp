// A reader's replies are outside input: a reader in a bad state, a stale
// reply of an earlier request, a babbling or stalling endpoint can put any
// bytes on the IN pipe. This target opens a reader (capability and firmware
// queries, with their recovery ladder) and then runs identity queries,
// drains, reconnects and raw exchanges of any reply capacity, while the
// reader sends whatever messages the input holds, whenever the host reads,
// and the bus may fail any IN transfer (stall, babble, the reader gone).
//
// Seam: this file defines the platform layer's transfer, open and close
// functions (rdr/usb/platform.h), so the linker never takes the library's
// libusb backend (rdr/usb/platform.cpp). Transfers complete at
// once, so no deadline ever runs out here (the timed waits are the platform
// tests' business). Logical reads still go through the library's own
// ReceiveBuffer, so the bus sees only whole-packet transfers and the bytes
// of a packet beyond a read are handed to the next one, as on a real pipe.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rdr/core/control.h"
#include "rdr/core/handle.h"
#include "rdr/core/identity.h"
#include "rdr/core/message.h"
#include "rdr/core/result_codes.h"
#include "rdr/usb/discovery.h"
#include "rdr/usb/exchange.h"
#include "rdr/usb/platform.h"
#include "rdr/usb/usb_reader.h"
#include "fuzz/fuzz_input.h"

namespace {

// The run's input; past its end it reads as "no bytes", so every run ends.
FuzzInput* g_in = nullptr;
std::uint16_t g_packetSize = 64;
// Stands for a libusb device handle: only null or not null matters above.
libusb_device_handle* const kOpenDevice = reinterpret_cast<libusb_device_handle*>(&g_packetSize);

UsbIo* IoOf(RdrHandle vhdl)
{
    if (!IsReaderHandle(vhdl)) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return nullptr;
    }
    return &AsUsbReader(vhdl)->io;
}

// The reader's side of the IN pipe: the messages it has sent and the host has
// not taken yet, cut into packets of the endpoint's size as the bus carries
// them (the last one short, or no short one when a message fills its last
// packet: no zero-length packet follows).
struct Pipe {
    std::vector<unsigned char> bytes;
    std::size_t at = 0;  // start of the next packet
    std::size_t end = 0;  // end of the current message
    bool empty() const { return at >= end; }
};
Pipe g_pipe;

// The reader sends its next message when the host asks and nothing is queued.
// Control word: top two bits set is an error of the transfer, of kind (low
// bits); else the low 14 bits are the length of the message that follows in
// the input (0: nothing comes, as when a read waits in vain).
std::uint32_t NextMessage()
{
    const std::uint16_t control = g_in->word();
    if ((control & 0xC000) == 0xC000) {
        static constexpr std::uint32_t kErrors[] = {EPIPE, EOVERFLOW, ENODEV, EPROTO};
        return kErrors[control & 3];
    }
    g_pipe.bytes.resize(control & 0x3FFF);
    g_pipe.at = 0;
    g_pipe.end = g_in->bytes(g_pipe.bytes.data(), g_pipe.bytes.size());
    return 0;
}

// One bus transfer of length bytes (a whole number of packets) into buffer,
// as usbfs completes it: whole packets until it is full or a short packet
// ends it; a packet larger than the room left is babble. Returns the errno
// of the completion.
std::uint32_t BusIn(unsigned char* buffer, std::uint32_t length, std::uint32_t& actual)
{
    if (length == 0 || length % g_packetSize != 0)
        std::abort();  // only whole-packet transfers may be asked for
    actual = 0;
    while (actual < length) {
        if (g_pipe.empty()) {
            if (const std::uint32_t error = NextMessage(); error != 0)
                return error;
            if (g_pipe.empty())
                return 0;  // nothing came: the read ends with what it has
        }
        const std::size_t packet = std::min<std::size_t>(g_packetSize, g_pipe.end - g_pipe.at);
        if (packet > length - actual) {
            g_pipe.at += packet;  // the packet is lost with the transfer
            return EOVERFLOW;
        }
        std::memcpy(buffer + actual, g_pipe.bytes.data() + g_pipe.at, packet);
        g_pipe.at += packet;
        actual += static_cast<std::uint32_t>(packet);
        if (packet < g_packetSize)
            break;  // a short packet ends the transfer
    }
    return 0;
}

// The I/O record of an open reader, as a transfer needs it; null with the
// code recorded otherwise.
UsbIo* OpenIo(RdrHandle vhdl)
{
    UsbIo* io = IoOf(vhdl);
    if (io != nullptr && io->device == nullptr) {
        RDRSetError(EBADF, vhdl);
        return nullptr;
    }
    return io;
}

int Read(RdrHandle vhdl, void* buffer, std::uint32_t count, bool message)
{
    UsbIo* io = OpenIo(vhdl);
    if (io == nullptr)
        return 0;
    io->ioError = 0;
    auto* dest = static_cast<unsigned char*>(buffer);
    ReceiveBuffer::Transfer t = message ? io->receive.beginMessage(dest, count) : io->receive.begin(dest, count);
    while (t.length > 0) {
        std::uint32_t actual = 0;
        io->ioError = BusIn(t.buffer, t.length, actual);
        if (io->ioError == EPIPE)
            io->inHalted = true;
        t = io->receive.completed(actual, io->ioError != 0);
    }
    io->transferred = static_cast<std::int32_t>(io->receive.count());
    io->completed = 1;
    return 1;
}

int Wait(RdrHandle vhdl, std::int32_t* count)
{
    UsbIo* io = IoOf(vhdl);
    if (io == nullptr)
        return 0;
    if (count != nullptr)
        *count = io->transferred;
    if (io->ioError != 0)
        RDRSetError(io->ioError, vhdl);
    return 1;
}

}  // namespace

int PlatformWrite(RdrHandle vhdl, const void* buffer, std::uint32_t count)
{
    UsbIo* io = OpenIo(vhdl);
    if (io == nullptr)
        return 0;
    // Every request is a padded frame whose header says what follows.
    MessageHeader header;
    if (count < sizeof header || count % 64 != 0)
        std::abort();
    std::memcpy(&header, buffer, sizeof header);
    if (PaddedRequestLength(header.Size) != count)
        std::abort();
    io->inHalted = io->outHalted = false;
    // One control byte: 0xFF stalls the OUT endpoint, 0xFE takes half the bytes.
    const std::uint8_t control = g_in->byte();
    io->ioError = control == 0xFF ? EPIPE : 0;
    io->outHalted = control == 0xFF;
    io->transferred = control == 0xFF ? 0 : control == 0xFE ? static_cast<std::int32_t>(count / 2)
                                                             : static_cast<std::int32_t>(count);
    io->completed = 1;
    return 1;
}

int PlatformRead(RdrHandle vhdl, void* buffer, std::uint32_t count) { return Read(vhdl, buffer, count, false); }

int PlatformReadMessage(RdrHandle vhdl, void* buffer, std::uint32_t count) { return Read(vhdl, buffer, count, true); }

int PlatformWriteWait(RdrHandle vhdl, std::int32_t* count, int) { return Wait(vhdl, count); }

int PlatformReadWait(RdrHandle vhdl, std::int32_t* count, int) { return Wait(vhdl, count); }

int PlatformWriteCancel(RdrHandle vhdl) { return IoOf(vhdl) != nullptr; }

int PlatformReadCancel(RdrHandle vhdl) { return IoOf(vhdl) != nullptr; }

int PlatformFlush(RdrHandle vhdl, std::uint32_t* drained)
{
    UsbIo* io = IoOf(vhdl);
    if (io == nullptr)
        return 0;
    std::uint32_t bytes = 0;
    for (int reads = 0; reads < 64; ++reads) {
        if (!Read(vhdl, io->drainBuffer, DRAIN_READ_SIZE, false))
            return 0;
        bytes += static_cast<std::uint32_t>(io->transferred);
        if (io->transferred != DRAIN_READ_SIZE)
            break;
    }
    if (drained != nullptr)
        *drained = bytes;
    return 1;
}

int PlatformOpen(const char* path, RdrHandle vhdl)
{
    UsbIo* io = IoOf(vhdl);
    if (io == nullptr)
        return 0;
    if (path == nullptr) {
        RDRSetError(ENOENT, vhdl);
        return 0;
    }
    io->device = kOpenDevice;
    io->inPacketSize = g_packetSize;
    io->receive.setPacketSize(g_packetSize);
    io->inHalted = io->outHalted = false;
    PlatformFlush(vhdl);
    return 1;
}

void PlatformClose(RdrHandle vhdl)
{
    if (UsbIo* io = IoOf(vhdl)) {
        io->device = nullptr;
        io->receive.clear();
    }
}

namespace {

// A reply capacity in the size encoding, from small to the largest.
std::uint16_t Capacity(std::uint8_t choice)
{
    static constexpr std::uint16_t kCapacities[] = {0, 1, 4, 40, 60, 64, 500, 508, 512, 1020, 2044, 0x8004, 0xC001};
    return kCapacities[choice % (sizeof kCapacities / sizeof kCapacities[0])];
}

void Run(RdrHandle hdl)
{
    char text[64];
    for (int steps = 0; steps < 16 && !g_in->empty(); ++steps) {
        const std::uint8_t op = g_in->byte();
        switch (op % 9) {
        case 0: RDRSerialString(hdl, text, static_cast<int>(op >> 4) * 4); break;
        case 1: RDRFirmwareString(hdl, text, sizeof text); break;
        case 2: RDRAppHeader(hdl, text, sizeof text); break;
        case 3: RDRBootHeader(hdl, text, static_cast<int>(op >> 4) * 4); break;
        case 4: RDRFlush(hdl); break;
        case 5: RDRReconnect(hdl); break;
        case 6: AsUsbReader(hdl)->lateReplyPossible = true; break;
        case 7:
            Head(hdl)->firstReadSize = (op & 0x10) ? 64 : 512;  // the two the open uses
            break;
        case 8: {
            // A raw exchange: any command, request length and reply capacity.
            const std::uint16_t requestSize = g_in->word() % (MAX_REQUEST_DATA + 1);
            std::vector<unsigned char> request(requestSize, 0x5A);
            const MessageHeader ohdr{requestSize, g_in->byte(), 0};
            MessageHeader ihdr{Capacity(g_in->byte()), 0, 0};
            const std::uint32_t capacity = DecodeMessageSize(ihdr.Size);
            std::vector<unsigned char> reply(capacity + 1, 0xA5);
            if (RDRSendReceive(hdl, &ohdr, request.data(), &ihdr, capacity ? reply.data() : nullptr)) {
                // A reply is taken only when it is the request's and fits.
                if (ihdr.Command != ohdr.Command || DecodeMessageSize(ihdr.Size) > capacity)
                    std::abort();
            }
            if (reply[capacity] != 0xA5)
                std::abort();  // written past the capacity
            break;
        }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    FuzzInput in(bytes, size);
    g_in = &in;
    static constexpr std::uint16_t kPacketSizes[] = {64, 512, 1024};
    g_packetSize = kPacketSizes[in.byte() % 3];
    g_pipe = Pipe{};
    RdrHandle hdl = RDROpenUSBPath("/dev/bus/usb/001/002");
    if (hdl != RDR_INVALID_HANDLE) {
        Run(hdl);
        RDRClose(hdl);
    }
    g_in = nullptr;
    return 0;
}
