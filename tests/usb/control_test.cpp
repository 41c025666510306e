// Reader control against simulated readers: drain and reconnect, the soft-boot
// wait (real one-second steps, so only a few cases), and the handle lock held
// once across nested calls.
#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <cstring>
#include <thread>

#include "rdr/core/control.h"
#include "rdr/core/identity.h"
#include "rdr/usb/usb_reader.h"
#include "tests/usb/sim_fixture.h"

namespace {

using Kind = pvsim::TraceEvent::Kind;
using namespace std::chrono_literals;

class ControlTest : public SimTest {};

bool SerialWorks(RdrHandle h)
{
    char serial[31];
    return RDRSerialString(h, serial, sizeof serial) == 1;
}

TEST_F(ControlTest, ReconnectReopensTheSameAttachmentUntilItIsGone)
{
    pvsim::Reader& reader = PlugAndOpen();
    ASSERT_TRUE(RDRReconnect(handle));
    EXPECT_TRUE(SerialWorks(handle));
    EXPECT_EQ(Count(reader, Kind::ClearHalt), 2u) << "both pipes reset on reopen";
    reader.unplug();
    EXPECT_FALSE(RDRReconnect(handle));
    const std::uint32_t code = RDRGetLastError();
    EXPECT_TRUE(code == ENOENT || code == ENODEV) << code;
    reader.replug();
    ASSERT_TRUE(reader.waitAttached(true, 2s));
    EXPECT_FALSE(RDRReconnect(handle)) << "the reader came back as another attachment";
    EXPECT_EQ(AsUsbReader(handle)->io.device, nullptr);
}

TEST_F(ControlTest, FlushAfterATimedOutExchangeDropsTheLateReply)
{
    pvsim::Reader& reader = PlugAndOpen();
    Head(handle)->timeout = 1;
    reader.addFault(pvsim::Fault::lateReply(pvsim::Trigger::onInfo(pvsim::kInfoSerial), 1100ms));
    char serial[31];
    EXPECT_FALSE(RDRSerialString(handle, serial, sizeof serial));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_TIMEOUT);
    std::this_thread::sleep_for(200ms);  // the late reply is queued now
    ASSERT_TRUE(RDRFlush(handle));
    EXPECT_TRUE(SerialWorks(handle));
}

pvsim::ReaderConfig BootingReader(std::chrono::milliseconds leaveDelay)
{
    pvsim::ReaderConfig cfg;
    cfg.softBoot.leaveDelay = leaveDelay;
    cfg.softBoot.returnDelay = 300ms;
    return cfg;
}

// Reopens one second apart: the first after one second, the second one
// second after the first failed, and then on while they work.
struct SoftBootWaitCase {
    const char* name;
    std::chrono::milliseconds leaveDelay;  // from the reply until the reader leaves the bus
    unsigned refusedClaims;                // reopens of the same attachment refused first
    long long minMs, maxMs;
    std::size_t reopened;  // reopens that worked
    // Short, stable text for test listings.
    friend void PrintTo(const SoftBootWaitCase& c, std::ostream* os) { *os << c.name; }
};

class SoftBootWait : public ControlTest, public ::testing::WithParamInterface<SoftBootWaitCase> {};

TEST_P(SoftBootWait, SucceedsOnceAReopenFailsAfterTheFirstFailure)
{
    const SoftBootWaitCase& c = GetParam();
    pvsim::Reader& reader = PlugAndOpen(BootingReader(c.leaveDelay));
    reader.refuseClaims(c.refusedClaims);
    int ok = 0;
    const auto ms = MillisecondsOf([&] { ok = RDRSoftBoot(handle, 1); });
    EXPECT_EQ(ok, 1) << std::hex << RDRGetLastError();
    EXPECT_GE(ms, c.minMs);
    EXPECT_LT(ms, c.maxMs);
    EXPECT_EQ(reader.softBoots(), 1u);
    EXPECT_EQ(Count(reader, Kind::ClearHalt), 2 * c.reopened) << "reopens that worked";
    EXPECT_EQ(Count(reader, Kind::Unplug), 1u) << "the reader left the bus once";
    EXPECT_EQ(AsUsbReader(handle)->io.device, nullptr) << "the last reopen failed";
    EXPECT_EQ(Head(handle)->callDepth, 0);
}

