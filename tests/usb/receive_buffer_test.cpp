// Logical reads over whole-packet IN transfers, against a model of how usbfs
// fills a transfer: whole packets until it is full or a short packet ends it,
// babble when a packet is larger than the room left.
#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <ostream>
#include <vector>

#include "rdr/usb/receive_buffer.h"

namespace {

// The packets a device has queued on its IN endpoint.
class Endpoint {
public:
    Endpoint(std::uint32_t packetSize, std::uint32_t bytes) : packetSize_(packetSize)
    {
        for (std::uint32_t off = 0; off < bytes; off += packetSize) {
            std::vector<unsigned char> p(std::min(packetSize, bytes - off));
            std::iota(p.begin(), p.end(), static_cast<unsigned char>(off));
            packets_.push_back(std::move(p));
        }
    }

    // One transfer of `length` bytes into `into`; records babble and an
    // unfinished transfer (one that would wait for packets that never come).
    std::uint32_t transfer(unsigned char* into, std::uint32_t length)
    {
        lengths.push_back(length);
        std::uint32_t got = 0;
        while (got < length) {
            if (packets_.empty()) {
                ++unfinished;
                return got;
            }
            const std::vector<unsigned char> p = packets_.front();
            packets_.pop_front();
            if (p.size() > length - got) {
                ++overflows;
                return got;
            }
            std::copy(p.begin(), p.end(), into + got);
            got += static_cast<std::uint32_t>(p.size());
            if (p.size() < packetSize_)
                break;
        }
        return got;
    }

    std::vector<std::uint32_t> lengths;
    int overflows = 0;
    int unfinished = 0;

private:
    std::uint32_t packetSize_;
    std::deque<std::vector<unsigned char>> packets_;
};

// Runs one logical read to its end; returns its count.
std::uint32_t Read(ReceiveBuffer& rx, Endpoint& ep, unsigned char* dest, std::uint32_t count)
{
    ReceiveBuffer::Transfer t = rx.begin(dest, count);
    while (t.length > 0)
        t = rx.completed(ep.transfer(t.buffer, t.length), false);
    return rx.count();
}

struct ReadCase {
    const char* name;
    std::uint32_t packetSize;
    std::uint32_t wireBytes;               // queued, in packets
    std::vector<std::uint32_t> reads;      // logical reads, as the exchange asks them
    std::vector<std::uint32_t> counts;     // what each returns
    std::vector<std::uint32_t> transfers;  // bus transfers underneath
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class LogicalReads : public ::testing::TestWithParam<ReadCase> {};

// Every transfer is whole packets, none overflows, and the logical reads get
// the bytes in order, as from a driver that buffers for its caller.
TEST_P(LogicalReads, AreServedByWholePacketTransfersWithoutOverflow)
{
    const ReadCase& c = GetParam();
    ReceiveBuffer rx;
    rx.setPacketSize(c.packetSize);
    Endpoint ep(c.packetSize, c.wireBytes);
    std::vector<unsigned char> all;
    std::vector<std::uint32_t> counts;
    for (std::uint32_t n : c.reads) {
        std::vector<unsigned char> buf(n + 16, 0xEE);
        counts.push_back(Read(rx, ep, buf.data(), n));
        for (std::uint32_t i = n; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xEE) << "written past the read's " << n << " bytes";
        all.insert(all.end(), buf.begin(), buf.begin() + counts.back());
    }
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(ep.lengths, c.transfers);
    EXPECT_EQ(ep.overflows, 0);
    EXPECT_EQ(ep.unfinished, 0);
    for (std::uint32_t len : ep.lengths)
        EXPECT_EQ(len % c.packetSize, 0u) << len;
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], static_cast<unsigned char>(i)) << "byte " << i;
}

