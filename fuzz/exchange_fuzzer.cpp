// A reader's replies are outside input: a reader in a bad state, a stale
// reply of an earlier request, a babbling or stalling endpoint can put any
// bytes on the IN pipe. This target opens a reader (capability and firmware
// queries, with their recovery ladder) and then runs identity queries,
// drains, reconnects and raw exchanges of any reply capacity, while the
// reader sends whatever the input says, whenever the host reads: replies it
// builds for the requests it received (the latest, or an earlier one still
// open: late, or once more), zero-length packets after replies that fill
// their last packet or alone, garbled bytes; and the bus may fail any IN
// transfer (stall, babble, the reader gone).
//
// The oracle: the bus knows which request every reply it sends answers, and
// the run aborts when an exchange succeeds with the reply of another request.
// The reader plays fair, as the library can only be held to a reader that
// does: garbled bytes are its one answer to the request they follow; it
// sends no reply for a request whose reply the host has taken as the start
// of one, and none for a request older than a drain that found the pipe
// quiet (the time in which a given-up reply may come is over then).
//
// Seam: this file defines the platform layer's transfer, open and close
// functions (rdr/usb/platform.h), so the linker never takes the library's
// libusb backend (rdr/usb/platform.cpp). Transfers complete at
// once, so no deadline ever runs out here (the timed waits are the platform
// tests' business): a read that nothing comes for ends with what it has, as
// its cancellation would end it. Logical reads still go through the library's
// own ReceiveBuffer, so the bus sees only whole-packet transfers and the bytes
// of a packet beyond a read are handed to the next one, as on a real pipe.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rdr/core/control.h"
#include "rdr/core/handle.h"
#include "rdr/core/identity.h"
#include "rdr/core/message.h"
#include "rdr/core/result_codes.h"
#include "rdr/open/reader_open.h"
#include "rdr/usb/exchange.h"
#include "rdr/usb/platform.h"
#include "rdr/usb/usb_reader.h"
#include "fuzz/fuzz_input.h"

