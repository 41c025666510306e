// Every reply answers its own request: zero-length packets after replies that
// fill their last packet, zero-length packets alone, and replies that come
// after their exchange gave up, at the open, later and in the middle of a file
// copy, whichever later request they would meet first. Each query returns its
// own answer or fails, never another query's; a copy stores its file byte for
// byte or fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "rdr/core/identity.h"
#include "rdr/flash/copy.h"
#include "rdr/usb/usb_reader.h"
#include "tests/usb/sim_fixture.h"

namespace {

using namespace std::chrono_literals;
using Kind = pvsim::TraceEvent::Kind;

// A late reply at one request: `exchange` counts the reader's requests from
// the open's first (the open asks the capabilities, then the firmware name).
struct Late {
    std::uint32_t exchange;
    std::chrono::milliseconds delay;
};

struct SyncCase {
    const char* name;
    std::uint16_t packetSize;
    bool zeroLengthPackets;
    int strayZeroLengthPackets;  // queued alone before every query
    std::size_t bootHeaderReply;  // bytes of the boot header's reply on the wire (padding
                                  // included); 0: as the reader has it
    std::vector<Late> late;      // the open's requests are 1 and 2; the queries follow
    std::uint32_t timeoutSeconds;  // of the handle after the open
    bool allAnswered;              // every query succeeds, and none waits (no cancelled read)
    friend void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }
};

class ReplySync : public SimTest, public ::testing::WithParamInterface<SyncCase> {};

// The queries after the open, in this order: they are requests 3 to 8 of a
// reader whose open took two.
struct Query {
    const char* what;
    std::function<int(RdrHandle, char*, int)> call;
    std::string pvsim::Identity::*answer;
};

const std::vector<Query>& Queries()
{
    static const std::vector<Query> queries = {
        {"serial", RDRSerialString, &pvsim::Identity::serial},
        {"firmware", RDRFirmwareString, &pvsim::Identity::firmware},
        {"boot header", RDRBootHeader, &pvsim::Identity::bootHeader},
        {"app header", RDRAppHeader, &pvsim::Identity::appHeader},
        {"serial", RDRSerialString, &pvsim::Identity::serial},
        {"firmware", RDRFirmwareString, &pvsim::Identity::firmware},
    };
    return queries;
}

TEST_P(ReplySync, EachQueryGetsItsOwnAnswerOrFails)
{
    const SyncCase& c = GetParam();
    pvsim::ReaderConfig cfg;
    cfg.identity.maxPacketSize = c.packetSize;
    cfg.identity.zeroLengthPacket = c.zeroLengthPackets;
    // The reply: header, status and 4 bytes, the text and its NUL.
    if (c.bootHeaderReply != 0)
        cfg.identity.bootHeader.resize(c.bootHeaderReply - 4 - 8 - 1, '.');
    for (const Late& l : c.late)
        cfg.faults.push_back(pvsim::Fault::lateReply(pvsim::Trigger::atExchange(l.exchange), l.delay));
    pvsim::Reader& reader = sim.plug(cfg);
    handle = RDROpenUSB();
    ASSERT_TRUE(handle.valid()) << "open failed: 0x" << std::hex << RDRGetLastError();
    const pvsim::Identity id = reader.identity();
    EXPECT_STREQ(Head(handle)->firmwareName, id.firmware.c_str());
    Head(handle)->timeout = c.timeoutSeconds;
    reader.clearTrace();

    int answered = 0;
    for (const Query& q : Queries()) {
        for (int i = 0; i < c.strayZeroLengthPackets; ++i)
            ASSERT_TRUE(reader.queueZeroLengthPacket());
        char text[2044] = {};
        if (q.call(handle, text, sizeof text)) {
            ++answered;
            EXPECT_EQ(std::string(text), id.*q.answer) << q.what << " answered with another request's reply";
        } else {
            EXPECT_FALSE(c.allAnswered) << q.what << " failed: 0x" << std::hex << RDRGetLastError();
        }
    }
    if (c.allAnswered) {
        EXPECT_EQ(Count(reader, Kind::Cancel), 0u) << "a read waited: nothing may wait for a zero-length packet";
    } else {
        // The handle is back in step by the end: the last queries have their answers.
        char text[2044] = {};
        ASSERT_TRUE(RDRSerialString(handle, text, sizeof text)) << std::hex << RDRGetLastError();
        EXPECT_EQ(std::string(text), id.serial);
        EXPECT_FALSE(AsUsbReader(handle)->outOfStep);
    }
    EXPECT_GE(answered, c.allAnswered ? 6 : 1);
}

