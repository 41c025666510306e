// The message frame on the wire: how replies are padded and streamed to IN
// transfers, the identity answers, the faults a test can ask for, cancelling.
#include "sim/simulator.h"
#include "usb_host.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <optional>
#include <string>
#include <thread>

namespace pvsim {
namespace {

using namespace std::chrono_literals;

std::uint16_t Size(const std::vector<std::uint8_t>& reply)
{
    return static_cast<std::uint16_t>(reply.at(0) | (reply.at(1) << 8));
}

std::uint32_t Status32(const std::vector<std::uint8_t>& reply)
{
    return static_cast<std::uint32_t>(reply.at(4) | (reply.at(5) << 8) | (reply.at(6) << 16) | (reply.at(7) << 24));
}

std::string Text(const std::vector<std::uint8_t>& reply, std::size_t at)
{
    return std::string(reinterpret_cast<const char*>(reply.data()) + at,
                       strnlen(reinterpret_cast<const char*>(reply.data()) + at, reply.size() - at));
}

// A reader whose application header makes a reply of `dataBytes` data bytes.
ReaderConfig WithAppReply(std::size_t dataBytes)
{
    ReaderConfig cfg;
    cfg.identity.appHeader = std::string(dataBytes - 9, 'h');  // status, word, text, NUL
    return cfg;
}

class Exchange : public ::testing::Test {
protected:
    Reader& plug(const ReaderConfig& cfg = {})
    {
        Reader& r = sim.plug(cfg);
        host.inEndpoint = cfg.identity.inEndpoint;
        host.outEndpoint = cfg.identity.outEndpoint;
        EXPECT_EQ(host.open(r.busNumber(), r.deviceNumber()), 0);
        return r;
    }
    // Sends a request and returns the lengths that reads of `reads` bytes got.
    std::vector<int> readsAfter(std::uint8_t command, const std::vector<std::uint8_t>& data,
                                const std::vector<int>& reads, std::vector<std::uint8_t>* first = nullptr)
    {
        EXPECT_EQ(host.write(test::Request(command, data)), 0);
        std::vector<int> got;
        for (int n : reads) {
            std::vector<std::uint8_t> buf;
            const int r = host.read(buf, n, 300);
            got.push_back(r == 0 ? static_cast<int>(buf.size()) : r);
            if (first && got.size() == 1)
                *first = buf;
        }
        return got;
    }

