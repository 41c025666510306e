// Sector access against the simulated reader: what goes on the wire, the
// firmware gate, the flash status translation and replies that fall short.
#include "rdr/flash/sector.h"

#include <optional>

#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

class SectorTest : public FlashFixture {};

// SectorNew runs first so the write targets a sector that exists. The trace is then cleared, so
// the request list holds only the write.
TEST_F(SectorTest, WriteSendsItsFieldsAndDataAndKeepsTheAnsweredLocation)
{
    std::uint16_t id = 0;
    std::uint16_t loc = 0;
    ASSERT_EQ(SectorNew(hdl_, 0, &id, &loc), 1) << CodeName(RDRGetLastError());
    const Bytes data = Pattern(5);
    // The hint is sent to the reader and then overwritten by the location in the reply. 0x1234 is
    // not the location SectorNew returned, so the check on physicalLoc shows that the caller's
    // value goes out unchanged.
    std::uint16_t hint = 0x1234;
    clearTrace();
    ASSERT_EQ(SectorWrite(hdl_, 0, id, 10, 5, data.data(), &hint), 1) << CodeName(RDRGetLastError());

    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto req = reqs.begin();
    EXPECT_EQ(req->command, CMD_SECTOR);
    EXPECT_EQ(req->size, 15);  // 10 parameter bytes and the data
    ASSERT_TRUE(req->sector);
    EXPECT_EQ(req->sector->op, SECT_WRITE);
    EXPECT_EQ(req->sector->logicalID, id);
    // The value behind the hint pointer is sent as is, even though the reader places the sector
    // elsewhere.
    EXPECT_EQ(req->sector->physicalLoc, 0x1234);
    EXPECT_EQ(req->sector->offset, 10);
    EXPECT_EQ(req->sector->length, 5);
    // The ten parameter bytes come first in the request head, so the five data bytes sit at head
    // offsets 10 to 14.
    ASSERT_GE(req->head.size(), 15u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), req->head.begin() + 10));

    // The simulator's stored sector holds the data at the requested offset 10, not at the start of
    // the sector.
    const Bytes stored = sectors().at(id);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin() + 10));
    const auto images = reader_->flashSectors();
    const auto image = std::find_if(images.begin(), images.end(), [id](const auto& s) { return s.logicalID == id; });
    ASSERT_NE(image, images.end());
    // The reply's location is written back through the hint pointer, so afterwards it equals the
    // physical location the simulator keeps for this sector.
    EXPECT_EQ(hint, image->physicalLoc);
}

// A null location pointer is allowed. The hint field then goes out as 0, and only the logical
// number is written back.
TEST_F(SectorTest, NewWithoutLocationSendsHintZeroAndReturnsTheNumber)
{
    std::uint16_t id = 0x5555;
    ASSERT_EQ(SectorNew(hdl_, 0, &id, nullptr), 1) << CodeName(RDRGetLastError());
    const auto ops = sectorOps(SECT_NEW);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].logicalID, 0x5555);  // the value behind the pointer is sent
    EXPECT_EQ(ops[0].physicalLoc, 0);
    // The number behind the pointer is replaced by the one the reader assigned, and that sector
    // now exists in the simulator's map.
    EXPECT_NE(id, 0x5555);
    EXPECT_EQ(sectors().count(id), 1u);
    EXPECT_EQ(LinkWord(sectors().at(id)) & 0x7FFF, 0x7FFF);  // a new sector ends a chain
}

// With length 0 only the ten parameter bytes go out, so the one-byte buffer is never read.
TEST_F(SectorTest, ReadOfLengthZeroSendsTenBytes)
{
    std::uint16_t loc = 1;
    std::uint8_t unused = 0;
    ASSERT_EQ(SectorRead(hdl_, 0, 1, 0, 0, &unused, &loc), 1) << CodeName(RDRGetLastError());
    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].size, 10);
    ASSERT_TRUE(reqs[0].sector);
    EXPECT_EQ(reqs[0].sector->length, 0);
}