// Late replies: one request times out (at the open after 2 s, later after
// the 1 s the case sets) and its reply comes `delay` after it was sent; a
// later request's own reply comes late too (but within its deadline), so
// that the stale reply would reach that request first, one, two or three
// requests after the one that gave up, if it were still on its way.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplySync,
    ::testing::Values(
        SyncCase{"NoZlpAt64", 64, false, 0, 0, {}, 2, true},
        SyncCase{"ZlpAt64", 64, true, 0, 0, {}, 2, true},
        SyncCase{"ZlpAt512", 512, true, 0, 512, {}, 2, true},
        SyncCase{"ZlpAt1024", 1024, true, 0, 1024, {}, 2, true},
        SyncCase{"NoZlpAt1024", 1024, false, 0, 1024, {}, 2, true},
        SyncCase{"StrayZlpsAt512", 512, false, 2, 0, {}, 2, true},
        SyncCase{"StrayZlpAt64WithZlps", 64, true, 1, 0, {}, 2, true},
        // At the open the firmware query that gives up is asked again next, so
        // a stale reply one later would pass for its own: the retry's reply is
        // late too, which puts it before the serial's.
        SyncCase{"AtOpenOneLater", 512, false, 0, 0, {{2, 2300ms}, {3, 400ms}, {4, 300ms}}, 2, false},
        SyncCase{"AtOpenTwoLater", 512, false, 0, 0, {{2, 2300ms}, {4, 400ms}}, 2, false},
        SyncCase{"AtOpenThreeLater", 64, true, 0, 0, {{2, 2300ms}, {5, 400ms}}, 2, false},
        SyncCase{"AfterOpenOneLater", 512, false, 0, 0, {{3, 1100ms}, {4, 300ms}}, 1, false},
        SyncCase{"AfterOpenTwoLater", 1024, true, 0, 0, {{3, 1300ms}, {5, 300ms}}, 1, false},
        SyncCase{"AfterOpenThreeLater", 64, true, 0, 512, {{3, 1300ms}, {6, 400ms}}, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Mid-copy: a sector request gives up and its reply comes late, when the
// request `distance` after it waits for its own late reply. The copy that
// gave up fails; copies after it either fail or store the file byte for
// byte, and one of them does.
struct MidCopyCase {
    const char* name;
    std::uint16_t packetSize;
    bool zeroLengthPackets;
    std::uint32_t distance;
    friend void PrintTo(const MidCopyCase& c, std::ostream* os) { *os << c.name; }
};

class ReplySyncMidCopy : public SimTest, public ::testing::WithParamInterface<MidCopyCase> {};

TEST_P(ReplySyncMidCopy, TheFileIsStoredByteForByteOrTheCopyFails)
{
    const MidCopyCase& c = GetParam();
    pvsim::ReaderConfig cfg;
    cfg.identity.maxPacketSize = c.packetSize;
    cfg.identity.zeroLengthPacket = c.zeroLengthPackets;
    pvsim::Reader& reader = PlugAndOpen(cfg);
    ASSERT_TRUE(handle.valid());
    Head(handle)->timeout = 1;

    std::vector<std::uint8_t> data(1020 * 6 + 480);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + i / 1020);
    const std::string path = ::testing::TempDir() + "pv_reply_sync_copy.bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);

    // The copy's sixth request gives up (a sector write by then).
    const std::uint32_t gaveUp = reader.exchanges() + 6;
    reader.addFault(pvsim::Fault::lateReply(pvsim::Trigger::atExchange(gaveUp), 1300ms));
    reader.addFault(pvsim::Fault::lateReply(pvsim::Trigger::atExchange(gaveUp + c.distance), 300ms));
    EXPECT_EQ(F_cp(handle, path.c_str(), "0:app.bin"), -1);
    bool gaveUpInTheCopy = false;
    for (const pvsim::TraceEvent& e : reader.trace())
        gaveUpInTheCopy = gaveUpInTheCopy || (e.kind == Kind::Request && e.exchange == gaveUp && !e.fault.empty());
    EXPECT_TRUE(gaveUpInTheCopy) << "the copy ended before the request that was to give up";

    bool stored = false;
    for (int attempt = 0; attempt < 3 && !stored; ++attempt) {
        if (F_cp(handle, path.c_str(), "0:app.bin") == static_cast<int>(data.size())) {
            stored = true;
            EXPECT_EQ(reader.readFile("app.bin"), data) << "a copy that succeeded stored other bytes";
        }
    }
    EXPECT_TRUE(stored) << std::hex << RDRGetLastError();
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplySyncMidCopy,
                         ::testing::Values(MidCopyCase{"OneLater", 512, false, 1},
                                           MidCopyCase{"TwoLaterAt64Zlp", 64, true, 2},
                                           MidCopyCase{"ThreeLaterAt1024Zlp", 1024, true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
