#include "rdr/usb/exchange.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "rdr/core/result_codes.h"
#include "rdr/usb/platform.h"
#include "rdr/usb/usb_reader.h"

namespace {

constexpr int EXCHANGE_WAIT_MS = 10;
constexpr std::uint32_t SCRATCH_SIZE = 4 + 2048;
constexpr std::uint32_t DISCARD_READ_MAX = 2048;
constexpr std::int64_t NO_DEADLINE_MS = 2147483647;
// Drains before a request of a handle that is out of step that may find
// bytes (or fail); past them the input is not going quiet.
constexpr int RESYNC_MAX_DRAINS = 16;

// Milliseconds of a monotonic clock as a wrapping 32-bit count; differences
// are taken in 32-bit arithmetic.
std::uint32_t TickCount()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::uint32_t ElapsedSince(std::uint32_t start) { return TickCount() - start; }

// The code for a read or write that moved fewer bytes than needed: the error
// of its completion when it carried one (the reader left the bus, a stall),
// which the platform layer has already recorded, else the given code.
int FailShort(RdrHandle vhdl, std::uint32_t code)
{
    if (AsUsbReader(vhdl)->io.ioError == 0)
        RDRSetError(code, vhdl);
    return 0;
}

// What a timed transfer does: a write, a read, or the first read of a reply,
// which also ends where the reply ends (PlatformReadMessage).
enum class Direction { Write, Read, ReadReplyStart };

// The shared body of MyWriteFile and MyReadFile (and the exchange's first read).
int TimedTransfer(RdrHandle vhdl, Direction direction, void* buffer, std::uint32_t bytes, std::int32_t* nBytes,
                  std::int32_t timeoutMs)
{
    const bool write = direction == Direction::Write;
    const std::uint32_t start = TickCount();
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    if (nBytes != nullptr)
        *nBytes = 0;
    const int issued = write ? PlatformWrite(vhdl, buffer, bytes)
                       : direction == Direction::Read ? PlatformRead(vhdl, buffer, bytes)
                                                      : PlatformReadMessage(vhdl, buffer, bytes);
    if (!issued)
        return frame.exit(0);
    std::int32_t moved = 0;
    bool lastWaitGiven = false;
    while (!(write ? PlatformWriteWait(vhdl, &moved, EXCHANGE_WAIT_MS)
                   : PlatformReadWait(vhdl, &moved, EXCHANGE_WAIT_MS))) {
        if (static_cast<std::int64_t>(ElapsedSince(start)) > timeoutMs) {
            if (lastWaitGiven) {
                write ? PlatformWriteCancel(vhdl) : PlatformReadCancel(vhdl);
                // The reader may still answer what was given up.
                UsbReader* reader = AsUsbReader(vhdl);
                reader->outOfStep = true;
                reader->replyOwed = true;
                reader->replyOwedSince = TickCount();
                RDRSetError(RDR_ERR_TIMEOUT, vhdl);
                return frame.exit(0);
            }
            lastWaitGiven = true;
        }
    }
    if (nBytes != nullptr)
        *nBytes = moved;
    // A stalled endpoint and babble are failures of the transfer itself,
    // whatever count it reports (the platform layer recorded the error, and
    // clears the halt before the next transfer).
    const std::uint32_t ioError = AsUsbReader(vhdl)->io.ioError;
    if (ioError == EPIPE || ioError == EOVERFLOW)
        return frame.exit(0);
    if (write && moved != static_cast<std::int32_t>(bytes))
        return frame.exit(FailShort(vhdl, RDR_ERR_USB_SEND));
    return frame.exit(1);
}

// Milliseconds left of an exchange's allowance; may be 0 or negative.
std::int32_t Remaining(std::uint32_t start, std::int64_t allowanceMs)
{
    const std::int64_t left = allowanceMs - static_cast<std::int64_t>(ElapsedSince(start));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(left, INT32_MIN, INT32_MAX));
}

// Drains the reader's input in a frame of its own, as RDRFlush does, before a
// reply is refused; its result does not matter.
void DrainAfterBadReply(RdrHandle vhdl)
{
    CallFrame frame(vhdl);
    if (frame)
        frame.exit(USBFlush(vhdl));
}

