// Logic of the USB transport and the core operations that needs no reader:
// device paths and the vendor check, result-code translation, the platform
// sets, and argument checks that must refuse before any I/O.
#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <memory>

#include <libusb.h>

#include "rdr/core/control.h"
#include "rdr/core/identity.h"
#include "rdr/core/result_codes.h"
#include "rdr/usb/device_path.h"
#include "rdr/usb/exchange.h"
#include "rdr/usb/platform.h"
#include "rdr/usb/usb_reader.h"

namespace {

// A reader record with its signature but no device: enough for everything
// that must not reach the device.
struct DetachedReader {
    // The record has no device, so platform I/O on it fails with EBADF instead of touching USB, as
    // the tests below rely on.
    DetachedReader()
    {
        reader->head.signature = READER_SIGNATURE;
        reader->head.transport = &USB_TRANSPORT;
        reader->head.timeout = 2;
        reader->head.firstReadSize = 512;
    }
    // The signature is cleared before the unique_ptr frees the record, so a leftover pointer to it
    // fails the signature check.
    ~DetachedReader() { reader->head.signature = 0; }
    RdrHandle get() { return reader.get(); }
    // The member initializer runs before the constructor body, so the record exists when the body
    // fills its head.
    std::unique_ptr<UsbReader> reader = std::make_unique<UsbReader>();
};

TEST(DevicePath, RoundTripsAndCarriesLowerCaseIdTokens)
{
    // Arguments are bus, device, vendor and product; ids become four lower-case hex digits and bus
    // and device three decimal digits, e.g. bus 3 becomes 003.
    const std::string path = MakeDevicePath({3, 117, 0x0B7E, 0x00AB});
    EXPECT_EQ(path, "usb#vid_0b7e&pid_00ab#bus_003&dev_117");
    const auto parts = ParseDevicePath(path.c_str());
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->busnum, 3);
    EXPECT_EQ(parts->devnum, 117);
    EXPECT_EQ(parts->vendorId, 0x0B7E);
    EXPECT_EQ(parts->productId, 0x00AB);
}

struct TokenCase {
    const char* path;
    const char* token;
    // Expected value, or -1 when HexAfterToken must return no value.
    int value;  // -1: none
    // Short, stable text for test listings.
    friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.path << " " << c.token; }
};

class HexToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(HexToken, ReadsUpToFourHexDigitsAfterTheFirstToken)
{
    const auto value = HexAfterToken(GetParam().path, GetParam().token);
    if (GetParam().value < 0)
        EXPECT_FALSE(value);
    else
        EXPECT_EQ(value, std::optional<std::uint16_t>(GetParam().value));
}

// Extra digits after four are ignored (0b7e123 gives 0x0B7E), fewer are accepted (7e), no digits
// or an upper-case token give nothing, and with two matches the first one counts (pid_1#pid_2
// gives 1).
INSTANTIATE_TEST_SUITE_P(Cases, HexToken,
                         ::testing::Values(TokenCase{"usb#vid_0b7e&pid_0047", "vid_", 0x0B7E},
                                           TokenCase{"usb#vid_0b7e123&pid_1", "vid_", 0x0B7E},
                                           TokenCase{"usb#vid_7e&pid_1", "vid_", 0x7E},
                                           TokenCase{"usb#vid_&pid_1", "vid_", -1},
                                           TokenCase{"usb#VID_0B7E&pid_1", "vid_", -1},
                                           TokenCase{"usb#vid_0b7e", "pid_", -1},
                                           TokenCase{"pid_1#pid_2", "pid_", 1}));

TEST(DevicePath, OtherTextIsNoDevicePath)
{
    // Refused in turn: empty text, a device-node path, a path with no bus and device part, and an
    // empty bus number.
    for (const char* text : {"", "/dev/bus/usb/001/002", "usb#vid_0b7e&pid_0047", "usb#vid_0b7e&pid_0047#bus_&dev_2"})
        EXPECT_FALSE(ParseDevicePath(text)) << text;
}