    Simulator sim;
    test::UsbHost host;
};

// Replies leave in packets of wMaxPacketSize; a read takes whole packets until
// it is full or a short packet ends it, and one that has less room than the
// next packet overflows, losing the rest of that packet.
TEST_F(Exchange, RepliesArePaddedTo64AndStreamedInPackets)
{
    struct Case {
        const char* what;
        std::uint16_t packet;
        std::size_t dataBytes;
        std::vector<int> reads;
        std::vector<int> got;  // lengths, or a libusb error
        std::uint32_t lost;    // bytes of a packet lost to an overflow
    };
    const std::vector<Case> cases = {
        // A 1000-byte reply is 1024 bytes on the wire: two full packets.
        {"1000 as 512+512", 512, 1000, {512, 512}, {512, 512}, 0},
        // A 60-byte reply is one short packet: it ends the read.
        {"60 in one packet", 512, 60, {512}, {64}, 0},
        // 600 bytes are 640 on the wire: a full packet, then a short one of 128.
        {"600 ends at the short packet", 512, 600, {1024}, {640}, 0},
        {"1000 in one super-speed packet", 1024, 1000, {1024}, {1024}, 0},
        {"1000 after a 64-byte first read at full speed", 64, 1000, {64, 960}, {64, 960}, 0},
        // A 64-byte read cannot hold a 512-byte packet: babble.
        {"a read inside a packet overflows", 512, 1000, {64, 512}, {LIBUSB_ERROR_OVERFLOW, 512}, 448},
    };
    Reader& r = plug();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Identity id = WithAppReply(c.dataBytes).identity;
        id.maxPacketSize = c.packet;
        r.setIdentity(id);
        host.close();
        r.replug();  // the new identity takes effect on the next plug
        ASSERT_EQ(host.open(r.busNumber(), r.deviceNumber()), 0);
        r.clearTrace();
        const std::uint32_t overflowsBefore = r.overflows();
        std::vector<std::uint8_t> first;
        EXPECT_EQ(readsAfter(kCmdGetInfo, test::Le32(kInfoAppHeader), c.reads, &first), c.got);
        EXPECT_EQ(Size(first), c.dataBytes);
        EXPECT_EQ(first.at(2), kCmdGetInfo);
        std::vector<std::uint32_t> lost;
        for (const TraceEvent& e : r.trace())
            if (e.kind == TraceEvent::Kind::Overflow)
                lost.push_back(e.lost);
        EXPECT_EQ(lost, c.lost ? std::vector<std::uint32_t>{c.lost} : std::vector<std::uint32_t>{});
        EXPECT_EQ(r.overflows() - overflowsBefore, c.lost ? 1u : 0u);
    }
}

// At full speed every reply, padded to 64, ends with a full packet: a read
// longer than the reply waits for a short packet that never comes, and
// cancelling it loses the reply. A 64-byte read is full with the first packet.
// That is why a full-speed reader needs 64-byte first reads.
TEST_F(Exchange, AtFullSpeedAReadLongerThanTheReplyWaitsUntilItsDeadline)
{
    ReaderConfig cfg = WithAppReply(1000);
    cfg.identity.maxPacketSize = 64;
    Reader& r = plug(cfg);
    ASSERT_EQ(host.write(test::Request(kCmdGetInfo, test::Le32(kInfoFirmware))), 0);
    std::vector<std::uint8_t> buf;
    EXPECT_EQ(host.read(buf, 512, 100), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(buf.size(), 64u) << "the reply went with the cancelled read";
    ASSERT_EQ(host.write(test::Request(kCmdGetInfo, test::Le32(kInfoSerial))), 0);
    ASSERT_EQ(host.read(buf, 64, 1000), 0);
    EXPECT_EQ(Text(buf, 12), r.identity().serial);
    EXPECT_EQ(host.read(buf, 64, 50), LIBUSB_ERROR_TIMEOUT) << "nothing of it is left";
    EXPECT_EQ(r.overflows(), 0u);

    // A reader that sends a zero-length packet after a full last packet ends
    // the longer read too.
    Identity zlp = r.identity();
    zlp.zeroLengthPacket = true;
    r.setIdentity(zlp);
    host.close();
    r.replug();
    ASSERT_EQ(host.open(r.busNumber(), r.deviceNumber()), 0);
    ASSERT_EQ(host.write(test::Request(kCmdGetInfo, test::Le32(kInfoSerial))), 0);
    ASSERT_EQ(host.read(buf, 512, 1000), 0);
    EXPECT_EQ(buf.size(), 64u);
    EXPECT_EQ(Text(buf, 12), r.identity().serial);
}

// A halted endpoint answers STALL to every transfer until the host clears it.
TEST_F(Exchange, AStalledEndpointFailsTransfersUntilItsHaltIsCleared)
{
    struct Case {
        const char* what;
        Fault fault;
        bool writeFails;
        std::uint8_t endpoint;
    };
    const std::vector<Case> cases = {
        {"IN halted instead of the reply", Fault::stallIn(Trigger::onInfo(kInfoFirmware)), false, 0x81},
        {"OUT halted on the request", Fault::stallOut(Trigger::onInfo(kInfoFirmware)), true, 0x02},
    };
    Reader& r = plug();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r.addFault(c.fault);
        std::vector<std::uint8_t> buf;
        const auto request = test::Request(kCmdGetInfo, test::Le32(kInfoFirmware));
        if (c.writeFails) {
            EXPECT_EQ(host.write(request), LIBUSB_ERROR_PIPE);
            EXPECT_EQ(host.write(request), LIBUSB_ERROR_PIPE) << "still halted";
        } else {
            ASSERT_EQ(host.write(request), 0);
            EXPECT_EQ(host.read(buf, 512, 1000), LIBUSB_ERROR_PIPE);
            EXPECT_EQ(host.read(buf, 512, 1000), LIBUSB_ERROR_PIPE) << "still halted";
        }
        ASSERT_EQ(libusb_clear_halt(host.handle(), c.endpoint), 0);
        EXPECT_EQ(Text(host.exchange(kCmdGetInfo, test::Le32(kInfoSerial)), 12), r.identity().serial);
        EXPECT_EQ(host.read(buf, 512, 50), LIBUSB_ERROR_TIMEOUT) << "the stalled reply is gone";
    }
}

TEST_F(Exchange, EachQueuedReplyEndsItsOwnRead)
{
    Reader& r = plug();
    ASSERT_EQ(host.write(test::Request(kCmdGetInfo, test::Le32(kInfoFirmware))), 0);
    ASSERT_EQ(host.write(test::Request(kCmdGetInfo, test::Le32(kInfoSerial))), 0);
    std::vector<std::uint8_t> a, b;
    ASSERT_EQ(host.read(a, 1024), 0);
    ASSERT_EQ(host.read(b, 1024), 0);
    ASSERT_EQ(a.size(), 64u);
    ASSERT_EQ(b.size(), 64u);
    EXPECT_EQ(Text(a, 12), r.identity().firmware);
    EXPECT_EQ(Text(b, 12), r.identity().serial);

    // The trace shows both requests as they arrived, and the read lengths.
    std::vector<TraceEvent> requests, ins;
    for (const TraceEvent& e : r.trace()) {
        if (e.kind == TraceEvent::Kind::Request)
            requests.push_back(e);
        if (e.kind == TraceEvent::Kind::InTransfer)
            ins.push_back(e);
    }
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].selector, kInfoFirmware);
    EXPECT_EQ(requests[1].selector, kInfoSerial);
    EXPECT_EQ(requests[1].exchange, 2u);
    EXPECT_EQ(requests[1].length, 64u);
    ASSERT_EQ(ins.size(), 2u);
    EXPECT_EQ(ins[0].length, 1024u);
}