// GoneBackGone: the reopen at 1 s is refused while the reader is still on the
// bus (gone), the one at 2 s works (back), the reader leaves at 2.7 s, and the
// reopen at 3 s fails (gone).
INSTANTIATE_TEST_SUITE_P(Cases, SoftBootWait,
                         ::testing::Values(SoftBootWaitCase{"LeavesAtOnce", 50ms, 0, 2000, 3000, 0},
                                           SoftBootWaitCase{"GoneBackGone", 2700ms, 1, 3000, 4200, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlTest, SoftBootOfAReaderThatNeverLeavesGivesUpAfterTwelveReopens)
{
    pvsim::ReaderConfig cfg;
    cfg.softBoot.leavesBus = false;
    pvsim::Reader& reader = PlugAndOpen(cfg);
    char serial[31];
    ASSERT_FALSE(RDRSerialString(handle, nullptr, sizeof serial));  // a known last error
    int ok = 1;
    const auto ms = MillisecondsOf([&] { ok = RDRSoftBoot(handle, 1); });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM) << "the give-up records no code of its own";
    EXPECT_EQ(Head(handle)->lastError, RDR_ERR_BAD_PARAM);
    EXPECT_GE(ms, 12000);
    EXPECT_LT(ms, 16000);
    EXPECT_EQ(Count(reader, Kind::ClearHalt), 2u * 12) << "twelve successful reopens";
}

struct RefusedBootCase {
    const char* name;
    bool statusFault;  // else: a reply without data
    std::uint32_t code;
    // Short, stable text for test listings.
    friend void PrintTo(const RefusedBootCase& c, std::ostream* os) { *os << c.name; }
};

class SoftBootRefused : public ControlTest, public ::testing::WithParamInterface<RefusedBootCase> {};

TEST_P(SoftBootRefused, FailsAtOnceWithoutWaiting)
{
    const RefusedBootCase& c = GetParam();
    pvsim::Reader& reader = PlugAndOpen(BootingReader(50ms));
    const auto trigger = pvsim::Trigger::onCommand(CMD_SOFT_BOOT);
    reader.addFault(c.statusFault ? pvsim::Fault::statusWord(trigger, 0xFEF5)
                                  : pvsim::Fault::oversizedReply(trigger, 0));
    int ok = 1;
    const auto ms = MillisecondsOf([&] { ok = RDRSoftBoot(handle, 1); });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(RDRGetLastError(), c.code);
    EXPECT_LT(ms, 900);
}

INSTANTIATE_TEST_SUITE_P(Cases, SoftBootRefused,
                         ::testing::Values(RefusedBootCase{"ReaderBusyStatus", true, RDR_ERR_READER_BUSY},
                                           RefusedBootCase{"NoStatusInReply", false, RDR_ERR_INCOMPLETE_MSG}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlTest, SoftBootWithoutReconnectReturnsOnceTheReaderAccepted)
{
    pvsim::Reader& reader = PlugAndOpen(BootingReader(50ms));
    int ok = 0;
    const auto ms = MillisecondsOf([&] { ok = RDRSoftBoot(handle, 0); });
    EXPECT_EQ(ok, 1);
    EXPECT_LT(ms, 900);
    EXPECT_EQ(reader.softBoots(), 1u);
}

// A call made of nested calls (serial: the SH4 test, then the exchange) holds
// the lock from its outermost entry to its outermost exit: another thread's
// exchange cannot slip in between the inner calls.
TEST_F(ControlTest, NestedCallsHoldTheLockOnceForTheirWholeRun)
{
    pvsim::ReaderConfig cfg;
    cfg.identity.variant = pvsim::Variant::SH4;
    cfg.identity.firmware = "FW-31270-01";
    pvsim::Reader& reader = PlugAndOpen(cfg);
    // The firmware name of an SH4 reader takes two exchanges; the second is slow.
    reader.addFault(pvsim::Fault::lateReply(pvsim::Trigger::onCommand(CMD_SH4_FIRMWARE), 300ms));

    std::thread other;
    char name[30];
    int firstOk = 0;
    std::thread first([&] { firstOk = RDRFirmwareString(handle, name, sizeof name); });
    // Start the intruder once the first exchange has reached the reader (the
    // trace starts after the open; the lifetime exchange count does not).
    for (int i = 0; i < 200 && RequestCommands(reader).empty(); ++i)
        std::this_thread::sleep_for(5ms);
    int secondOk = 0;
    other = std::thread([&] {
        const MessageHeader ohdr{0, CMD_SH4_FIRMWARE, 0};
        MessageHeader ihdr{24, 0, 0};
        unsigned char reply[24];
        secondOk = RDRSendReceive(handle, &ohdr, nullptr, &ihdr, reply);
    });
    first.join();
    other.join();
    EXPECT_TRUE(firstOk);
    EXPECT_TRUE(secondOk);
    EXPECT_EQ(RequestCommands(reader),
              (std::vector<std::uint8_t>{CMD_GET_INFO, CMD_SH4_FIRMWARE, CMD_SH4_FIRMWARE}));
    EXPECT_EQ(Head(handle)->callDepth, 0);
    EXPECT_FALSE(Head(handle)->lock.heldByCurrentThread());
}

}  // namespace