// Drains the input of a handle that is out of step, before a request: until
// a drain finds it quiet, so that nothing of an earlier request is still on
// its way when the request goes out. When a given-up request's reply may
// still come, the drains go on until one exchange allowance has passed since
// it was given up: a reply later than that is taken as lost. False when the
// input does not go quiet (RESYNC_MAX_DRAINS drains that found bytes or
// failed, or one exchange allowance of them). `quiet` tells whether every
// drain found the input quiet. A drain that cannot be issued ends it with
// true: the request then fails on its own (the reader is gone or closed).
bool DrainBeforeRequest(RdrHandle vhdl, std::int64_t allowanceMs, bool& quiet)
{
    UsbReader* reader = AsUsbReader(vhdl);
    const std::int64_t settleMs = static_cast<std::int64_t>(reader->head.timeout) * 1000;
    const std::uint32_t start = TickCount();
    quiet = true;
    int busyDrains = 0;
    for (;;) {
        bool drainQuiet = false;
        if (!PlatformFlush(vhdl, &drainQuiet)) {
            quiet = false;
            return true;
        }
        if (!drainQuiet) {
            quiet = false;
            if (++busyDrains >= RESYNC_MAX_DRAINS || static_cast<std::int64_t>(ElapsedSince(start)) >= allowanceMs)
                return false;
            continue;
        }
        // Quiet; each such drain waits its 50 ms, so this ends with the time.
        if (!reader->replyOwed || static_cast<std::int64_t>(ElapsedSince(reader->replyOwedSince)) >= settleMs) {
            reader->replyOwed = false;
            return true;
        }
    }
}

// Reads exactly count bytes in reads of at most chunk bytes.
int ReadExactly(RdrHandle vhdl, unsigned char* into, std::uint32_t count, std::uint32_t chunk,
                std::uint32_t start, std::int64_t allowanceMs, bool advance)
{
    while (count > 0) {
        const std::uint32_t want = std::min(count, chunk);
        std::int32_t got = 0;
        if (!MyReadFile(vhdl, into, want, &got, Remaining(start, allowanceMs)))
            return 0;
        if (got != static_cast<std::int32_t>(want))
            return FailShort(vhdl, RDR_ERR_INCOMPLETE_MSG);
        count -= want;
        if (advance)
            into += want;
    }
    return 1;
}

// Writes the request in scratch (padded bytes) and reads its reply.
int Transact(RdrHandle vhdl, unsigned char* scratch, std::uint32_t padded, const MessageHeader* ohdr,
             MessageHeader* ihdr, void* idata, std::uint32_t capacity)
{
    const std::uint32_t start = TickCount();
    ReaderHead* head = Head(vhdl);
    const std::int64_t allowanceMs =
        head->timeout == 0 ? NO_DEADLINE_MS : static_cast<std::int64_t>(head->timeout) * 1000;

    std::int32_t written = 0;
    if (!MyWriteFile(vhdl, scratch, padded, &written, Remaining(start, allowanceMs)))
        return 0;

    // First packet: the header and as much data as fits. (MyReadFile, except
    // that the read also ends where the reply ends: see PlatformReadMessage.)
    const std::uint32_t firstRead = std::min(head->firstReadSize, SCRATCH_SIZE);
    std::int32_t received = 0;
    if (!TimedTransfer(vhdl, Direction::ReadReplyStart, scratch, firstRead, &received,
                       Remaining(start, allowanceMs)))
        return 0;
    if (received < static_cast<std::int32_t>(sizeof(MessageHeader)))
        return FailShort(vhdl, RDR_ERR_INCOMPLETE_MSG);
    const auto got = static_cast<std::uint32_t>(received);
    std::memcpy(ihdr, scratch, sizeof *ihdr);

    if (ihdr->Command != ohdr->Command) {
        DrainAfterBadReply(vhdl);
        RDRSetError(RDR_ERR_BAD_CONTENT, vhdl);
        return 0;
    }
    const std::uint32_t size = DecodeMessageSize(ihdr->Size);
    if (size == 0)
        return 1;
    if (size > capacity) {
        DrainAfterBadReply(vhdl);
        RDRSetError(RDR_ERR_MSG_TOO_LONG, vhdl);
        return 0;
    }
    auto* data = static_cast<unsigned char*>(idata);
    if (size + 4 <= got) {
        std::memcpy(data, scratch + 4, size);
        return 1;
    }

    // The rest of the reply, padding included, is still on the pipe in whole
    // 64-byte packets. It goes straight into idata while there is room; what
    // does not fit is read into the scratch buffer and dropped.
    const std::uint32_t arrived = got - 4;
    std::memcpy(data, scratch + 4, arrived);
    std::uint32_t rest = 64 * ((size + 4 + 63) / 64 - got / 64);
    const std::uint32_t room = capacity - arrived;
    std::uint32_t discard = 0;
    if (rest > room) {
        discard = rest - room;
        rest = room;
    }
    if (!ReadExactly(vhdl, data + arrived, rest, head->largestRead, start, allowanceMs, true))
        return 0;
    return ReadExactly(vhdl, scratch, discard, DISCARD_READ_MAX, start, allowanceMs, false);
}

