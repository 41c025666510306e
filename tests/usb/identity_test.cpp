// Identity queries against simulated readers: the texts, the strncpy-style
// copy and its overrun rule, the SH4 firmware path, the platform refusals and
// untrusted replies.
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "rdr/core/identity.h"
#include "tests/usb/sim_fixture.h"

namespace {

using Kind = pvsim::TraceEvent::Kind;

class IdentityTest : public SimTest {};

TEST_F(IdentityTest, NormalReaderAnswersEveryQuery)
{
    pvsim::ReaderConfig cfg;
    cfg.identity.serial = "PV7654321";
    cfg.identity.firmware = "FW31484-01-02";
    cfg.identity.appHeader = "Application FW31484-01-02";
    PlugAndOpen(cfg);
    char text[1024];
    // The serial gets 31 bytes and the firmware name 30, the lengths the other tests pass too;
    // both texts are much shorter, so each comes back whole and NUL-terminated.
    ASSERT_TRUE(RDRSerialString(handle, text, 31));
    EXPECT_STREQ(text, "PV7654321");
    ASSERT_TRUE(RDRFirmwareString(handle, text, 30));
    EXPECT_STREQ(text, "FW31484-01-02");
    ASSERT_TRUE(RDRAppHeader(handle, text, sizeof text));
    EXPECT_STREQ(text, "Application FW31484-01-02");
    ASSERT_TRUE(RDRBootHeader(handle, text, sizeof text));
    // The boot header is left at the config's default, so the test compares with whatever text the
    // simulated reader holds rather than a fixed string.
    EXPECT_EQ(std::string(text), cfg.identity.bootHeader);
}

// One serial copy: `length` is the count passed to RDRSerialString, `ok` whether it must return
// exactly 1, and `expected` the bytes the buffer must then start with.
struct CopyCase {
    const char* name;
    std::string serial;
    int length;
    bool ok;
    std::string expected;  // the first length bytes of the buffer
    // Short, stable text for test listings.
    friend void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }
};

class SerialCopy : public IdentityTest, public ::testing::WithParamInterface<CopyCase> {};

// The buffer is one byte longer than length: the copy must never touch it.
TEST_P(SerialCopy, CopiesLikeStrncpyAndRefusesTextsThatDoNotFit)
{
    const CopyCase& c = GetParam();
    pvsim::ReaderConfig cfg;
    cfg.identity.serial = c.serial;
    PlugAndOpen(cfg);
    // The buffer is filled with '#' and has one byte past `length`; that last byte is the guard
    // checked at the end.
    std::string buffer(static_cast<std::size_t>(c.length) + 1, '#');
    // The call must return exactly 1 or 0, not just a true or false value.
    EXPECT_EQ(RDRSerialString(handle, buffer.data(), c.length), c.ok ? 1 : 0);
    if (!c.ok) {
        EXPECT_EQ(RDRGetLastError(), RDR_ERR_BUFFER_OVERRUN);
    }
    // A refused copy still leaves the first `length` bytes of the text, e.g. "ABCDEFGH" at 4
    // leaves "ABCD" and no NUL.
    EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(c.length)), c.expected);
    EXPECT_EQ(buffer.back(), '#');
}