TEST_F(Exchange, IdentityAnswersFollowTheVariant)
{
    struct Case {
        const char* what;
        Variant variant;
        bool answersInfo, headers;
        std::uint32_t firmwareStatus;  // GET_INFO 6
        std::uint16_t sh4Status;       // CMD_SH4_FIRMWARE
        std::uint32_t headerStatus;    // GET_INFO 24
        std::uint32_t infoStatus;      // GET_INFO 4
        std::uint8_t infoByte4;
    };
    const std::vector<Case> cases = {
        {"normal", Variant::Normal, true, true, 0, 0xFEF6, 0, 0, 0x80},
        {"no header queries", Variant::Normal, true, false, 0, 0xFEF6, 0, 0, 0x00},
        {"no info query", Variant::Normal, false, true, 0, 0xFEF6, 0, kStatusUnsupported, 0},
        {"SH4", Variant::SH4, true, true, 0x0000FFFF, 0, 0, 0, 0x80},
        {"FX2", Variant::FX2, true, true, 0, 0xFEF6, kStatusUnsupported, 0, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Simulator local;
        ReaderConfig cfg;
        cfg.identity.variant = c.variant;
        cfg.identity.answersInfoQuery = c.answersInfo;
        cfg.identity.headerQueries = c.headers;
        if (c.variant == Variant::SH4)
            cfg.identity.firmware = "FW-31270-01-05";
        Reader& r = local.plug(cfg);
        test::UsbHost h;
        ASSERT_EQ(h.open(r.busNumber(), r.deviceNumber()), 0);

        std::vector<std::uint8_t> info(60, 0);
        info[0] = 4;
        const auto infoReply = h.exchange(kCmdGetInfo, info);
        EXPECT_EQ(Status32(infoReply), c.infoStatus);
        if (c.infoStatus == 0) {
            EXPECT_EQ(Size(infoReply), 60);
            EXPECT_EQ(infoReply.at(8), c.infoByte4);
        }
        const auto fw = h.exchange(kCmdGetInfo, test::Le32(kInfoFirmware));
        EXPECT_EQ(Size(fw), 40);
        EXPECT_EQ(Status32(fw), c.firmwareStatus);
        if (c.firmwareStatus == 0) {
            EXPECT_EQ(Text(fw, 12), cfg.identity.firmware);
        }
        const auto sh4 = h.exchange(kCmdSh4Firmware, {});
        EXPECT_EQ(Size(sh4), 24);
        EXPECT_EQ(sh4.at(4) | (sh4.at(5) << 8), c.sh4Status);
        if (c.sh4Status == 0) {
            EXPECT_EQ(Text(sh4, 8), cfg.identity.firmware);
        }
        const auto boot = h.exchange(kCmdGetInfo, test::Le32(kInfoBootHeader), 2048);
        EXPECT_EQ(Status32(boot), c.headerStatus);
        if (c.headerStatus == 0) {
            EXPECT_EQ(Text(boot, 12), cfg.identity.bootHeader);
        }
    }
}

TEST(BootHeader, PartNumberAndVersionsSitWhereTheUpdaterReadsThem)
{
    const std::string h = MakeBootHeader("FW31479", "01", "03");
    EXPECT_EQ(h.substr(17, 7), "FW31479");
    EXPECT_EQ(h.substr(51, 2), "01");
    EXPECT_EQ(h.substr(54, 2), "03");
}

TEST_F(Exchange, FaultsShapeTheReply)
{
    struct Case {
        const char* what;
        Fault fault;
        std::size_t dataBytes;    // of the application header reply
        std::vector<int> reads;   // lengths asked
        std::vector<int> got;     // lengths got, or a libusb error
        std::uint16_t size;       // Size of the first read
        std::uint8_t command;     // Command of the first read
    };
    const Trigger app = Trigger::onInfo(kInfoAppHeader);
    const std::vector<Case> cases = {
        {"no reply", Fault::noReply(app), 100, {512}, {LIBUSB_ERROR_TIMEOUT}, 0, 0},
        {"wrong command", Fault::wrongCommand(app, 99), 100, {512}, {128}, 100, 99},
        {"short reply", Fault::shortReply(app, 100), 1000, {512, 512}, {128, LIBUSB_ERROR_TIMEOUT}, 1000, kCmdGetInfo},
        {"oversized", Fault::oversizedReply(app, 1500), 100, {512, 1024}, {512, 1024}, 1500, kCmdGetInfo},
        // Fewer bytes than the reply has: sent and announced as such.
        {"truncated by oversized", Fault::oversizedReply(app, 40), 1000, {512, 512}, {64, LIBUSB_ERROR_TIMEOUT}, 40,
         kCmdGetInfo},
        {"size in 256s", Fault::encodedSize(app, 256), 1000, {512, 512, 512}, {512, 512, 64}, 0x8004, kCmdGetInfo},
        {"size in 2048s", Fault::encodedSize(app, 2048), 1000, {512, 2048}, {512, 1600}, 0xC001, kCmdGetInfo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Simulator local;
        ReaderConfig cfg = WithAppReply(c.dataBytes);
        cfg.faults.push_back(c.fault);
        Reader& r = local.plug(cfg);
        test::UsbHost h;
        ASSERT_EQ(h.open(r.busNumber(), r.deviceNumber()), 0);
        ASSERT_EQ(h.write(test::Request(kCmdGetInfo, test::Le32(kInfoAppHeader))), 0);
        std::vector<int> got;
        std::vector<std::uint8_t> first;
        for (int n : c.reads) {
            std::vector<std::uint8_t> buf;
            const int rc = h.read(buf, n, 200);
            got.push_back(rc == 0 ? static_cast<int>(buf.size()) : rc);
            if (got.size() == 1)
                first = buf;
        }
        EXPECT_EQ(got, c.got);
        if (!first.empty()) {
            EXPECT_EQ(Size(first), c.size);
            EXPECT_EQ(first.at(2), c.command);
        }
        // The fault fired once; the next exchange is answered in full.
        const auto again = h.exchange(kCmdGetInfo, test::Le32(kInfoSerial));
        EXPECT_EQ(Text(again, 12), cfg.identity.serial);
    }
}

TEST_F(Exchange, StatusWordReplacesTheReaderStatusOfTheChosenExchange)
{
    ReaderConfig cfg;
    cfg.faults.push_back(Fault::statusWord(Trigger::atExchange(2), 0xFFFFFEF3));
    plug(cfg);
    EXPECT_EQ(Status32(host.exchange(kCmdGetInfo, test::Le32(kInfoSerial))), 0u);
    EXPECT_EQ(Status32(host.exchange(kCmdGetInfo, test::Le32(kInfoSerial))), 0xFFFFFEF3u);
    EXPECT_EQ(Status32(host.exchange(kCmdGetInfo, test::Le32(kInfoSerial))), 0u);
}

TEST_F(Exchange, ALateReplyArrivesAfterItsDelay)
{
    ReaderConfig cfg;
    cfg.faults.push_back(Fault::lateReply(Trigger::onInfo(kInfoSerial), 300ms));
    plug(cfg);
    ASSERT_EQ(host.write(test::Request(kCmdGetInfo, test::Le32(kInfoSerial))), 0);
    std::vector<std::uint8_t> buf;
    EXPECT_EQ(host.read(buf, 512, 50), LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(host.read(buf, 512, 2000), 0);
    EXPECT_EQ(Text(buf, 12), cfg.identity.serial);
}

TEST_F(Exchange, LeavingTheBusAtAChosenExchange)
{
    ReaderConfig cfg;
    cfg.faults.push_back(Fault::leaveBus(Trigger::atExchange(2)));
    Reader& r = plug(cfg);
    EXPECT_EQ(host.exchange(kCmdGetInfo, test::Le32(kInfoSerial)).at(2), kCmdGetInfo);
    ASSERT_EQ(host.write(test::Request(kCmdGetInfo, test::Le32(kInfoSerial))), 0);
    std::vector<std::uint8_t> buf;
    EXPECT_EQ(host.read(buf, 512, 2000), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_FALSE(r.attached());
}

// Raw queued bytes go out in packets of wMaxPacketSize: a read ends at its
// length or at the short last packet, and one with less room than a packet
// overflows and loses the rest of that packet.
TEST_F(Exchange, QueuedBytesReachTheReadsAsADeviceSendsThem)
{
    struct Case {
        const char* what;
        std::size_t queued;
        std::vector<int> reads;
        std::vector<int> got;  // lengths, or a libusb error
        std::size_t lostFrom = 0, lostTo = 0;  // queued bytes that no read gets
    };
    const std::vector<Case> cases = {
        {"2500 as 1024, 1024, 452", 2500, {1024, 1024, 1024}, {1024, 1024, 452}},
        {"2048: no short packet ends the third read", 2048, {1024, 1024, 1024}, {1024, 1024, LIBUSB_ERROR_TIMEOUT}},
        // 600 bytes: a packet of 512, then 88. The 100-byte read overflows.
        {"a read inside a packet", 600, {100, 1024}, {LIBUSB_ERROR_OVERFLOW, 88}, 100, 512},
        {"nothing queued", 0, {1024}, {LIBUSB_ERROR_TIMEOUT}},
    };
    Reader& r = plug();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> bytes(c.queued);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i % 251);
        ASSERT_TRUE(r.queueIn(bytes));
        std::vector<int> got;
        std::vector<std::uint8_t> all;
        for (int n : c.reads) {
            std::vector<std::uint8_t> buf;
            const int rc = host.read(buf, n, 100);
            got.push_back(rc == 0 ? static_cast<int>(buf.size()) : rc);
            all.insert(all.end(), buf.begin(), buf.end());
        }
        EXPECT_EQ(got, c.got);
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(c.lostFrom),
                    bytes.begin() + static_cast<std::ptrdiff_t>(c.lostTo));
        EXPECT_EQ(all, bytes);
    }
    // Behind a reply, after it; and nothing is queued off the bus.
    ASSERT_EQ(host.write(test::Request(kCmdGetInfo, test::Le32(kInfoSerial))), 0);
    ASSERT_TRUE(r.queueIn(std::vector<std::uint8_t>(10, 0x55)));
    std::vector<std::uint8_t> reply, raw;
    ASSERT_EQ(host.read(reply, 1024, 1000), 0);
    EXPECT_EQ(Text(reply, 12), r.identity().serial);
    ASSERT_EQ(host.read(raw, 1024, 1000), 0);
    EXPECT_EQ(raw, std::vector<std::uint8_t>(10, 0x55));
    r.unplug();
    EXPECT_FALSE(r.queueIn({1, 2, 3}));
}

// A read submitted without a deadline whose status the test can watch.
class PendingRead {
public:
    PendingRead(test::UsbHost& host, int length) : buf(static_cast<std::size_t>(length), 0xAA), host_(host)
    {
        t_ = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(
            t_, host.handle(), host.inEndpoint, buf.data(), length,
            [](libusb_transfer* x) {
                auto* self = static_cast<PendingRead*>(x->user_data);
                self->status = x->status;
                self->actual = x->actual_length;
            },
            this, 0);
        submitted = libusb_submit_transfer(t_) == 0;
    }
    ~PendingRead() { libusb_free_transfer(t_); }
    PendingRead(const PendingRead&) = delete;
    PendingRead& operator=(const PendingRead&) = delete;

    int cancel() { return libusb_cancel_transfer(t_); }
    // Handles events until the read has completed or `limit` has passed.
    bool waitDone(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (status == -1 && std::chrono::steady_clock::now() < end) {
            timeval step{0, 10000};
            libusb_handle_events_timeout_completed(host_.context(), &step, nullptr);
        }
        return status != -1;
    }

    std::vector<std::uint8_t> buf;
    bool submitted = false;
    int status = -1;
    int actual = 0;

private:
    test::UsbHost& host_;
    libusb_transfer* t_ = nullptr;
};

TEST_F(Exchange, CancellingAPendingReadCompletesItAsCancelled)
{
    Reader& r = plug();
    PendingRead read(host, 1024);
    ASSERT_TRUE(read.submitted);
    EXPECT_FALSE(read.waitDone(50ms));
    ASSERT_EQ(read.cancel(), 0);
    EXPECT_TRUE(read.waitDone(1000ms));
    EXPECT_EQ(read.status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(r.trace().back().kind, TraceEvent::Kind::Cancel);
    EXPECT_EQ(r.trace().back().fault, "");
    EXPECT_EQ(Text(host.exchange(kCmdGetInfo, test::Le32(kInfoSerial)), 12), r.identity().serial);
}

// An ignored cancellation: the read gets no completion, but still takes the
// bytes that come, as a read whose cancellation came too late. (libusb, which
// was cancelling it, reports it as cancelled with those bytes.)
TEST_F(Exchange, AnIgnoredCancellationLeavesTheReadOnTheEndpoint)
{
    Reader& r = plug();
    r.ignoreCancels(1);
    PendingRead read(host, 1024);
    ASSERT_TRUE(read.submitted);
    ASSERT_EQ(read.cancel(), 0);
    EXPECT_FALSE(read.waitDone(200ms)) << "status " << read.status;
    EXPECT_EQ(r.trace().back().kind, TraceEvent::Kind::Cancel);
    EXPECT_EQ(r.trace().back().fault, "cancel-ignored");
    ASSERT_TRUE(r.queueIn(std::vector<std::uint8_t>(64, 0x55)));
    ASSERT_TRUE(read.waitDone(1000ms));
    EXPECT_EQ(read.status, LIBUSB_TRANSFER_CANCELLED);
    ASSERT_EQ(read.actual, 64);
    EXPECT_EQ(read.buf[63], 0x55);
    // Only one was ignored: the next cancellation works.
    PendingRead next(host, 1024);
    ASSERT_EQ(next.cancel(), 0);
    EXPECT_TRUE(next.waitDone(1000ms));
    EXPECT_EQ(next.status, LIBUSB_TRANSFER_CANCELLED);
}

// Closing the file ends an ignored-cancel read without a completion: the
// reply to the next program's request is not lost into it.
TEST_F(Exchange, ClosingTheFileDropsAReadWhoseCancellationWasIgnored)
{
    Reader& r = plug();
    r.ignoreCancels(1);
    {
        std::optional<PendingRead> submitted;
        {
            LeakCheckPause pause;
            submitted.emplace(host, 1024);
        }
        PendingRead& read = *submitted;
        ASSERT_EQ(read.cancel(), 0);
        EXPECT_FALSE(read.waitDone(100ms));
        host.close();  // libusb forgets the transfer; its buffer goes with `read`
    }
    ASSERT_EQ(host.open(r.busNumber(), r.deviceNumber()), 0);
    EXPECT_EQ(Text(host.exchange(kCmdGetInfo, test::Le32(kInfoSerial)), 12), r.identity().serial);
}

// A program waiting for a reply that does not come must sleep, not spin.
TEST_F(Exchange, WaitingForAReplyCostsNoCpu)
{
    ReaderConfig cfg;
    cfg.faults.push_back(Fault::noReply(Trigger::onCommand(kCmdGetInfo)));
    plug(cfg);
    ASSERT_EQ(host.write(test::Request(kCmdGetInfo, test::Le32(kInfoSerial))), 0);
    auto cpu = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    const auto before = cpu();
    std::vector<std::uint8_t> buf;
    EXPECT_EQ(host.read(buf, 512, 1000), LIBUSB_ERROR_TIMEOUT);
    EXPECT_LT(cpu() - before, 300ms);
}

}  // namespace
}  // namespace pvsim