TEST(ErrorMapping, LibusbErrorsAndTransferStatusesBecomeErrnoValues)
{
    // The casts match the unsigned 32-bit result that both functions are compared against, as the
    // 0u below shows.
    EXPECT_EQ(ErrnoFromLibusbError(LIBUSB_ERROR_NO_DEVICE), static_cast<std::uint32_t>(ENODEV));
    EXPECT_EQ(ErrnoFromLibusbError(LIBUSB_ERROR_BUSY), static_cast<std::uint32_t>(EBUSY));
    EXPECT_EQ(ErrnoFromLibusbError(LIBUSB_ERROR_ACCESS), static_cast<std::uint32_t>(EACCES));
    EXPECT_EQ(ErrnoFromLibusbError(LIBUSB_ERROR_NOT_FOUND), static_cast<std::uint32_t>(ENOENT));
    EXPECT_EQ(ErrnoFromLibusbError(LIBUSB_ERROR_OTHER), static_cast<std::uint32_t>(EIO));
    EXPECT_EQ(ErrnoFromTransferStatus(LIBUSB_TRANSFER_COMPLETED), 0u);
    EXPECT_EQ(ErrnoFromTransferStatus(LIBUSB_TRANSFER_NO_DEVICE), static_cast<std::uint32_t>(ENODEV));
    EXPECT_EQ(ErrnoFromTransferStatus(LIBUSB_TRANSFER_CANCELLED), static_cast<std::uint32_t>(ECANCELED));
    EXPECT_EQ(ErrnoFromTransferStatus(LIBUSB_TRANSFER_STALL), static_cast<std::uint32_t>(EPIPE));
    EXPECT_EQ(ErrnoFromTransferStatus(LIBUSB_TRANSFER_ERROR), static_cast<std::uint32_t>(EIO));
}

struct StatusCase {
    std::int32_t status;
    int result;
    // A 0 here means the call must record nothing, so the marker value must remain.
    std::uint32_t code;  // recorded; 0: the marker stays
    // Short, stable text for test listings.
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << "status " << c.status; }
};

class ErrorCheck : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ErrorCheck, TranslatesReaderStatuses)
{
    DetachedReader reader;
    // Setting a marker first shows whether a case records a code at all, since status 0 must leave
    // it untouched.
    RDRSetError(0x1234, reader.get());  // marker
    // Any nonzero status returns 1, and the code is recorded both as the last error and in the
    // record's head.
    EXPECT_EQ(RDRErrorCheck(reader.get(), GetParam().status), GetParam().result);
    const std::uint32_t expected = GetParam().code != 0 ? GetParam().code : 0x1234;
    EXPECT_EQ(RDRGetLastError(), expected);
    EXPECT_EQ(reader.reader->head.lastError, expected);
}

// Besides the exact statuses mapped to named codes, their neighbours -272 and -264, a positive 5
// and 0xFEF3 all fall to the unknown code.
INSTANTIATE_TEST_SUITE_P(Cases, ErrorCheck,
                         ::testing::Values(StatusCase{0, 0, 0}, StatusCase{-271, 1, RDR_ERR_READER_TIMEOUT},
                                           StatusCase{-269, 1, RDR_ERR_READER_NO_SPACE},
                                           StatusCase{-266, 1, RDR_ERR_READER_UNSUPPORTED},
                                           StatusCase{-265, 1, RDR_ERR_READER_SENSOR},
                                           StatusCase{-272, 1, RDR_ERR_READER_UNKNOWN},
                                           StatusCase{-264, 1, RDR_ERR_READER_UNKNOWN},
                                           StatusCase{5, 1, RDR_ERR_READER_UNKNOWN},
                                           StatusCase{0xFEF3, 1, RDR_ERR_READER_UNKNOWN}));