// A 1031-byte length is refused for both directions before any exchange. Nothing reaches the
// trace, and a null location pointer plays no part.
TEST_F(SectorTest, OversizedTransferIsRefusedBeforeAnythingIsSent)
{
    Bytes big(1031);
    EXPECT_EQ(SectorWrite(hdl_, 0, 1, 0, 1031, big.data(), nullptr), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    EXPECT_EQ(SectorRead(hdl_, 0, 1, 0, 1031, big.data(), nullptr), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    EXPECT_TRUE(sectorOps().empty());
}

// The reply names command 0x11 instead of the sector command. It is rejected as bad content before
// any field is copied back, so both sentinels survive.
TEST_F(SectorTest, FailedExchangeLeavesTheCallersValuesAlone)
{
    reader_->addFault(pvsim::Fault::wrongCommand(pvsim::Trigger::onSector(SECT_NEW), 0x11));
    std::uint16_t id = 0x1111;
    std::uint16_t loc = 0x2222;
    EXPECT_EQ(SectorNew(hdl_, 0, &id, &loc), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_CONTENT);
    EXPECT_EQ(id, 0x1111);
    EXPECT_EQ(loc, 0x2222);
}

// Both faults share one trigger, so they act on the same reply. 6 + 20 announces and sends the six
// field bytes plus all twenty data bytes. The failing status -125 still leaves a reply complete
// enough to copy from.
TEST_F(SectorTest, FullReplyWithAFailingStatusStillFillsBufferAndLocation)
{
    // The status fails, yet the reply carries every field: they are taken back.
    const auto trigger = pvsim::Trigger::onSector(SECT_READ, 1);
    reader_->addFault(pvsim::Fault::flashStatus(trigger, -125));
    reader_->addFault(pvsim::Fault::oversizedReply(trigger, 6 + 20));
    Bytes buf(20, 0xEE);
    std::uint16_t loc = 0x1357;
    EXPECT_EQ(SectorRead(hdl_, 0, 1, 0, 20, buf.data(), &loc), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_FLASH_BIT_CLEARED) << CodeName(RDRGetLastError());
    EXPECT_EQ(buf, Bytes(20, 0));  // the reply's (zero) data
    const auto images = reader_->flashSectors();
    const auto dir = std::find_if(images.begin(), images.end(), [](const auto& im) { return im.logicalID == 1; });
    ASSERT_NE(dir, images.end());
    EXPECT_EQ(loc, dir->physicalLoc);
}

// Replies whose announced size falls short of the fields taken back, and
// replies cut short under their full announced size: padded out with zeros,
// they name sector 0 instead of the one asked about.
struct ShortReplyCase {
    // Case name, used both for printing and as the gtest name suffix.
    const char* what;
    std::uint8_t op;
    // When empty, the case injects the failing status in flashStatus instead of a sized reply.
    std::optional<std::uint32_t> keptBytes;  // reply data sent (and announced, unless cutUnderFullSize)
    std::optional<std::int16_t> flashStatus;  // or a failing status (parm only)
    // Result code expected from RDRGetLastError after the call fails.
    std::uint32_t code;
    // Selects shortReply, which sends fewer bytes than the full size announced, instead of
    // oversizedReply, which announces only what it sends.
    bool cutUnderFullSize = false;
};
// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const ShortReplyCase& c, std::ostream* os) { *os << c.what; }


class ShortReplyTest : public FlashFixture, public ::testing::WithParamInterface<ShortReplyCase> {};

// Every output starts as a sentinel (0xEE bytes, 0xABCD, 0x1357), so any field the library copies
// back from a short reply shows up as a changed value.
TEST_P(ShortReplyTest, FailsWithoutTakingAnyFieldBack)
{
    const auto& c = GetParam();
    const auto trigger = pvsim::Trigger::onSector(c.op);
    // No kept size means a status-only fault. A kept size with cutUnderFullSize means the reply
    // stops short of its announced size. Otherwise the reply announces and sends exactly
    // keptBytes.
    reader_->addFault(!c.keptBytes         ? pvsim::Fault::flashStatus(trigger, *c.flashStatus)
                      : c.cutUnderFullSize ? pvsim::Fault::shortReply(trigger, *c.keptBytes)
                                           : pvsim::Fault::oversizedReply(trigger, *c.keptBytes));
    Bytes buf(20, 0xEE);
    std::uint16_t id = 0xABCD;
    std::uint16_t loc = 0x1357;
    // Starts at -1 so that an op missing from the switch fails the check for 0.
    int result = -1;
    switch (c.op) {
    case SECT_INIT: result = SectorInit(hdl_, 0); break;
    case SECT_READ: result = SectorRead(hdl_, 0, 1, 0, 20, buf.data(), &loc); break;
    case SECT_WRITE: result = SectorWrite(hdl_, 0, 1, 1000, 2, buf.data(), &loc); break;
    case SECT_NEW: result = SectorNew(hdl_, 0, &id, &loc); break;
    case SECT_DELETE: result = SectorDelete(hdl_, 0, 0x7000, &loc); break;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(RDRGetLastError(), c.code) << CodeName(RDRGetLastError());
    EXPECT_EQ(buf, Bytes(20, 0xEE));
    EXPECT_EQ(id, 0xABCD);
    EXPECT_EQ(loc, 0x1357);
}

// The sizes sit just under what each reply must carry. For example, 25 is one byte under the 6 +
// 20 a full 20-byte read reply needs. The last two cases are cut below their announced size and
// fail as bad content instead of an incomplete message.
INSTANTIATE_TEST_SUITE_P(
    Replies, ShortReplyTest,
    ::testing::Values(
        ShortReplyCase{"read_parm_only", SECT_READ, 6, std::nullopt, RDR_ERR_INCOMPLETE_MSG},
        ShortReplyCase{"read_one_byte_short", SECT_READ, 25, std::nullopt, RDR_ERR_INCOMPLETE_MSG},
        ShortReplyCase{"read_empty", SECT_READ, 0, std::nullopt, RDR_ERR_INCOMPLETE_MSG},
        ShortReplyCase{"read_failing_status", SECT_READ, std::nullopt, -126, RDR_ERR_FLASH_NO_SECTOR},
        ShortReplyCase{"init_empty", SECT_INIT, 0, std::nullopt, RDR_ERR_INCOMPLETE_MSG},
        ShortReplyCase{"write_status_only", SECT_WRITE, 2, std::nullopt, RDR_ERR_INCOMPLETE_MSG},
        ShortReplyCase{"new_without_location", SECT_NEW, 4, std::nullopt, RDR_ERR_INCOMPLETE_MSG},
        ShortReplyCase{"delete_one_byte", SECT_DELETE, 1, std::nullopt, RDR_ERR_INCOMPLETE_MSG},
        ShortReplyCase{"read_cut_under_full_size", SECT_READ, 1, std::nullopt, RDR_ERR_BAD_CONTENT, true},
        ShortReplyCase{"write_cut_under_full_size", SECT_WRITE, 1, std::nullopt, RDR_ERR_BAD_CONTENT, true}),
    [](const auto& info) { return std::string(info.param.what); });

// Flash status of a reply -> result code.
struct StatusCase {
    // Signed 16-bit flash status as it arrives in the reply.
    std::int16_t status;
    std::uint32_t code;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << "status " << c.status; }


class FlashStatusTest : public FlashFixture, public ::testing::WithParamInterface<StatusCase> {};

// The translated code must reach all three places an error is kept: the thread's last error, the
// handle's error and the library's last error.
TEST_P(FlashStatusTest, ReplyStatusBecomesItsResultCode)
{
    reader_->addFault(pvsim::Fault::flashStatus(pvsim::Trigger::onSector(SECT_READ, 1), GetParam().status));
    Bytes buf(20);
    std::uint16_t loc = 1;
    EXPECT_EQ(SectorRead(hdl_, 0, 1, 0, 20, buf.data(), &loc), 0);
    EXPECT_EQ(RDRGetLastError(), GetParam().code) << CodeName(RDRGetLastError());
    EXPECT_EQ(handleError(), GetParam().code);
    EXPECT_EQ(RDRLibraryLastError(), GetParam().code);
}

// The four recognised statuses sit next to their unrecognised neighbours -128 and -114, a positive
// value, and 0xFEF1, which becomes -271 once cast to int16_t.
INSTANTIATE_TEST_SUITE_P(Statuses, FlashStatusTest,
                         ::testing::Values(StatusCase{-127, RDR_ERR_FLASH_BAD_PARAM},
                                           StatusCase{-126, RDR_ERR_FLASH_NO_SECTOR},
                                           StatusCase{-117, RDR_ERR_FLASH_FS_CORRUPT},
                                           StatusCase{-115, RDR_ERR_FLASH_SIM_OPEN},
                                           StatusCase{-128, RDR_ERR_FLASH_UNRECOGNIZED},
                                           StatusCase{-114, RDR_ERR_FLASH_UNRECOGNIZED},
                                           StatusCase{1, RDR_ERR_FLASH_UNRECOGNIZED},
                                           StatusCase{static_cast<std::int16_t>(0xFEF1),
                                                      RDR_ERR_FLASH_UNRECOGNIZED}),
                         [](const auto& info) {
                             // Widened to int before negating, so the name reads "minus127" and
                             // never carries a minus sign, which gtest names cannot hold.
                             const int s = info.param.status;
                             return (s < 0 ? "minus" + std::to_string(-s) : std::to_string(s));
                         });

// Readers that take sector commands, by firmware number.
struct GateCase {
    const char* firmware;
    bool takesSectorCommands;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.firmware; }


// Each case starts a simulated reader that reports the given firmware string in its identity.
class SectorGateTest : public FlashFixture, public ::testing::WithParamInterface<GateCase> {
protected:
    pvsim::ReaderConfig config() const override
    {
        pvsim::ReaderConfig cfg;
        cfg.identity.firmware = GetParam().firmware;
        return cfg;
    }
};

// All five sector calls must agree with the case. Supported firmware sends each of the five once.
// On other firmware every call fails with not-supported, and none reaches the wire.
TEST_P(SectorGateTest, OnlyReadersThatTakeSectorCommandsGetThem)
{
    std::uint16_t id = 0;
    std::uint16_t loc = 0;
    Bytes buf(4);
    // 1 is the success return of every sector call, 0 the failure return.
    const int expected = GetParam().takesSectorCommands ? 1 : 0;
    EXPECT_EQ(SectorInit(hdl_, 0), expected);
    EXPECT_EQ(SectorNew(hdl_, 0, &id, &loc), expected);
    EXPECT_EQ(SectorWrite(hdl_, 0, id, 0, 4, buf.data(), &loc), expected);
    EXPECT_EQ(SectorRead(hdl_, 0, id, 0, 4, buf.data(), &loc), expected);
    EXPECT_EQ(SectorDelete(hdl_, 0, id, &loc), expected);
    if (GetParam().takesSectorCommands) {
        EXPECT_EQ(sectorOps().size(), 5u);
    } else {
        EXPECT_EQ(RDRGetLastError(), RDR_ERR_NOT_SUPPORTED);
        EXPECT_TRUE(sectorOps().empty());
    }
}

// Support does not follow a single threshold: 31417 takes sector commands, 31444 and 31449 do not,
// and 31450 does again. The test name keeps only the five digits after "FW".
INSTANTIATE_TEST_SUITE_P(Firmware, SectorGateTest,
                         ::testing::Values(GateCase{"FW31416-01-01", false}, GateCase{"FW31417-01-01", true},
                                           GateCase{"FW31444-01-01", false}, GateCase{"FW31449-01-01", false},
                                           GateCase{"FW31450-01-01", true}),
                         [](const auto& info) { return std::string(info.param.firmware).substr(2, 5); });

}  // namespace
}  // namespace flashtest
