// Logical reads of any length over bulk IN transfers of whole packets.
//
// Under Linux usbfs an IN transfer takes whole packets (wMaxPacketSize bytes,
// the last one possibly short) until it is full or a short packet ends it. A
// packet larger than the room left is babble: the transfer fails with
// -EOVERFLOW and the rest of that packet is lost. So every transfer this
// class asks for is a multiple of the packet size, and the bytes of a packet
// beyond what a logical read wanted wait here for the next logical read.
//
// A logical read of n bytes behaves like a read on a driver that buffers for
// its caller: it ends when it has n bytes or at the end of a short packet.
// Reads (or their parts) that are whole packets go straight into the caller's
// buffer; only a read's last, partial packet passes through this buffer.
//
// Pure logic: the caller submits the transfers and reports their completions
// (see rdr/usb/platform.cpp). Not thread-safe; one per reader handle.
#pragma once

#include <cstdint>

class ReceiveBuffer {
public:
    // The largest transfer that goes through the buffer: reads of up to this
    // many bytes that are not whole packets take one transfer; longer ones
    // take their whole packets straight, then one packet through the buffer.
    static constexpr std::uint32_t CAPACITY = 4096;

    // One transfer to submit; length 0 means none: the logical read is over.
    struct Transfer {
        unsigned char* buffer = nullptr;
        std::uint32_t length = 0;
    };

    // Packet size of the IN endpoint (1..CAPACITY); drops held bytes.
    void setPacketSize(std::uint32_t packetSize);
    std::uint32_t packetSize() const { return packetSize_; }

    // Drops the bytes held for the next read.
    void clear();
    std::uint32_t held() const { return held_; }

    // Starts a logical read of count bytes into dest. Held bytes come first.
    // Returns the first transfer to submit, or none when the read is over.
    Transfer begin(unsigned char* dest, std::uint32_t count);

    // The same for the first read of a message: besides its own ends, the
    // read ends once the message has arrived, as its 4-byte header announces
    // it (size in the reply size encoding, padded to 64 bytes from the
    // header). With packets smaller than the read, a message that ends with a
    // full packet would otherwise leave the read waiting for a short packet
    // that never comes. The read asks for one packet first to learn the size.
    Transfer beginMessage(unsigned char* dest, std::uint32_t count);

    // The last transfer completed with `actual` bytes; `failed` when it
    // carried an error (the read ends then, and nothing is kept from it).
    // Returns the next transfer of the same logical read, or none. A
    // zero-length packet that comes before the read has any byte is no
    // reply and no part of one: it is consumed, and the same transfer is
    // returned to go out again (bounded by the caller's deadline). One that
    // comes later ends the read, as any short packet does.
    Transfer completed(std::uint32_t actual, bool failed);

    // Bytes the current logical read has received so far; its result once
    // no more transfer is needed.
    std::uint32_t count() const { return done_; }

private:
    enum class Target { Caller, CallerThenTail, Buffer, MessageHeader };

    Transfer next();
    std::uint32_t roundUp(std::uint32_t n) const { return (n + packetSize_ - 1) / packetSize_ * packetSize_; }

    std::uint32_t packetSize_ = 64;
    unsigned char* dest_ = nullptr;
    std::uint32_t want_ = 0;
    std::uint32_t done_ = 0;
    Target target_ = Target::Caller;
    std::uint32_t asked_ = 0;  // length of the transfer in flight
    // Bytes of the last packet that the last read did not take, and whether
    // that packet was short (it then ends the next read that empties it).
    std::uint32_t start_ = 0;
    std::uint32_t held_ = 0;
    bool heldEndsTransfer_ = false;
    unsigned char bytes_[CAPACITY];
};