TEST(ErrorCheckHandle, ZeroStatusNeedsNoHandleAndOthersDo)
{
    RDRSetError(0x1234, nullptr);
    // Status 0 returns before the handle is checked, so a null handle passes and the marker stays.
    EXPECT_EQ(RDRErrorCheck(nullptr, 0), 0);
    EXPECT_EQ(RDRGetLastError(), 0x1234u);
    // A nonzero status with an invalid handle returns 0 and records BAD_PARAM instead of any
    // reader code.
    EXPECT_EQ(RDRErrorCheck(RDR_INVALID_HANDLE, -269), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
}

struct PlatformCase {
    std::int32_t firmware;
    int sh4;
    int fx2;
    // Short, stable text for test listings.
    friend void PrintTo(const PlatformCase& c, std::ostream* os) { *os << "firmware " << c.firmware; }
};

class PlatformSets : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(PlatformSets, ClassifyByTheFirmwareNumber)
{
    DetachedReader reader;
    // Only the first firmware number is set; the classification is read from it.
    reader.reader->head.firmwareNumber[0] = GetParam().firmware;
    EXPECT_EQ(RDRIsSH4Based(reader.get()), GetParam().sh4);
    EXPECT_EQ(RDRIsFX2Based(reader.get()), GetParam().fx2);
    // The call depth must be back to 0 after both checks, so each call leaves it as it found it.
    EXPECT_EQ(reader.reader->head.callDepth, 0);
}

// 31228, 31253 and 31270 must classify as SH4, 31261 and 31449 as FX2, and 31484 and 0 as neither;
// no case is both.
INSTANTIATE_TEST_SUITE_P(Cases, PlatformSets,
                         ::testing::Values(PlatformCase{31228, 1, 0}, PlatformCase{31253, 1, 0},
                                           PlatformCase{31270, 1, 0}, PlatformCase{31261, 0, 1},
                                           PlatformCase{31449, 0, 1}, PlatformCase{31484, 0, 0},
                                           PlatformCase{0, 0, 0}));

TEST(PlatformSetsHandle, InvalidHandleIsNeitherAndRecordsBadParam)
{
    // The error is reset to 0 first so that BAD_PARAM is known to come from this call.
    RDRSetError(0, nullptr);
    EXPECT_EQ(RDRIsSH4Based(nullptr), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
}

TEST(PlatformLayer, RefusesForeignHandlesAndClosedDevices)
{
    unsigned char buffer[64] = {};
    // The first word is not the reader signature, so the read must be refused with BAD_PARAM and
    // must leave the buffer it was given unchanged.
    std::uint32_t foreign[4] = {0xA1B2C3D3, 0, 0, 0};
    EXPECT_EQ(PlatformRead(foreign, buffer, sizeof buffer), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    EXPECT_EQ(foreign[0], 0xA1B2C3D3u);
    EXPECT_EQ(PlatformFlush(nullptr), 0);

    DetachedReader reader;
    // The detached record passes the signature check but has no device, so the write fails with
    // EBADF.
    EXPECT_EQ(PlatformWrite(reader.get(), buffer, sizeof buffer), 0);
    EXPECT_EQ(RDRGetLastError(), static_cast<std::uint32_t>(EBADF));
    // Cancel and wait both return 1 when no transfer is pending.
    EXPECT_EQ(PlatformReadCancel(reader.get()), 1) << "nothing pending";
    EXPECT_EQ(PlatformReadWait(reader.get(), nullptr, 0), 1) << "a completed transfer needs no wait";
}

TEST(PlatformLayer, OpenOfAPathThatNamesNoDeviceFails)
{
    DetachedReader reader;
    // Bus 250, device 127 names no attached device, so the open fails with ENOENT.
    EXPECT_EQ(PlatformOpen("usb#vid_0b7e&pid_0047#bus_250&dev_127", reader.get()), 0);
    EXPECT_EQ(RDRGetLastError(), static_cast<std::uint32_t>(ENOENT));
    // After the failed open the record holds neither a libusb device nor a context.
    EXPECT_EQ(reader.reader->io.device, nullptr);
    EXPECT_EQ(reader.reader->io.context, nullptr);
}

// Requests that break the frame's limits are refused before any transfer:
// on a reader without a device, an attempt to write would record EBADF.
TEST(ExchangeArguments, RefusedBeforeAnythingIsWritten)
{
    DetachedReader reader;
    // Holds 2045 bytes of payload; ihdr and reply give room for a 40-byte answer.
    std::vector<unsigned char> data(2045);
    MessageHeader ihdr{40, 0, 0};
    unsigned char reply[40];
    // The first field is the payload length; 2045 is over the frame's limit and is refused with
    // BAD_PARAM.
    const MessageHeader tooLong{2045, CMD_GET_INFO, 0};
    EXPECT_EQ(RDRSendReceive(reader.get(), &tooLong, data.data(), &ihdr, reply), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    // A nonzero length with no data pointer is refused.
    const MessageHeader noData{8, CMD_GET_INFO, 0};
    EXPECT_EQ(RDRSendReceive(reader.get(), &noData, nullptr, &ihdr, reply), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    // Length 0 with no data passes the checks and reaches the write, whose EBADF shows the checks
    // let it through.
    const MessageHeader empty{0, CMD_GET_INFO, 0};
    EXPECT_EQ(RDRSendReceive(reader.get(), &empty, nullptr, &ihdr, reply), 0);
    EXPECT_EQ(RDRGetLastError(), static_cast<std::uint32_t>(EBADF)) << "an empty request is valid";
    // Even the refused requests must leave the call depth at 0.
    EXPECT_EQ(reader.reader->head.callDepth, 0);
}

}  // namespace
