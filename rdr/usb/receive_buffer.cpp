#include "rdr/usb/receive_buffer.h"

#include <algorithm>
#include <cstring>

#include "rdr/core/message.h"

namespace {

constexpr std::uint32_t MESSAGE_PADDING = 64;
constexpr std::uint32_t MESSAGE_HEADER_BYTES = 4;

// Bytes of the message whose header starts at `header`, padding included.
std::uint32_t MessageWireLength(const unsigned char* header)
{
    const std::uint16_t size = static_cast<std::uint16_t>(header[0] | (header[1] << 8));
    const std::uint64_t bytes = std::uint64_t{DecodeMessageSize(size)} + MESSAGE_HEADER_BYTES;
    return static_cast<std::uint32_t>((bytes + MESSAGE_PADDING - 1) / MESSAGE_PADDING * MESSAGE_PADDING);
}

}  // namespace

void ReceiveBuffer::setPacketSize(std::uint32_t packetSize)
{
    packetSize_ = std::clamp<std::uint32_t>(packetSize, 1, CAPACITY);
    clear();
}

void ReceiveBuffer::clear()
{
    start_ = 0;
    held_ = 0;
    heldEndsTransfer_ = false;
}

ReceiveBuffer::Transfer ReceiveBuffer::begin(unsigned char* dest, std::uint32_t count)
{
    dest_ = dest;
    want_ = count;
    done_ = 0;
    if (held_ > 0) {
        const std::uint32_t take = std::min(count, held_);
        std::memcpy(dest, bytes_ + start_, take);
        start_ += take;
        held_ -= take;
        done_ = take;
        if (done_ == want_)
            return {};
        // The held bytes are used up. They were the end of a short packet,
        // which ends this read as it ended the transfer that brought it.
        if (heldEndsTransfer_) {
            clear();
            return {};
        }
    }
    clear();
    if (want_ == 0)
        return {};
    return next();
}

ReceiveBuffer::Transfer ReceiveBuffer::beginMessage(unsigned char* dest, std::uint32_t count)
{
    // Only where it matters and is sound: the read starts on a packet, which
    // is smaller than the read and ends on the message's 64-byte padding.
    if (held_ > 0 || packetSize_ >= count || MESSAGE_PADDING % packetSize_ != 0 ||
        packetSize_ < MESSAGE_HEADER_BYTES)
        return begin(dest, count);
    clear();
    dest_ = dest;
    want_ = count;
    done_ = 0;
    target_ = Target::MessageHeader;
    asked_ = packetSize_;
    return {dest, asked_};
}

ReceiveBuffer::Transfer ReceiveBuffer::next()
{
    const std::uint32_t need = want_ - done_;
    const std::uint32_t tail = need % packetSize_;
    if (tail == 0) {
        target_ = Target::Caller;
        asked_ = need;
        return {dest_ + done_, need};
    }
    if (roundUp(need) <= CAPACITY) {
        target_ = Target::Buffer;
        asked_ = roundUp(need);
        return {bytes_, asked_};
    }
    // A long read that ends inside a packet: its whole packets go straight
    // into the caller's buffer, the last one through this buffer.
    target_ = Target::CallerThenTail;
    asked_ = need - tail;
    return {dest_ + done_, asked_};
}

ReceiveBuffer::Transfer ReceiveBuffer::completed(std::uint32_t actual, bool failed)
{
    actual = std::min(actual, asked_);
    // A zero-length packet before the read has any byte is the end of an
    // earlier transfer (one that filled its last packet), never begins a new
    // one: it is taken here and the same transfer goes out again.
    if (!failed && actual == 0 && done_ == 0)
        return {target_ == Target::Buffer ? bytes_ : dest_, asked_};
    if (target_ == Target::MessageHeader) {
        done_ = actual;
        if (failed || actual < asked_)
            return {};
        // The message ends where its header says, unless the read is shorter.
        want_ = std::min(want_, std::max(MessageWireLength(dest_), done_));
        if (done_ == want_)
            return {};
        return next();
    }
    if (target_ != Target::Buffer) {
        done_ += actual;
        // A short packet ends the read, and so does an error.
        if (failed || actual < asked_ || target_ == Target::Caller)
            return {};
        return next();
    }
    const std::uint32_t need = want_ - done_;
    const std::uint32_t take = std::min(actual, need);
    std::memcpy(dest_ + done_, bytes_, take);
    done_ += take;
    if (!failed && actual > take) {
        start_ = take;
        held_ = actual - take;
        heldEndsTransfer_ = actual < asked_;
    }
    return {};
}