// Replies are padded to 64 on the wire: 1000 data bytes are 1024, 1026 are 1088.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogicalReads,
    ::testing::Values(
        ReadCase{"Reply1000Capacity1000At512", 512, 1024, {512, 492, 20}, {512, 492, 20}, {512, 512}},
        ReadCase{"Reply1026Capacity1026At512", 512, 1088, {512, 518, 58}, {512, 518, 58}, {512, 1024}},
        ReadCase{"Reply1000Capacity2044At512", 512, 1024, {512, 512}, {512, 512}, {512, 512}},
        ReadCase{"Reply60At512", 512, 64, {512}, {64}, {512}},
        ReadCase{"Reply1000At1024", 1024, 1024, {512, 512}, {512, 512}, {1024}},
        ReadCase{"Reply1000Capacity1000At1024", 1024, 1024, {512, 492, 20}, {512, 492, 20}, {1024}},
        ReadCase{"Reply60At1024", 1024, 64, {512}, {64}, {1024}},
        ReadCase{"FirstRead64Reply1000Capacity1000At64", 64, 1024, {64, 940, 20}, {64, 940, 20}, {64, 960}},
        ReadCase{"FirstRead64Reply60At64", 64, 64, {64}, {64}, {64}},
        // A held short packet ends the read that empties it.
        ReadCase{"HeldShortPacketEndsTheNextRead", 1024, 600, {100, 1024}, {100, 500}, {1024}},
        // A held full packet does not: the read goes on with the next packets.
        ReadCase{"HeldFullPacketReadOn", 512, 1500, {100, 1024, 1024}, {100, 1024, 376}, {512, 1024}},
        // Long reads take their whole packets straight, the last one through the buffer.
        ReadCase{"LongReadEndingInsideAPacket", 512, 10240, {5000, 5240}, {5000, 5240}, {4608, 512, 5120}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MessageCase {
    const char* name;
    std::uint32_t packetSize;
    std::uint32_t wireBytes;               // one reply, padded to 64
    std::uint32_t firstRead;
    std::uint32_t count;                   // what the first read returns
    std::vector<std::uint32_t> transfers;
    friend void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }
};

class FirstReadOfAReply : public ::testing::TestWithParam<MessageCase> {};

// The first read of a reply ends where the reply's header says it ends: at
// full speed no short packet would end it. Where a short packet or the
// read's own length ends it first, it is an ordinary read.
TEST_P(FirstReadOfAReply, EndsWhereTheReplyEnds)
{
    const MessageCase& c = GetParam();
    ReceiveBuffer rx;
    rx.setPacketSize(c.packetSize);
    Endpoint ep(c.packetSize, c.wireBytes);
    std::vector<unsigned char> buf(c.firstRead, 0xEE);
    ReceiveBuffer::Transfer t = rx.beginMessage(buf.data(), c.firstRead);
    while (t.length > 0) {
        const std::uint32_t got = ep.transfer(t.buffer, t.length);
        if (t.buffer == buf.data() && got >= 4) {
            // The reply's header, as the reader writes it: its data size.
            const std::uint32_t size = c.wireBytes - 4;
            t.buffer[0] = static_cast<unsigned char>(size);
            t.buffer[1] = static_cast<unsigned char>(size >> 8);
        }
        t = rx.completed(got, false);
    }
    EXPECT_EQ(rx.count(), c.count);
    EXPECT_EQ(ep.lengths, c.transfers);
    EXPECT_EQ(ep.overflows, 0);
    EXPECT_EQ(ep.unfinished, 0) << "the read waited for a packet that does not come";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstReadOfAReply,
    ::testing::Values(MessageCase{"OnePacketAtFullSpeed", 64, 64, 512, 64, {64}},
                      MessageCase{"FourPacketsAtFullSpeed", 64, 256, 512, 256, {64, 192}},
                      MessageCase{"LongerThanTheReadAtFullSpeed", 64, 1024, 512, 512, {64, 448}},
                      MessageCase{"SmallFirstReadAtFullSpeed", 64, 1024, 64, 64, {64}},
                      MessageCase{"HighSpeedIsAnOrdinaryRead", 512, 64, 512, 64, {512}},
                      MessageCase{"SuperSpeedIsAnOrdinaryRead", 1024, 2048, 512, 512, {1024}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveBuffer, WholePacketReadsGoStraightIntoTheCallersBuffer)
{
    ReceiveBuffer rx;
    rx.setPacketSize(512);
    unsigned char buf[2048];
    const ReceiveBuffer::Transfer t = rx.begin(buf, sizeof buf);
    EXPECT_EQ(t.buffer, buf);
    EXPECT_EQ(t.length, sizeof buf);
}

TEST(ReceiveBuffer, AFailedTransferEndsTheReadAndKeepsNothing)
{
    ReceiveBuffer rx;
    rx.setPacketSize(512);
    unsigned char buf[100];
    ReceiveBuffer::Transfer t = rx.begin(buf, sizeof buf);
    ASSERT_EQ(t.length, 512u);
    t = rx.completed(512, true);
    EXPECT_EQ(t.length, 0u);
    EXPECT_EQ(rx.count(), 100u);
    EXPECT_EQ(rx.held(), 0u);
}

TEST(ReceiveBuffer, ClearDropsHeldBytes)
{
    ReceiveBuffer rx;
    rx.setPacketSize(512);
    unsigned char buf[100];
    ReceiveBuffer::Transfer t = rx.begin(buf, sizeof buf);
    rx.completed(512, false);
    EXPECT_EQ(rx.held(), 412u);
    rx.clear();
    EXPECT_EQ(rx.held(), 0u);
    t = rx.begin(buf, sizeof buf);
    EXPECT_EQ(t.length, 512u) << "the next read goes to the bus";
}

}  // namespace