int Exchange(RdrHandle vhdl, const MessageHeader* ohdr, const void* odata, MessageHeader* ihdr,
             void* idata)
{
    if (ohdr == nullptr || ihdr == nullptr) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return 0;
    }
    const std::uint32_t capacity = idata != nullptr ? DecodeMessageSize(ihdr->Size) : 0;

    alignas(8) unsigned char scratch[SCRATCH_SIZE];
    std::memcpy(scratch, ohdr, sizeof *ohdr);
    const std::uint32_t requestSize = ohdr->Size;
    if (requestSize != 0) {
        if (requestSize > MAX_REQUEST_DATA || odata == nullptr) {
            RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
            return 0;
        }
        std::memcpy(scratch + sizeof *ohdr, odata, requestSize);
    }
    const std::uint32_t padded = PaddedRequestLength(requestSize);
    std::memset(scratch + sizeof *ohdr + requestSize, 0, padded - sizeof *ohdr - requestSize);

    // Out of step, a reply cannot be told from one that an earlier request
    // still has coming: the Command is all that replies carry to tell them
    // apart. So the input is drained before the request, and once more after
    // its reply: bytes that come then mean the reply just read may not have
    // been this request's, and it is refused. Only an exchange that finds the
    // input quiet both times puts the handle back in step.
    UsbReader* reader = AsUsbReader(vhdl);
    const bool resync = reader->outOfStep;
    bool quietBefore = false;
    if (resync) {
        const ReaderHead* head = Head(vhdl);
        const std::int64_t allowanceMs =
            head->timeout == 0 ? NO_DEADLINE_MS : static_cast<std::int64_t>(head->timeout) * 1000;
        if (!DrainBeforeRequest(vhdl, allowanceMs, quietBefore)) {
            // The reader keeps sending what nobody asked for: a reply now could
            // be anybody's, so nothing is sent.
            RDRSetError(RDR_ERR_BAD_CONTENT, vhdl);
            return 0;
        }
    }
    if (!Transact(vhdl, scratch, padded, ohdr, ihdr, idata, capacity)) {
        reader->outOfStep = true;
        return 0;
    }
    if (resync) {
        bool quietAfter = false;
        if (!PlatformFlush(vhdl, &quietAfter) || !quietAfter) {
            RDRSetError(RDR_ERR_BAD_CONTENT, vhdl);
            return 0;
        }
        if (quietBefore)
            reader->outOfStep = false;
    }
    return 1;
}

}  // namespace

int MyWriteFile(RdrHandle vhdl, const void* buffer, std::uint32_t bytes, std::int32_t* nBytes,
                std::int32_t timeoutMs)
{
    // An OUT transfer only reads the buffer.
    return TimedTransfer(vhdl, Direction::Write, const_cast<void*>(buffer), bytes, nBytes, timeoutMs);
}

int MyReadFile(RdrHandle vhdl, void* buffer, std::uint32_t bytes, std::int32_t* nBytes, std::int32_t timeoutMs)
{
    return TimedTransfer(vhdl, Direction::Read, buffer, bytes, nBytes, timeoutMs);
}

int USBSendReceive(RdrHandle vhdl, const MessageHeader* ohdr, const void* odata, MessageHeader* ihdr,
                   void* idata)
{
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    return frame.exit(Exchange(vhdl, ohdr, odata, ihdr, idata));
}

int USBFlush(RdrHandle vhdl)
{
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    bool quiet = false;
    const int ran = PlatformFlush(vhdl, &quiet);
    // Bytes that nobody asked for (or a drain read that failed): the reader
    // and the handle may be out of step.
    if (!quiet)
        AsUsbReader(vhdl)->outOfStep = true;
    return frame.exit(ran);
}

int USBReconnect(RdrHandle vhdl)
{
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    UsbReader* reader = AsUsbReader(vhdl);
    if (reader->io.device != nullptr)
        PlatformClose(vhdl);
    // A reopen does not put the handle back in step: the reader may still
    // answer a request of the old connection once the open's drain is over.
    // Bytes that the open's drain found put it out of step too.
    bool quiet = false;
    const int opened = PlatformOpen(reader->devicePath, vhdl, &quiet);
    if (opened && !quiet)
        reader->outOfStep = true;
    return frame.exit(opened);
}