namespace {

// The run's input; past its end it reads as "no bytes", so every run ends.
FuzzInput* g_in = nullptr;
std::uint16_t g_packetSize = 64;
bool g_zeroLengthPackets = false;  // a reply that fills its last packet is followed by a ZLP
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

// The requests the reader has received, by number (1 for the first). A
// request stays open, so that the reader may still answer it (late, or once
// more), until the host has taken a reply of it as the start of a reply,
// until a drain found the pipe quiet after it (the time in which the library
// waits for a given-up reply has then passed), or until the reader answered
// a later request: a reader works through its requests in order, and one
// it has passed gets no reply any more. (Replies carry no request number, so
// a reply to an older request of the same command, sent after newer ones
// were answered, could not be told from the latest's by any host.)
struct Request {
    std::uint8_t command = 0;
    std::uint32_t selector = 0;
    bool open = true;
};
std::vector<Request> g_requests;

// With PV_FUZZ_TRACE set, what the bus does goes to standard error, to read
// a failing input with the replay program.
bool Tracing()
{
    static const bool on = std::getenv("PV_FUZZ_TRACE") != nullptr;
    return on;
}
#define TRACE(...) (Tracing() ? static_cast<void>(std::fprintf(stderr, __VA_ARGS__)) : static_cast<void>(0))

void CloseAll()
{
    for (Request& r : g_requests)
        r.open = false;
}

// The reader answers request `number`: the requests before it are passed.
void CloseBefore(std::uint32_t number)
{
    for (std::uint32_t k = 0; k + 1 < number && k < g_requests.size(); ++k)
        g_requests[k].open = false;
}

// The reader's side of the IN pipe: the message it is sending and the host
// has not taken yet, cut into packets of the endpoint's size as the bus
// carries them (the last one short; when the message fills its last packet,
// a zero-length packet follows only from a reader that sends them).
struct Pipe {
    std::vector<unsigned char> bytes;
    std::size_t at = 0;   // start of the next packet
    std::size_t end = 0;  // end of the message
    std::uint32_t answers = 0;  // request the message is a reply to; 0 for bytes of no reply
    bool zeroLengthPacket = false;  // one more packet, of no bytes, after the last
    bool empty() const { return at >= end && !zeroLengthPacket; }
};
Pipe g_pipe;
// The request whose reply the last packet on the bus belonged to (0: none),
// and whose reply the first byte of the current first read of a reply was.
std::uint32_t g_lastPacketAnswers = 0;
std::uint32_t g_replyStartAnswers = 0;
bool g_inReplyStart = false;
bool g_replyStartSeen = false;

void Put16(std::vector<unsigned char>& v, std::size_t at, std::uint16_t x)
{
    v[at] = static_cast<unsigned char>(x);
    v[at + 1] = static_cast<unsigned char>(x >> 8);
}

void PutText(std::vector<unsigned char>& data, std::size_t at, const char* text)
{
    for (std::size_t i = 0; text[i] != '\0' && at + i < data.size(); ++i)
        data[at + i] = static_cast<unsigned char>(text[i]);
}

// The reply a reader gives to request `number`: its Command, a well-formed
// header and padding, and data as the queries expect them (status 0 and a
// firmware name, a serial or a header text); `size` data bytes, or the usual
// size for the request when size is 0x7FF.
void BuildReply(std::uint32_t number, std::uint32_t size)
{
    const Request& r = g_requests[number - 1];
    if (size == 0x7FF) {
        size = 2;
        if (r.command == CMD_GET_INFO)
            size = r.selector == INFO_CAPABILITIES ? 60 : r.selector >= INFO_APP_HEADER ? 2044 : 40;
        else if (r.command == CMD_SH4_FIRMWARE)
            size = 24;
    }
    std::vector<unsigned char> data(size, 0);
    if (r.command == CMD_GET_INFO) {
        if (r.selector == INFO_CAPABILITIES && data.size() > 4)
            data[4] = 0x80;
        PutText(data, 8, r.selector == INFO_FIRMWARE ? "FW31484-01-02" : r.selector == INFO_SERIAL ? "PV1234567" : "Header");
    } else if (r.command == CMD_SH4_FIRMWARE) {
        PutText(data, 4, "FW31228-01-01");
    }
    const std::size_t wire = (4 + size + 63) / 64 * 64;
    g_pipe.bytes.assign(wire, 0);
    Put16(g_pipe.bytes, 0, static_cast<std::uint16_t>(size));
    g_pipe.bytes[2] = r.command;
    std::copy(data.begin(), data.end(), g_pipe.bytes.begin() + 4);
    g_pipe.at = 0;
    g_pipe.end = wire;
    g_pipe.answers = number;
    g_pipe.zeroLengthPacket = g_zeroLengthPackets && wire % g_packetSize == 0;
}

// The latest request that is still open; 0 when there is none.
std::uint32_t LatestOpen()
{
    return !g_requests.empty() && g_requests.back().open ? static_cast<std::uint32_t>(g_requests.size()) : 0;
}

// The reader sends its next message when the host asks and nothing is queued.
// Control word:
//   11.. ....: the transfer fails, with the error of kind (low two bits);
//   10dd dsss ssss ssss: a reply to the request d before the latest, of s
//     data bytes (0x7FF: the usual size); to the latest when that one is no
//     longer open; nothing when neither is;
//   01.. ....: a zero-length packet alone;
//   00ll llll llll llll: l bytes of the input as they are (0: nothing comes).
//     They are the reader's one answer to the latest open request, garbled
//     (which closes it and those before it); with no request open, bytes left
//     over from before.
std::uint32_t NextMessage()
{
    const std::uint16_t control = g_in->word();
    TRACE("  reader: control %04x\n", control);
    g_pipe = Pipe{};
    switch (control >> 14) {
    case 3: {
        static constexpr std::uint32_t kErrors[] = {EPIPE, EOVERFLOW, ENODEV, EPROTO};
        return kErrors[control & 3];
    }
    case 2: {
        const std::uint32_t distance = (control >> 11) & 7;
        std::uint32_t number = LatestOpen();
        if (number > distance && g_requests[number - 1 - distance].open)
            number -= distance;
        if (number != 0) {
            BuildReply(number, control & 0x7FF);
            CloseBefore(number);
        }
        TRACE("  reader: reply to request %u, %zu bytes on the wire%s\n", number, g_pipe.end,
              g_pipe.zeroLengthPacket ? " and a ZLP" : "");
        return 0;
    }
    case 1: g_pipe.zeroLengthPacket = true; return 0;
    default: break;
    }
    g_pipe.bytes.resize(control & 0x3FFF);
    g_pipe.end = g_in->bytes(g_pipe.bytes.data(), g_pipe.bytes.size());
    if (g_pipe.end > 0 && !g_requests.empty()) {
        // The latest request's answer, garbled; or nothing, if it had its answer.
        if (const std::uint32_t latest = LatestOpen()) {
            g_requests[latest - 1].open = false;
            CloseBefore(latest);
        } else
            g_pipe.end = 0;
    }
    return 0;
}

// One bus transfer of length bytes (a whole number of packets) into buffer,
// as usbfs completes it: whole packets until it is full or a short packet
// (a zero-length one too) ends it; a packet larger than the room left is
// babble. Returns the errno of the completion.
std::uint32_t BusIn(unsigned char* buffer, std::uint32_t length, std::uint32_t& actual, bool& waitedInVain)
{
    if (length == 0 || length % g_packetSize != 0)
        std::abort();  // only whole-packet transfers may be asked for
    actual = 0;
    while (actual < length) {
        if (g_pipe.empty()) {
            if (const std::uint32_t error = NextMessage(); error != 0)
                return error;
            if (g_pipe.empty()) {
                waitedInVain = true;  // nothing came: the read ends with what it has
                return 0;
            }
        }
        if (g_pipe.at >= g_pipe.end) {
            g_pipe.zeroLengthPacket = false;
            return 0;  // a zero-length packet ends the transfer
        }
        const std::size_t packet = std::min<std::size_t>(g_packetSize, g_pipe.end - g_pipe.at);
        if (packet > length - actual) {
            g_pipe.at += packet;  // the packet is lost with the transfer
            return EOVERFLOW;
        }
        std::memcpy(buffer + actual, g_pipe.bytes.data() + g_pipe.at, packet);
        g_pipe.at += packet;
        actual += static_cast<std::uint32_t>(packet);
        g_lastPacketAnswers = g_pipe.answers;
        if (g_inReplyStart && !g_replyStartSeen) {
            g_replyStartSeen = true;
            g_replyStartAnswers = g_pipe.answers;
        }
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
    // Whose reply the first read of a reply begins with: bytes held from the
    // last packet come first, else the first packet that arrives.
    g_inReplyStart = message;
    if (message) {
        g_replyStartSeen = io->receive.held() > 0;
        g_replyStartAnswers = g_replyStartSeen ? g_lastPacketAnswers : 0;
    }
    ReceiveBuffer::Transfer t = message ? io->receive.beginMessage(dest, count) : io->receive.begin(dest, count);
    while (t.length > 0) {
        std::uint32_t actual = 0;
        bool waitedInVain = false;
        io->ioError = BusIn(t.buffer, t.length, actual, waitedInVain);
        if (io->ioError == EPIPE)
            io->inHalted = true;
        // A transfer that waits in vain ends as its cancellation ends it.
        t = io->receive.completed(actual, io->ioError != 0 || waitedInVain);
    }
    io->transferred = static_cast<std::int32_t>(io->receive.count());
    io->completed = 1;
    TRACE("  host: %s of %u got %d (error %u), reply start of request %u\n", message ? "first read" : "read", count,
          io->transferred, io->ioError, message ? g_replyStartAnswers : 0);
    g_inReplyStart = false;
    // A reply the host has taken as the start of one is not sent again.
    if (message && g_replyStartAnswers != 0)
        g_requests[g_replyStartAnswers - 1].open = false;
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
    Request request;
    request.command = header.Command;
    if (header.Size >= 4)
        std::memcpy(&request.selector, static_cast<const unsigned char*>(buffer) + sizeof header, 4);
    io->inHalted = io->outHalted = false;
    // One control byte: 0xFF stalls the OUT endpoint, 0xFE takes half the bytes.
    const std::uint8_t control = g_in->byte();
    io->ioError = control == 0xFF ? EPIPE : 0;
    io->outHalted = control == 0xFF;
    io->transferred = control == 0xFF ? 0 : control == 0xFE ? static_cast<std::int32_t>(count / 2)
                                                             : static_cast<std::int32_t>(count);
    io->completed = 1;
    // A request that did not arrive whole is never answered.
    request.open = control < 0xFE;
    g_requests.push_back(request);
    TRACE("request %zu: command %u selector %u%s\n", g_requests.size(), request.command, request.selector,
          request.open ? "" : " (not received)");
    return 1;
}

int PlatformRead(RdrHandle vhdl, void* buffer, std::uint32_t count) { return Read(vhdl, buffer, count, false); }

int PlatformReadMessage(RdrHandle vhdl, void* buffer, std::uint32_t count) { return Read(vhdl, buffer, count, true); }

int PlatformWriteWait(RdrHandle vhdl, std::int32_t* count, int) { return Wait(vhdl, count); }

int PlatformReadWait(RdrHandle vhdl, std::int32_t* count, int) { return Wait(vhdl, count); }

int PlatformWriteCancel(RdrHandle vhdl) { return IoOf(vhdl) != nullptr; }

int PlatformReadCancel(RdrHandle vhdl) { return IoOf(vhdl) != nullptr; }

int PlatformFlush(RdrHandle vhdl, bool* quiet)
{
    UsbIo* io = IoOf(vhdl);
    if (io == nullptr)
        return 0;
    std::uint32_t bytes = 0;
    bool waitedInVain = false;
    for (int reads = 0; reads < 64; ++reads) {
        if (!Read(vhdl, io->drainBuffer, DRAIN_READ_SIZE, false))
            return 0;
        bytes += static_cast<std::uint32_t>(io->transferred);
        waitedInVain = io->transferred == 0 && io->ioError == 0;
        if (io->transferred != DRAIN_READ_SIZE)
            break;
    }
    // A drain that waited in vain: the time for late replies is over.
    if (waitedInVain && bytes == 0) {
        TRACE("  drain: quiet\n");
        CloseAll();
    }
    if (quiet != nullptr)
        *quiet = waitedInVain && bytes == 0;
    return 1;
}

int PlatformOpen(const char* path, RdrHandle vhdl, bool* quiet)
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
    PlatformFlush(vhdl, quiet);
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
        case 6: AsUsbReader(hdl)->outOfStep = true; break;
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

// The oracle: the exchange, wrapped at link time (--wrap), may succeed only
// with a reply that the reader sent for the request that exchange wrote, or
// with bytes that answer no request at all (a garbled reply). A reply of
// another request, late or repeated, aborts the run.
#define USB_SEND_RECEIVE _Z14USBSendReceivePvPK13MessageHeaderPKvPS0_S_
#define WRAPPED(name) WRAPPED_(__wrap_, name)
#define REAL(name) WRAPPED_(__real_, name)
#define WRAPPED_(prefix, name) WRAPPED__(prefix, name)
#define WRAPPED__(prefix, name) prefix##name

extern "C" int REAL(USB_SEND_RECEIVE)(RdrHandle, const MessageHeader*, const void*, MessageHeader*, void*);

extern "C" int WRAPPED(USB_SEND_RECEIVE)(RdrHandle vhdl, const MessageHeader* ohdr, const void* odata,
                                         MessageHeader* ihdr, void* idata)
{
    const std::size_t before = g_requests.size();
    g_replyStartAnswers = 0;
    const int ok = REAL(USB_SEND_RECEIVE)(vhdl, ohdr, odata, ihdr, idata);
    TRACE("exchange: %s (0x%x), reply start of request %u\n", ok ? "ok" : "failed", ok ? 0 : RDRGetLastError(),
          g_replyStartAnswers);
    if (ok && g_requests.size() != before + 1)
        std::abort();  // one request per exchange
    if (ok && g_replyStartAnswers != 0 && g_replyStartAnswers != g_requests.size())
        std::abort();  // the reply of another request taken as this one's
    return ok;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    FuzzInput in(bytes, size);
    g_in = &in;
    static constexpr std::uint16_t kPacketSizes[] = {64, 512, 1024};
    const std::uint8_t bus = in.byte();
    g_packetSize = kPacketSizes[bus % 3];
    g_zeroLengthPackets = (bus & 0x80) != 0;
    g_pipe = Pipe{};
    g_requests.clear();
    g_lastPacketAnswers = 0;
    RdrHandle hdl = RDROpenUSBPath("/dev/bus/usb/001/002");
    if (hdl != RDR_INVALID_HANDLE) {
        Run(hdl);
        RDRClose(hdl);
    }
    g_in = nullptr;
    return 0;
}