// Thirty characters need 31 bytes: at 31 they are copied with one NUL, but at 30 the copy is
// refused with an overrun even though strncpy would fill exactly 30. "AB12" at 8 is padded with
// four NULs, as strncpy pads.
const std::string k30(30, 'S');
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialCopy,
    ::testing::Values(CopyCase{"ShortPaddedWithNuls", "AB12", 8, true, std::string("AB12\0\0\0\0", 8)},
                      CopyCase{"ThirtyFitsIn31", k30, 31, true, k30 + '\0'},
                      CopyCase{"ThirtyOverrunsAt30", k30, 30, false, k30},
                      CopyCase{"OverrunKeepsFirstLength", "ABCDEFGH", 4, false, "ABCD"},
                      // A 32-byte text field without a NUL gives its first 30 characters.
                      CopyCase{"UnterminatedFieldCutAt30", std::string(32, 'X'), 40, true,
                               std::string(30, 'X') + std::string(10, '\0')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityTest, NullBufferIsABadParameter)
{
    PlugAndOpen();
    // The last error is read after each call, so each refusal is tied to the call that made it.
    EXPECT_FALSE(RDRSerialString(handle, nullptr, 30));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    EXPECT_FALSE(RDRFirmwareString(handle, nullptr, 30));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    EXPECT_FALSE(RDRAppHeader(handle, nullptr, 30));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
}

// An SH4 reader with no serial set, whose firmware text is 19 characters long.
pvsim::ReaderConfig Sh4Reader()
{
    pvsim::ReaderConfig cfg;
    cfg.identity.variant = pvsim::Variant::SH4;
    cfg.identity.firmware = "FW-31270-0123456789";  // longer than the 14 characters kept
    return cfg;
}

TEST_F(IdentityTest, Sh4ReaderNamesItsFirmwareThroughItsOwnCommand)
{
    pvsim::Reader& reader = PlugAndOpen(Sh4Reader());
    // The handle's first firmware number is the 31270 from the firmware text.
    EXPECT_EQ(Head(handle)->firmwareNumber[0], 31270);
    EXPECT_EQ(RDRIsSH4Based(handle), 1);
    EXPECT_EQ(RDRIsFX2Based(handle), 0);
    char name[30];
    ASSERT_TRUE(RDRFirmwareString(handle, name, sizeof name)) << std::hex << RDRGetLastError();
    // Only the first 14 characters are kept: "FW-31270-01234".
    EXPECT_STREQ(name, "FW-31270-01234");
    // The firmware name comes from the SH4 command, sent after the info query.
    EXPECT_EQ(RequestCommands(reader), (std::vector<std::uint8_t>{CMD_GET_INFO, CMD_SH4_FIRMWARE}));
}

struct Sh4StatusCase {
    const char* name;
    std::uint32_t status;
    // Short, stable text for test listings.
    friend void PrintTo(const Sh4StatusCase& c, std::ostream* os) { *os << c.name; }
};

class Sh4Status : public IdentityTest, public ::testing::WithParamInterface<Sh4StatusCase> {};

TEST_P(Sh4Status, FirmwareStatusesOfTheSh4KindTakeTheSh4Path)
{
    pvsim::Reader& reader = PlugAndOpen(Sh4Reader());
    // The fault replaces the status word of the firmware info reply with the case's value; each
    // value must still lead on to the SH4 firmware command.
    reader.addFault(pvsim::Fault::statusWord(pvsim::Trigger::onInfo(pvsim::kInfoFirmware), GetParam().status));
    char name[30];
    ASSERT_TRUE(RDRFirmwareString(handle, name, sizeof name)) << std::hex << RDRGetLastError();
    // The 19-character firmware text is cut to 14.
    EXPECT_EQ(std::string(name).size(), 14u);
    EXPECT_EQ(RequestCommands(reader), (std::vector<std::uint8_t>{CMD_GET_INFO, CMD_SH4_FIRMWARE}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Sh4Status,
                         ::testing::Values(Sh4StatusCase{"Low16AllOnes", 0x0000FFFF},
                                           Sh4StatusCase{"AllOnes", 0xFFFFFFFF}, Sh4StatusCase{"Six", 6}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    pvsim::Variant variant;
    const char* firmware;
    bool headerCapability;
    // Short, stable text for test listings.
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class PlatformRefusal : public IdentityTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each case must be refused with no request reaching the reader, which the empty command list
// checks.
TEST_P(PlatformRefusal, HeaderQueriesAreRefusedWithoutSendingAnything)
{
    const RefusalCase& c = GetParam();
    pvsim::ReaderConfig cfg;
    cfg.identity.variant = c.variant;
    cfg.identity.firmware = c.firmware;
    cfg.identity.headerQueries = c.headerCapability;
    pvsim::Reader& reader = PlugAndOpen(cfg);
    char text[1024];
    EXPECT_FALSE(RDRAppHeader(handle, text, sizeof text));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(RDRBootHeader(handle, text, sizeof text));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(RequestCommands(reader).empty());
}

// The SH4 and FX2 readers are refused even though they report the header capability; a normal
// reader is refused only because it lacks it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformRefusal,
    ::testing::Values(RefusalCase{"Sh4", pvsim::Variant::SH4, "FW-31270-01", true},
                      RefusalCase{"Fx2", pvsim::Variant::FX2, "FW31261-01-02", true},
                      RefusalCase{"NoHeaderCapability", pvsim::Variant::Normal, "FW31484-01-02", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityTest, Sh4ReaderHasNoSerial)
{
    pvsim::Reader& reader = PlugAndOpen(Sh4Reader());
    char serial[31];
    // The serial query is refused on an SH4 reader before anything is sent.
    EXPECT_FALSE(RDRSerialString(handle, serial, sizeof serial));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_NOT_SUPPORTED);
    EXPECT_TRUE(RequestCommands(reader).empty());
}

TEST_F(IdentityTest, UnsupportedStatusMeansNotSupportedExceptForTheFirmwareName)
{
    pvsim::Reader& reader = PlugAndOpen();
    // With always() the same status answers every info query, so all three queries meet it: two
    // give NOT_SUPPORTED, but the firmware name gives READER_UNSUPPORTED.
    reader.addFault(pvsim::Fault::statusWord(pvsim::Trigger::onCommand(CMD_GET_INFO).always(), 0xFFFFFEF6));
    char text[1024];
    EXPECT_FALSE(RDRSerialString(handle, text, 31));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(RDRAppHeader(handle, text, sizeof text));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_NOT_SUPPORTED);
    EXPECT_FALSE(RDRFirmwareString(handle, text, 30));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_READER_UNSUPPORTED);
}

TEST_F(IdentityTest, OtherReaderStatusesAreTranslated)
{
    pvsim::Reader& reader = PlugAndOpen();
    // Each fault is keyed to one info selector, so the serial and firmware replies carry different
    // statuses and each maps to its own error.
    reader.addFault(pvsim::Fault::statusWord(pvsim::Trigger::onInfo(pvsim::kInfoSerial), 0xFFFFFEF5));
    reader.addFault(pvsim::Fault::statusWord(pvsim::Trigger::onInfo(pvsim::kInfoFirmware), 5));
    char text[31];
    EXPECT_FALSE(RDRSerialString(handle, text, sizeof text));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_READER_BUSY);
    EXPECT_FALSE(RDRFirmwareString(handle, text, 30));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_READER_UNKNOWN);
}

// `selector` picks the query under test, and `replyBytes` is the reply size the reader announces.
struct ShortReplyCase {
    const char* name;
    std::uint32_t selector;
    std::uint32_t replyBytes;
    // Short, stable text for test listings.
    friend void PrintTo(const ShortReplyCase& c, std::ostream* os) { *os << c.name; }
};

class ShortIdentityReply : public IdentityTest, public ::testing::WithParamInterface<ShortReplyCase> {};

// A reply that announces fewer bytes than the status (or the text's offset)
// needs is an incomplete message, not stale buffer contents.
TEST_P(ShortIdentityReply, IsAnIncompleteMessage)
{
    const ShortReplyCase& c = GetParam();
    pvsim::Reader& reader = PlugAndOpen();
    // The fault sets the announced size of the selected reply to the case's byte count, which here
    // is smaller than the reply needs.
    reader.addFault(pvsim::Fault::oversizedReply(pvsim::Trigger::onInfo(c.selector), c.replyBytes));
    char text[1024];
    int ok = 0;
    // Any selector other than serial or firmware runs the app header query.
    switch (c.selector) {
    case pvsim::kInfoSerial: ok = RDRSerialString(handle, text, 31); break;
    case pvsim::kInfoFirmware: ok = RDRFirmwareString(handle, text, 30); break;
    default: ok = RDRAppHeader(handle, text, sizeof text); break;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_INCOMPLETE_MSG);
}

// Sizes 0, 2 and 3 cut the reply before its status ends; 6 covers a status but leaves no room for
// the firmware text.
INSTANTIATE_TEST_SUITE_P(Cases, ShortIdentityReply,
                         ::testing::Values(ShortReplyCase{"SerialEmpty", pvsim::kInfoSerial, 0},
                                           ShortReplyCase{"SerialStatusCut", pvsim::kInfoSerial, 2},
                                           ShortReplyCase{"FirmwareNoText", pvsim::kInfoFirmware, 6},
                                           ShortReplyCase{"AppHeaderStatusCut", pvsim::kInfoAppHeader, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityTest, OversizedIdentityReplyIsRefused)
{
    pvsim::Reader& reader = PlugAndOpen();
    // An announced 4000 bytes is refused as too long, and the very next query must succeed.
    reader.addFault(pvsim::Fault::oversizedReply(pvsim::Trigger::onInfo(pvsim::kInfoSerial), 4000));
    char text[31];
    EXPECT_FALSE(RDRSerialString(handle, text, sizeof text));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_MSG_TOO_LONG);
    // The handle stays usable.
    EXPECT_TRUE(RDRSerialString(handle, text, sizeof text)) << std::hex << RDRGetLastError();
}

}  // namespace
