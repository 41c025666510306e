// The message exchange against a simulated reader: request padding and
// limits, how replies are read (checked through the IN transfer lengths the
// reader saw), refused replies and the drain, time-outs and a reader that
// leaves the bus.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "rdr/core/control.h"
#include "rdr/core/identity.h"
#include "rdr/flash/copy.h"
#include "rdr/usb/exchange.h"
#include "rdr/usb/platform.h"
#include "rdr/usb/usb_reader.h"
#include "tests/usb/sim_fixture.h"

namespace {

using Kind = pvsim::TraceEvent::Kind;

// A CMD_GET_INFO request of requestSize bytes (selector first, the rest 0).
struct InfoRequest {
    explicit InfoRequest(std::uint32_t selector, std::uint16_t requestSize = 8) : data(2044, 0)
    {
        std::memcpy(data.data(), &selector, sizeof selector);
        ohdr = MessageHeader{requestSize, CMD_GET_INFO, 0};
    }
    std::vector<unsigned char> data;
    MessageHeader ohdr{};
};

constexpr std::uint16_t kAppHeaderCapacity = 2044;

class ExchangeTest : public SimTest {};

// The next exchange on the handle works: nothing of an earlier reply is left.
void ExpectNextExchangeWorks(RdrHandle h)
{
    InfoRequest req(pvsim::kInfoSerial);
    unsigned char reply[40];
    MessageHeader ihdr{40, 0, 0};
    EXPECT_TRUE(RDRSendReceive(h, &req.ohdr, req.data.data(), &ihdr, reply)) << std::hex << RDRGetLastError();
    EXPECT_EQ(ihdr.Command, CMD_GET_INFO);
}


// ---------------------------------------------------------------- requests

struct PaddingCase {
    std::uint16_t size;
    std::uint32_t wireBytes;
    // Short, stable text for test listings.
    friend void PrintTo(const PaddingCase& c, std::ostream* os) { *os << "size " << c.size; }
};

class RequestPadding : public ExchangeTest, public ::testing::WithParamInterface<PaddingCase> {};

TEST_P(RequestPadding, RequestIsWrittenPaddedToWholePacketsInOneWrite)
{
    pvsim::Reader& reader = PlugAndOpen();
    InfoRequest req(pvsim::kInfoSerial, GetParam().size);
    std::vector<unsigned char> reply(40);
    MessageHeader ihdr{40, 0, 0};
    EXPECT_TRUE(RDRSendReceive(handle, &req.ohdr, req.data.data(), &ihdr, reply.data()))
        << std::hex << RDRGetLastError();
    EXPECT_EQ(OutLengths(reader), std::vector<std::uint32_t>{GetParam().wireBytes});
}

INSTANTIATE_TEST_SUITE_P(Sizes, RequestPadding,
                         ::testing::Values(PaddingCase{8, 64}, PaddingCase{60, 64}, PaddingCase{61, 128},
                                           PaddingCase{2043, 2048}, PaddingCase{2044, 2048}));

TEST_F(ExchangeTest, EmptyRequestWithoutDataIsOnePacket)
{
    pvsim::ReaderConfig cfg;
    cfg.identity.variant = pvsim::Variant::SH4;
    cfg.identity.firmware = "FW-31270-01";
    pvsim::Reader& reader = PlugAndOpen(cfg);
    const MessageHeader ohdr{0, CMD_SH4_FIRMWARE, 0};
    MessageHeader ihdr{24, 0, 0};
    unsigned char reply[24];
    EXPECT_TRUE(RDRSendReceive(handle, &ohdr, nullptr, &ihdr, reply)) << std::hex << RDRGetLastError();
    EXPECT_EQ(OutLengths(reader), std::vector<std::uint32_t>{64});
}

struct RejectCase {
    const char* name;
    std::uint16_t size;
    bool withData;
    // Short, stable text for test listings.
    friend void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
};

class RequestRejected : public ExchangeTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RequestRejected, NothingIsSentAndBadParamIsRecorded)
{
    pvsim::Reader& reader = PlugAndOpen();
    InfoRequest req(pvsim::kInfoSerial, GetParam().size);
    unsigned char reply[40];
    MessageHeader ihdr{40, 0, 0};
    EXPECT_FALSE(RDRSendReceive(handle, &req.ohdr, GetParam().withData ? req.data.data() : nullptr, &ihdr, reply));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    EXPECT_EQ(Head(handle)->lastError, RDR_ERR_BAD_PARAM);
    EXPECT_EQ(Count(reader, Kind::OutTransfer), 0u);
    EXPECT_EQ(Count(reader, Kind::InTransfer), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestRejected,
                         ::testing::Values(RejectCase{"Size2045", 2045, true}, RejectCase{"NullData", 8, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ replies

struct ReplyCase {
    const char* name;
    std::uint16_t packetSize;        // the reader's wMaxPacketSize
    std::uint32_t replyBytes;        // data bytes the reader sends and announces
    std::uint16_t capacity;          // capacity passed in ihdr (plain count)
    std::vector<std::uint32_t> ins;  // IN transfer lengths the reader sees
    // Short, stable text for test listings.
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class ReplyReading : public ExchangeTest, public ::testing::WithParamInterface<ReplyCase> {};

// The buffer is exactly the capacity, on the heap, so that a read past it is
// caught by the address sanitizer; bytes beyond what the reply may fill keep
// their marker. Every IN transfer is whole packets, so none overflows.
TEST_P(ReplyReading, ReplyIsReadInWholePacketsWithoutOverflow)
{
    const ReplyCase& c = GetParam();
    pvsim::ReaderConfig cfg;
    cfg.identity.maxPacketSize = c.packetSize;
    pvsim::Reader& reader = PlugAndOpen(cfg);
    EXPECT_EQ(Head(handle)->firstReadSize, 512u);
    reader.addFault(pvsim::Fault::oversizedReply(pvsim::Trigger::onInfo(pvsim::kInfoAppHeader), c.replyBytes));
    InfoRequest req(pvsim::kInfoAppHeader);
    std::vector<unsigned char> idata(c.capacity, 0xAA);
    MessageHeader ihdr{c.capacity, 0, 0};
    ASSERT_TRUE(RDRSendReceive(handle, &req.ohdr, req.data.data(), &ihdr, idata.data()))
        << std::hex << RDRGetLastError();
    EXPECT_EQ(DecodeMessageSize(ihdr.Size), c.replyBytes);
    EXPECT_EQ(ihdr.Command, CMD_GET_INFO);
    EXPECT_EQ(InLengths(reader), c.ins);
    for (std::uint32_t n : InLengths(reader))
        EXPECT_EQ(n % c.packetSize, 0u) << n;
    EXPECT_EQ(Count(reader, Kind::Overflow), 0u);
    // The reply data as the reader sent them: the application header text.
    const std::string text = reader.identity().appHeader;
    const std::size_t shown = std::min<std::size_t>({c.replyBytes, 8 + text.size(), idata.size()});
    for (std::size_t i = 8; i < shown; ++i)
        ASSERT_EQ(idata[i], static_cast<unsigned char>(text[i - 8])) << "byte " << i;
    // Padding may follow the data while the capacity allows, never beyond the
    // padded end of the reply.
    const std::size_t paddedEnd = (c.replyBytes + 4 + 63) / 64 * 64 - 4;
    for (std::size_t i = paddedEnd; i < idata.size(); ++i)
        ASSERT_EQ(idata[i], 0xAA) << "byte " << i;
    // Nothing of the reply is left over for the next exchange.
    ExpectNextExchangeWorks(handle);
}

// The exchange asks for the same reads at every packet size (first read 512,
// then the rest, then what does not fit the capacity); underneath, a read
// that ends inside a packet takes the whole packet, and the bytes beyond it
// serve the next read.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyReading,
    ::testing::Values(ReplyCase{"OnePacket60", 512, 60, 2044, {512}},
                      ReplyCase{"FitsFirstRead508", 512, 508, 2044, {512}},
                      ReplyCase{"Reply1000Capacity2044", 512, 1000, 2044, {512, 512}},
                      ReplyCase{"Reply1000Capacity1000", 512, 1000, 1000, {512, 512}},
                      ReplyCase{"Reply1026Capacity1026", 512, 1026, 1026, {512, 1024}},
                      ReplyCase{"Reply2044Capacity2044", 512, 2044, 2044, {512, 1536}},
                      ReplyCase{"FullSpeedOnePacket60", 64, 60, 2044, {64}},
                      ReplyCase{"FullSpeedFitsFirstRead508", 64, 508, 2044, {64, 448}},
                      ReplyCase{"FullSpeedReply1000Capacity2044", 64, 1000, 2044, {64, 448, 512}},
                      ReplyCase{"FullSpeedReply1000Capacity1000", 64, 1000, 1000, {64, 448, 512}},
                      ReplyCase{"FullSpeedReply2044Capacity2044", 64, 2044, 2044, {64, 448, 1536}},
                      ReplyCase{"SuperSpeedOnePacket60", 1024, 60, 2044, {1024}},
                      ReplyCase{"SuperSpeedReply1000Capacity2044", 1024, 1000, 2044, {1024}},
                      ReplyCase{"SuperSpeedReply1000Capacity1000", 1024, 1000, 1000, {1024}},
                      ReplyCase{"SuperSpeedReply1026Capacity1026", 1024, 1026, 1026, {1024, 1024}},
                      ReplyCase{"SuperSpeedReply2044Capacity2044", 1024, 2044, 2044, {1024, 1024}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, ReplyOfSizeZeroSucceedsAndLeavesTheBufferAlone)
{
    pvsim::Reader& reader = PlugAndOpen();
    reader.addFault(pvsim::Fault::oversizedReply(pvsim::Trigger::onInfo(pvsim::kInfoSerial), 0));
    InfoRequest req(pvsim::kInfoSerial);
    std::vector<unsigned char> idata(40, 0xAA);
    MessageHeader ihdr{40, 0, 0};
    ASSERT_TRUE(RDRSendReceive(handle, &req.ohdr, req.data.data(), &ihdr, idata.data()));
    EXPECT_EQ(ihdr.Size, 0);
    EXPECT_EQ(idata, std::vector<unsigned char>(40, 0xAA));
    EXPECT_EQ(InLengths(reader), std::vector<std::uint32_t>{512});
}

struct EncodingCase {
    const char* name;
    std::uint32_t unit;         // reply size unit the reader uses
    std::uint16_t capacity;     // encoded capacity passed in
    std::uint16_t expectedTop;  // top two bits of the reply Size
    bool fits;
    // Short, stable text for test listings.
    friend void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }
};

class SizeEncoding : public ExchangeTest, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(SizeEncoding, EncodedReplySizesAndCapacitiesAreDecoded)
{
    const EncodingCase& c = GetParam();
    pvsim::Reader& reader = PlugAndOpen();
    reader.addFault(pvsim::Fault::encodedSize(pvsim::Trigger::onInfo(pvsim::kInfoAppHeader), c.unit));
    InfoRequest req(pvsim::kInfoAppHeader);
    std::vector<unsigned char> idata(DecodeMessageSize(c.capacity));
    MessageHeader ihdr{c.capacity, 0, 0};
    const int ok = RDRSendReceive(handle, &req.ohdr, req.data.data(), &ihdr, idata.data());
    EXPECT_EQ(ihdr.Size & 0xC000, c.expectedTop);
    if (c.fits) {
        EXPECT_TRUE(ok) << std::hex << RDRGetLastError();
        EXPECT_EQ(DecodeMessageSize(ihdr.Size) % c.unit, 0u);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(RDRGetLastError(), RDR_ERR_MSG_TOO_LONG);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeEncoding,
    ::testing::Values(EncodingCase{"Units256", 256, 2044, 0x8000, true},
                      EncodingCase{"Units2048Capacity0x8008", 2048, 0x8008, 0xC000, true},
                      EncodingCase{"Units2048Capacity0xC001", 2048, 0xC001, 0xC000, true},
                      EncodingCase{"Units2048Capacity2044", 2048, 2044, 0xC000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------- refused replies, drain

TEST_F(ExchangeTest, WrongCommandDrainsAndFailsWithBadContent)
{
    pvsim::Reader& reader = PlugAndOpen();
    reader.addFault(pvsim::Fault::wrongCommand(pvsim::Trigger::onInfo(pvsim::kInfoSerial), 99));
    InfoRequest req(pvsim::kInfoSerial);
    unsigned char reply[40];
    MessageHeader ihdr{40, 0, 0};
    EXPECT_FALSE(RDRSendReceive(handle, &req.ohdr, req.data.data(), &ihdr, reply));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_CONTENT);
    EXPECT_EQ(RDRLibraryLastError(), RDR_ERR_BAD_CONTENT);
    EXPECT_EQ(ihdr.Command, 99) << "ihdr holds the header as received";
    const auto ins = InLengths(reader);
    ASSERT_EQ(ins.size(), 2u);
    EXPECT_EQ(ins[1], 1024u) << "the drain read";
    ExpectNextExchangeWorks(handle);
}

struct DrainCase {
    const char* name;
    std::uint32_t replyBytes;  // oversized reply, refused with capacity 40
    std::vector<std::uint32_t> ins;
    std::size_t cancels;  // drain reads still pending after 50 ms
    // Short, stable text for test listings.
    friend void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }
};

class DrainAfterTooLong : public ExchangeTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(DrainAfterTooLong, DrainReadsUntilAShortReadOrSilence)
{
    const DrainCase& c = GetParam();
    pvsim::Reader& reader = PlugAndOpen();
    reader.addFault(pvsim::Fault::oversizedReply(pvsim::Trigger::onInfo(pvsim::kInfoSerial), c.replyBytes));
    InfoRequest req(pvsim::kInfoSerial);
    std::vector<unsigned char> idata(40, 0xAA);
    MessageHeader ihdr{40, 0, 0};
    EXPECT_FALSE(RDRSendReceive(handle, &req.ohdr, req.data.data(), &ihdr, idata.data()));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_MSG_TOO_LONG);
    EXPECT_EQ(DecodeMessageSize(ihdr.Size), c.replyBytes);
    EXPECT_EQ(idata, std::vector<unsigned char>(40, 0xAA)) << "a refused reply is not copied";
    EXPECT_EQ(InLengths(reader), c.ins);
    EXPECT_EQ(Count(reader, Kind::Cancel), c.cancels);
    ExpectNextExchangeWorks(handle);
}

// The reply occupies ceil((n + 4) / 64) * 64 bytes on the wire; the first read
// takes 512 of them and the drain the rest.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrainAfterTooLong,
    ::testing::Values(DrainCase{"OneByteOver", 41, {512, 1024}, 1},
                      DrainCase{"Exactly2048Queued", 2556, {512, 1024, 1024, 1024}, 1},
                      DrainCase{"EndsAtShortRead", 3004, {512, 1024, 1024, 1024}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct QueuedDrainCase {
    const char* name;
    std::size_t queued;  // raw bytes the reader has queued outside any reply
    std::vector<std::uint32_t> ins;
    std::size_t cancels;  // drain reads still pending after 50 ms
    // Short, stable text for test listings.
    friend void PrintTo(const QueuedDrainCase& c, std::ostream* os) { *os << c.name; }
};

class DrainOfQueuedInput : public ExchangeTest, public ::testing::WithParamInterface<QueuedDrainCase> {};

// Each drain read lands at the start of the drain's buffer, so after the
// drain it holds what the last read brought over what the reads before left.
TEST_P(DrainOfQueuedInput, ReadsUntilAShortReadOrSilenceAndDropsTheBytes)
{
    const QueuedDrainCase& c = GetParam();
    pvsim::Reader& reader = PlugAndOpen();
    std::vector<std::uint8_t> queued(c.queued);
    for (std::size_t i = 0; i < queued.size(); ++i)
        queued[i] = static_cast<std::uint8_t>(i % 251);
    unsigned char* drainBuffer = AsUsbReader(handle)->io.drainBuffer;
    std::memset(drainBuffer, 0xAA, DRAIN_READ_SIZE);
    std::vector<std::uint8_t> expected(DRAIN_READ_SIZE, 0xAA);
    for (std::size_t off = 0; off < queued.size(); off += DRAIN_READ_SIZE)
        std::copy(queued.begin() + static_cast<std::ptrdiff_t>(off),
                  queued.begin() + static_cast<std::ptrdiff_t>(std::min(queued.size(), off + DRAIN_READ_SIZE)),
                  expected.begin());
    ASSERT_TRUE(reader.queueIn(queued));

    int ok = 0;
    const auto ms = MillisecondsOf([&] { ok = RDRFlush(handle); });
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(InLengths(reader), c.ins);
    EXPECT_EQ(Count(reader, Kind::Cancel), c.cancels);
    if (c.cancels > 0) {
        EXPECT_GE(ms, 50) << "a drain read gets 50 ms";
    }
    EXPECT_EQ(std::vector<std::uint8_t>(drainBuffer, drainBuffer + DRAIN_READ_SIZE), expected);
    EXPECT_EQ(Head(handle)->callDepth, 0);
    ExpectNextExchangeWorks(handle);
}

// 2500 bytes come as 1024, 1024 and a short 452; 2048 end without a short
// packet, so the third read waits in vain.
INSTANTIATE_TEST_SUITE_P(Cases, DrainOfQueuedInput,
                         ::testing::Values(QueuedDrainCase{"NothingQueued", 0, {1024}, 1},
                                           QueuedDrainCase{"Queued2500", 2500, {1024, 1024, 1024}, 0},
                                           QueuedDrainCase{"Exactly2048Queued", 2048, {1024, 1024, 1024}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, NonEmptyReplyWithoutBufferIsTooLong)
{
    PlugAndOpen();
    InfoRequest req(pvsim::kInfoSerial);
    MessageHeader ihdr{40, 0, 0};
    EXPECT_FALSE(RDRSendReceive(handle, &req.ohdr, req.data.data(), &ihdr, nullptr));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_MSG_TOO_LONG);
    ExpectNextExchangeWorks(handle);
}

TEST_F(ExchangeTest, ReplyShorterThanAnnouncedFailsWithinTheDeadline)
{
    pvsim::Reader& reader = PlugAndOpen();
    reader.addFault(pvsim::Fault::oversizedReply(pvsim::Trigger::onInfo(pvsim::kInfoAppHeader), 1000));
    reader.addFault(pvsim::Fault::shortReply(pvsim::Trigger::onInfo(pvsim::kInfoAppHeader), 600));
    InfoRequest req(pvsim::kInfoAppHeader);
    std::vector<unsigned char> idata(kAppHeaderCapacity);
    MessageHeader ihdr{kAppHeaderCapacity, 0, 0};
    int ok = 1;
    const auto ms = MillisecondsOf([&] { ok = RDRSendReceive(handle, &req.ohdr, req.data.data(), &ihdr, idata.data()); });
    EXPECT_FALSE(ok);
    const std::uint32_t code = RDRGetLastError();
    EXPECT_TRUE(code == RDR_ERR_INCOMPLETE_MSG || code == RDR_ERR_TIMEOUT) << std::hex << code;
    EXPECT_LT(ms, 2000 + 500);
}

// --------------------------------------------------------------- time-outs

TEST_F(ExchangeTest, NoReplyTimesOutAtTheDeadlineAndCancelsTheRead)
{
    pvsim::Reader& reader = PlugAndOpen();
    Head(handle)->timeout = 1;
    reader.addFault(pvsim::Fault::noReply(pvsim::Trigger::onInfo(pvsim::kInfoSerial)));
    InfoRequest req(pvsim::kInfoSerial);
    unsigned char reply[40];
    MessageHeader ihdr{40, 0, 0};
    int ok = 1;
    const auto ms = MillisecondsOf([&] { ok = RDRSendReceive(handle, &req.ohdr, req.data.data(), &ihdr, reply); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_TIMEOUT);
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 1000 + 400);
    EXPECT_EQ(Count(reader, Kind::Cancel), 1u);
    EXPECT_EQ(Head(handle)->callDepth, 0);
    ExpectNextExchangeWorks(handle);
}

// A cancellation whose completion does not come within the wait after it.
struct LostCancelCase {
    const char* name;
    bool drain;         // the drain's read; else a timed read into the test's buffer
    bool lateBytes;     // bytes arrive before the next transfer and complete the read late
    bool nextWorks;     // the next exchange on the handle works
    // Short, stable text for test listings.
    friend void PrintTo(const LostCancelCase& c, std::ostream* os) { *os << c.name; }
};

class LostCancel : public ExchangeTest, public ::testing::WithParamInterface<LostCancelCase> {};

TEST_P(LostCancel, TheBufferIsNeverWrittenAfterTheHandleGaveTheReadUp)
{
    const LostCancelCase& c = GetParam();
    pvsim::Reader& reader = PlugAndOpen();
    const std::vector<std::uint8_t> late(64, 0x55);
    auto buffer = std::make_unique<std::vector<unsigned char>>(512, 0xAA);
    unsigned char* drainBuffer = AsUsbReader(handle)->io.drainBuffer;
    std::memset(drainBuffer, 0xAA, DRAIN_READ_SIZE);
    reader.ignoreCancels(1);
    {
        LeakCheckPause pause;  // the read that may be given up is submitted here
        if (c.drain) {
            EXPECT_EQ(RDRFlush(handle), 1) << "the drain does not wait for its cancellation";
        } else {
            std::int32_t moved = -1;
            EXPECT_FALSE(MyReadFile(handle, buffer->data(), 512, &moved, 30));
            EXPECT_EQ(RDRGetLastError(), RDR_ERR_TIMEOUT);
            EXPECT_EQ(moved, 0);
        }
    }
    ASSERT_EQ(Count(reader, Kind::Cancel), 1u);
    if (c.lateBytes) {
        ASSERT_TRUE(reader.queueIn(late));
    }

    InfoRequest req(pvsim::kInfoSerial);
    unsigned char reply[40];
    MessageHeader ihdr{40, 0, 0};
    const int ok = RDRSendReceive(handle, &req.ohdr, req.data.data(), &ihdr, reply);
    if (c.nextWorks) {
        EXPECT_TRUE(ok) << std::hex << RDRGetLastError();
        EXPECT_EQ(ihdr.Command, CMD_GET_INFO) << "the late bytes went to the read they were for";
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(RDRGetLastError(), static_cast<std::uint32_t>(EBADF)) << "the connection was given up";
        EXPECT_EQ(AsUsbReader(handle)->io.device, nullptr);
        // Bytes that come now reach nobody.
        ASSERT_TRUE(reader.queueIn(late));
        std::int32_t moved = -1;
        EXPECT_FALSE(MyReadFile(handle, buffer->data(), 512, &moved, 30));
        EXPECT_EQ(RDRGetLastError(), static_cast<std::uint32_t>(EBADF));
    }
    EXPECT_EQ(*buffer, std::vector<unsigned char>(512, 0xAA));
    const std::vector<std::uint8_t> drained(drainBuffer, drainBuffer + DRAIN_READ_SIZE);
    EXPECT_EQ(std::count(drained.begin(), drained.end(), 0x55), c.lateBytes && c.nextWorks ? 64 : 0);
    buffer.reset();

    // Reopening makes the handle work again.
    EXPECT_TRUE(RDRReconnect(handle)) << std::hex << RDRGetLastError();
    ExpectNextExchangeWorks(handle);
    EXPECT_EQ(Head(handle)->callDepth, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LostCancel,
                         ::testing::Values(LostCancelCase{"TimedReadNeverCompleted", false, false, false},
                                           LostCancelCase{"DrainReadNeverCompleted", true, false, false},
                                           LostCancelCase{"DrainReadCompletedLate", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LateCase {
    const char* name;
    std::uint32_t timeoutSeconds;
    int delayMs;
    bool ok;
    // Short, stable text for test listings.
    friend void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }
};

class LateReply : public ExchangeTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateReply, ALateReplyCountsAgainstTheWholeExchange)
{
    const LateCase& c = GetParam();
    pvsim::Reader& reader = PlugAndOpen();
    Head(handle)->timeout = c.timeoutSeconds;
    reader.addFault(pvsim::Fault::lateReply(pvsim::Trigger::onInfo(pvsim::kInfoSerial),
                                            std::chrono::milliseconds(c.delayMs)));
    InfoRequest req(pvsim::kInfoSerial);
    unsigned char reply[40];
    MessageHeader ihdr{40, 0, 0};
    EXPECT_EQ(RDRSendReceive(handle, &req.ohdr, req.data.data(), &ihdr, reply), c.ok ? 1 : 0);
    if (!c.ok) {
        EXPECT_EQ(RDRGetLastError(), RDR_ERR_TIMEOUT);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LateReply,
                         ::testing::Values(LateCase{"WithinDeadline", 1, 300, true},
                                           LateCase{"PastDeadline", 1, 1300, false},
                                           LateCase{"NoDeadline", 0, 1300, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, ReaderLeavingMidExchangeGivesNoDeviceWithinTheDeadline)
{
    pvsim::Reader& reader = PlugAndOpen();
    reader.addFault(pvsim::Fault::leaveBus(pvsim::Trigger::onInfo(pvsim::kInfoSerial)));
    InfoRequest req(pvsim::kInfoSerial);
    unsigned char reply[40];
    MessageHeader ihdr{40, 0, 0};
    int ok = 1;
    const auto ms = MillisecondsOf([&] { ok = RDRSendReceive(handle, &req.ohdr, req.data.data(), &ihdr, reply); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(RDRGetLastError(), static_cast<std::uint32_t>(ENODEV));
    EXPECT_LT(ms, 2000);
    // Later exchanges fail at once with the same OS error.
    EXPECT_FALSE(RDRSendReceive(handle, &req.ohdr, req.data.data(), &ihdr, reply));
    EXPECT_EQ(RDRGetLastError(), static_cast<std::uint32_t>(ENODEV));
}

TEST_F(ExchangeTest, WriteAndReadPrimitivesReportTheCountMoved)
{
    pvsim::Reader& reader = PlugAndOpen();
    InfoRequest req(pvsim::kInfoSerial);
    unsigned char packet[64] = {};
    std::memcpy(packet, &req.ohdr, sizeof req.ohdr);
    std::memcpy(packet + 4, req.data.data(), 8);
    std::int32_t moved = -1;
    ASSERT_TRUE(MyWriteFile(handle, packet, sizeof packet, &moved, 1000));
    EXPECT_EQ(moved, 64);
    unsigned char in[512];
    ASSERT_TRUE(MyReadFile(handle, in, sizeof in, &moved, 1000));
    EXPECT_EQ(moved % 64, 0) << "a reply arrives in whole packets";
    MessageHeader ihdr;
    std::memcpy(&ihdr, in, sizeof ihdr);
    EXPECT_EQ(ihdr.Command, CMD_GET_INFO);
    // Nothing more queued: an already expired read gets its two 10 ms waits.
    const auto ms = MillisecondsOf([&] { EXPECT_FALSE(MyReadFile(handle, in, sizeof in, &moved, 0)); });
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_TIMEOUT);
    EXPECT_GE(ms, 20);
    EXPECT_LT(ms, 20 + 150);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(Count(reader, Kind::Cancel), 1u);
}

// ------------------------------------------------ stalls and late replies

namespace stalls {

// A local file of `bytes` bytes, removed with the object.
class LocalFile {
public:
    explicit LocalFile(std::size_t bytes) : path_(::testing::TempDir() + "pv_stall_copy.bin"), data_(bytes)
    {
        for (std::size_t i = 0; i < bytes; ++i)
            data_[i] = static_cast<std::uint8_t>(i * 7 + 3);
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        std::fwrite(data_.data(), 1, data_.size(), f);
        std::fclose(f);
    }
    ~LocalFile() { std::remove(path_.c_str()); }
    const char* path() const { return path_.c_str(); }
    const std::vector<std::uint8_t>& data() const { return data_; }

private:
    std::string path_;
    std::vector<std::uint8_t> data_;
};

}  // namespace stalls

struct StallCase {
    const char* name;
    pvsim::FaultKind kind;
    std::uint8_t endpoint;  // the endpoint that halts
    friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class StallMidCopy : public ExchangeTest, public ::testing::WithParamInterface<StallCase> {};

// A halted endpoint fails the exchange with EPIPE; the halt is cleared before
// the next exchange, which works, and a new copy completes byte for byte.
TEST_P(StallMidCopy, FailsTheCopyAndTheNextExchangeRecovers)
{
    const StallCase& c = GetParam();
    pvsim::Reader& reader = PlugAndOpen();
    stalls::LocalFile file(5000);
    reader.addFault({c.kind, pvsim::Trigger::onSector(pvsim::kSectWrite), 0});
    EXPECT_EQ(F_cp(handle, file.path(), "0:app.bin"), -1);
    EXPECT_GE(Count(reader, Kind::Stall), 1u);

    reader.clearTrace();
    char serial[31];
    ASSERT_TRUE(RDRSerialString(handle, serial, sizeof serial)) << std::hex << RDRGetLastError();
    EXPECT_STREQ(serial, reader.identity().serial.c_str());
    const auto trace = reader.trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front().kind, Kind::ClearHalt) << "the halt is cleared before the request";
    EXPECT_EQ(trace.front().command, c.endpoint);
    EXPECT_EQ(Count(reader, Kind::ClearHalt), 1u);
    EXPECT_EQ(Count(reader, Kind::Stall), 0u);

    EXPECT_EQ(F_cp(handle, file.path(), "0:app.bin"), static_cast<int>(file.data().size()))
        << std::hex << RDRGetLastError();
    EXPECT_EQ(reader.readFile("app.bin"), file.data());
}

INSTANTIATE_TEST_SUITE_P(Cases, StallMidCopy,
                         ::testing::Values(StallCase{"InEndpoint", pvsim::FaultKind::StallIn, 0x81},
                                           StallCase{"OutEndpoint", pvsim::FaultKind::StallOut, 0x02}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply that comes after its exchange timed out never answers a later
// request: each query gets its own answer or fails, never another's.
TEST_F(ExchangeTest, ALateReplyNeverAnswersALaterRequest)
{
    pvsim::Reader& reader = PlugAndOpen();
    Head(handle)->timeout = 1;
    reader.addFault(pvsim::Fault::lateReply(pvsim::Trigger::onInfo(pvsim::kInfoFirmware),
                                            std::chrono::milliseconds(1100)));
    char text[2044];
    EXPECT_FALSE(RDRFirmwareString(handle, text, 30));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_TIMEOUT);
    Head(handle)->timeout = 2;
    // Each later query either fails or returns its own answer.
    const pvsim::Identity id = reader.identity();
    for (int i = 0; i < 3; ++i) {
        if (RDRBootHeader(handle, text, sizeof text)) {
            EXPECT_EQ(std::string(text), id.bootHeader);
        }
        if (RDRSerialString(handle, text, 30)) {
            EXPECT_EQ(std::string(text), id.serial);
        }
    }
    ASSERT_TRUE(RDRAppHeader(handle, text, sizeof text)) << std::hex << RDRGetLastError();
    EXPECT_EQ(std::string(text), id.appHeader);
}

}  // namespace
