// Listing and opening readers: the vendor check, the disabled-device rule,
// several readers, identification at open, exclusive access and attachments
// that are gone.
#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "rdr/core/identity.h"
#include "rdr/usb/device_path.h"
#include "rdr/usb/discovery.h"
#include "rdr/usb/udev_devices.h"
#include "tests/usb/sim_fixture.h"

namespace {

// A device list that is released when the test ends.
struct DeviceList {
    // The destructor passes the count and the pointer to USBDeviceListFree, so the list is
    // released even when an ASSERT ends the test early. If listing never filled them, it passes
    // the starting values 0 and null.
    ~DeviceList() { USBDeviceListFree(count, list); }
    // Copies each C string into a std::string, so expected paths are compared by content. The
    // range ends at list + count, so count must match the number of entries.
    std::vector<std::string> Paths() const { return {list, list + count}; }
    std::uint32_t count = 0;
    char** list = nullptr;
};

// Builds the path that the library's listing gives for a simulated reader, from its bus and device
// numbers plus its vendor and product ids. When a replug changes the device number, the path
// changes too.
std::string PathOf(const pvsim::Reader& reader)
{
    const pvsim::Identity id = reader.identity();
    return MakeDevicePath({static_cast<int>(reader.busNumber()), static_cast<int>(reader.deviceNumber()),
                           id.vendorId, id.productId});
}

// Adds nothing to SimTest; sim, handle and helpers such as PlugAndOpen and Head come from it.
class DiscoveryTest : public SimTest {};

TEST_F(DiscoveryTest, NoReaderListsNothingAndOpenFailsWithNotFound)
{
    DeviceList devices;
    // With nothing plugged, listing still succeeds with zero entries and a null list. Only the
    // open treats an empty bus as an error, reporting RDR_ERR_NOT_FOUND.
    ASSERT_TRUE(USBDeviceList(&devices.count, &devices.list));
    EXPECT_EQ(devices.count, 0u);
    EXPECT_EQ(devices.list, nullptr);
    handle = RDROpenUSB();
    EXPECT_EQ(handle.get(), RDR_INVALID_HANDLE);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_NOT_FOUND);
}

TEST_F(DiscoveryTest, NullArgumentsAreRefused)
{
    std::uint32_t count = 0;
    char** list = nullptr;
    // Either output pointer being null is enough for the call to be refused with
    // RDR_ERR_BAD_PARAM.
    EXPECT_FALSE(USBDeviceList(nullptr, &list));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    EXPECT_FALSE(USBDeviceList(&count, nullptr));
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
}

TEST_F(DiscoveryTest, ListsReadersOfTheVendorOnlyInEnumerationOrder)
{
    // Only the middle reader has a different vendor id. The third keeps the vendor but differs in
    // product id and serial. The expected list is first then third, in plug order, with the
    // foreign reader skipped.
    pvsim::ReaderConfig other;
    other.identity.vendorId = 0x1234;
    pvsim::ReaderConfig second;
    second.identity.productId = 0x0048;
    second.identity.serial = "SECOND";
    pvsim::Reader& first = sim.plug();
    sim.plug(other);
    pvsim::Reader& secondReader = sim.plug(second);

    DeviceList devices;
    ASSERT_TRUE(USBDeviceList(&devices.count, &devices.list));
    EXPECT_EQ(devices.Paths(), (std::vector<std::string>{PathOf(first), PathOf(secondReader)}));

    // The platform listing itself has all three, with their hardware ids.
    std::vector<UsbDeviceInfo> all;
    // The platform listing is not filtered by vendor: index 0 is the first plugged reader and
    // index 1 the foreign one. The hardware id is compared exactly as the platform formats it.
    ASSERT_TRUE(PlatformListUsbDevices(all));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].hardwareId, "USB\\VID_0B7E&PID_0047&REV_0100");
    EXPECT_EQ(all[1].vendorId, 0x1234);
}

TEST_F(DiscoveryTest, OpenTakesTheFirstOfTwoReadersAndEachCanBeOpenedByPath)
{
    // RDROpenUSB without a path takes the first plugged reader, which the serial FIRST proves. The
    // second reader opens by path while the first is still held. exchanges() > 0 shows that
    // identification at open talked to the first reader.
    pvsim::ReaderConfig a, b;
    a.identity.serial = "FIRST";
    b.identity.serial = "SECOND";
    pvsim::Reader& ra = sim.plug(a);
    pvsim::Reader& rb = sim.plug(b);
    handle = RDROpenUSB();
    ASSERT_TRUE(handle.valid()) << std::hex << RDRGetLastError();
    // 31 bytes is passed as the capacity through sizeof, which leaves room for the terminator.
    char serial[31];
    ASSERT_TRUE(RDRSerialString(handle, serial, sizeof serial));
    EXPECT_STREQ(serial, "FIRST");

    OpenReader other(RDROpenUSBPath(PathOf(rb).c_str()));
    ASSERT_TRUE(other.valid()) << std::hex << RDRGetLastError();
    ASSERT_TRUE(RDRSerialString(other, serial, sizeof serial));
    EXPECT_STREQ(serial, "SECOND");
    EXPECT_GT(ra.exchanges(), 0u);
}

// One row per case: the product name and authorized flag given to the second reader, and whether
// listing must fail.
struct DisabledCase {
    const char* name;
    const char* product;
    bool authorized;
    bool listingFails;
    // Short, stable text for test listings.
    friend void PrintTo(const DisabledCase& c, std::ostream* os) { *os << c.name; }
};

class DisabledDevice : public DiscoveryTest, public ::testing::WithParamInterface<DisabledCase> {};

// An enabled reader is plugged first so that a failure cannot come from an empty bus. Listing
// fails only for the QN product name combined with authorized false, and then RDROpenUSB fails
// with the same error. A disabled reader with another name is still counted, giving 2.
TEST_P(DisabledDevice, ADisabledQnDeviceMakesEveryListingFail)
{
    const DisabledCase& c = GetParam();
    sim.plug();  // an enabled reader
    pvsim::ReaderConfig cfg;
    cfg.identity.product = c.product;
    cfg.identity.authorized = c.authorized;
    sim.plug(cfg);
    DeviceList devices;
    EXPECT_EQ(USBDeviceList(&devices.count, &devices.list), c.listingFails ? 0 : 1);
    if (c.listingFails) {
        EXPECT_EQ(RDRGetLastError(), RDR_ERR_DEVICE_DISABLED);
        EXPECT_EQ(devices.count, 0u);
        handle = RDROpenUSB();
        EXPECT_FALSE(handle.valid());
        EXPECT_EQ(RDRGetLastError(), RDR_ERR_DEVICE_DISABLED);
    } else {
        EXPECT_EQ(devices.count, 2u);
    }
}

// The lambda turns each case's name into the suffix of the generated test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisabledDevice,
    ::testing::Values(DisabledCase{"QnDisabled", "QN Document Reader", false, true},
                      DisabledCase{"QnEnabled", "QN Document Reader", true, false},
                      DisabledCase{"OtherNameDisabled", "PV Document Reader", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// "FW12-3-4" is parsed into the numbers 12, 3 and 4. The other head fields hold what a successful
// open leaves: first reads of 512, a 2-second timeout, a largest read of 0x500000, header queries
// enabled, and call depth back at 0.
TEST_F(DiscoveryTest, OpenIdentifiesTheReader)
{
    pvsim::ReaderConfig cfg;
    cfg.identity.firmware = "FW12-3-4";
    PlugAndOpen(cfg);
    const ReaderHead* head = Head(handle);
    EXPECT_STREQ(head->firmwareName, "FW12-3-4");
    EXPECT_EQ(head->firmwareNumber[0], 12);
    EXPECT_EQ(head->firmwareNumber[1], 3);
    EXPECT_EQ(head->firmwareNumber[2], 4);
    EXPECT_EQ(head->firstReadSize, 512u);
    EXPECT_EQ(head->timeout, 2u);
    EXPECT_EQ(head->largestRead, 0x500000u);
    EXPECT_EQ(head->capabilities & CAP_HEADER_QUERIES, CAP_HEADER_QUERIES);
    EXPECT_EQ(head->callDepth, 0);
}

// packetSize defaults to 512; only the full-speed case sets 64.
struct CapabilityCase {
    const char* name;
    bool answersInfoQuery;
    bool headerQueries;
    bool keepsCapability;
    std::uint16_t packetSize = 512;
    // Short, stable text for test listings.
    friend void PrintTo(const CapabilityCase& c, std::ostream* os) { *os << c.name; }
};

class InfoQueryAtOpen : public DiscoveryTest, public ::testing::WithParamInterface<CapabilityCase> {};

// The capability is cleared only when the reader answers the info query and reports no header
// queries. In QueryUnanswered, headerQueries is false yet the capability stays, so silence is not
// read as a no.
TEST_P(InfoQueryAtOpen, ClearsTheHeaderCapabilityOnlyWhenTheReaderSaysSo)
{
    const CapabilityCase& c = GetParam();
    pvsim::ReaderConfig cfg;
    cfg.identity.answersInfoQuery = c.answersInfoQuery;
    cfg.identity.headerQueries = c.headerQueries;
    cfg.identity.maxPacketSize = c.packetSize;
    PlugAndOpen(cfg);
    EXPECT_EQ((Head(handle)->capabilities & CAP_HEADER_QUERIES) != 0, c.keepsCapability);
}

INSTANTIATE_TEST_SUITE_P(Cases, InfoQueryAtOpen,
                         ::testing::Values(CapabilityCase{"HasHeaders", true, true, true},
                                           CapabilityCase{"NoHeaders", true, false, false},
                                           CapabilityCase{"QueryUnanswered", false, false, true},
                                           // At full speed the 60-byte reply is one full packet.
                                           CapabilityCase{"NoHeadersAtFullSpeed", true, false, false, 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// A full-speed reader ends every reply with a full packet, so a 512-byte first
// read would wait for a short packet until its deadline; the first read ends
// where the reply's header says the reply ends instead, and the open waits for
// nothing.
TEST_F(DiscoveryTest, FullSpeedReaderOpensWithoutWaiting)
{
    pvsim::ReaderConfig cfg;
    cfg.identity.maxPacketSize = 64;
    pvsim::Reader& reader = sim.plug(cfg);
    // The open is timed as a whole; under 1000 ms means no read sat out its deadline.
    const auto ms = MillisecondsOf([&] { handle = RDROpenUSB(); });
    ASSERT_TRUE(handle.valid()) << std::hex << RDRGetLastError();
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(Count(reader, pvsim::TraceEvent::Kind::Cancel), 1u) << "only the open's drain waits";
    EXPECT_EQ(Head(handle)->firstReadSize, 512u);
    EXPECT_EQ(Head(handle)->firmwareNumber[0], 31484);
    char serial[31];
    EXPECT_TRUE(RDRSerialString(handle, serial, sizeof serial)) << std::hex << RDRGetLastError();
    EXPECT_EQ(std::string(serial), reader.identity().serial);
}

// The open's identification falls back to 64-byte first reads when the
// firmware query's 512-byte first read times out, and the handle keeps them.
TEST_F(DiscoveryTest, ReaderWhoseFirstReadTimesOutOpensWithSmallFirstReads)
{
    pvsim::ReaderConfig cfg;
    // The firmware info query gets no reply at all. The open still succeeds and keeps the 64-byte
    // first read it fell back to.
    cfg.faults.push_back(pvsim::Fault::noReply(pvsim::Trigger::onInfo(pvsim::kInfoFirmware)));
    pvsim::Reader& reader = PlugAndOpen(cfg);
    EXPECT_EQ(Head(handle)->firstReadSize, 64u);
    EXPECT_EQ(Head(handle)->firmwareNumber[0], 31484);
    char serial[31];
    EXPECT_TRUE(RDRSerialString(handle, serial, sizeof serial)) << std::hex << RDRGetLastError();
    EXPECT_EQ(std::string(serial), reader.identity().serial);
    // A 64-byte read still takes the whole 512-byte packet underneath.
    EXPECT_EQ(InLengths(reader), std::vector<std::uint32_t>{512});
}

// The reader answers the firmware query at open after the exchange gave up.
// That reply must not answer any later query.
TEST_F(DiscoveryTest, LateFirmwareReplyAtOpenAnswersNoLaterQuery)
{
    // A delay of 2100 ms outlasts the 2-second timeout that open sets, so the firmware reply
    // arrives only after that exchange has given up.
    pvsim::ReaderConfig cfg;
    cfg.faults.push_back(
        pvsim::Fault::lateReply(pvsim::Trigger::onInfo(pvsim::kInfoFirmware), std::chrono::milliseconds(2100)));
    pvsim::Reader& reader = PlugAndOpen(cfg);
    const pvsim::Identity id = reader.identity();
    EXPECT_STREQ(Head(handle)->firmwareName, id.firmware.c_str());
    // 2044 bytes holds the longest message. The serial read below passes 30 as its capacity.
    char text[2044];
    ASSERT_TRUE(RDRBootHeader(handle, text, sizeof text)) << std::hex << RDRGetLastError();
    EXPECT_EQ(std::string(text), id.bootHeader);
    ASSERT_TRUE(RDRAppHeader(handle, text, sizeof text)) << std::hex << RDRGetLastError();
    EXPECT_EQ(std::string(text), id.appHeader);
    ASSERT_TRUE(RDRSerialString(handle, text, 30)) << std::hex << RDRGetLastError();
    EXPECT_EQ(std::string(text), id.serial);
}

TEST_F(DiscoveryTest, FirmwareNameWithoutNumberFailsTheOpenWithBadContent)
{
    pvsim::ReaderConfig cfg;
    // "BOOTLOADER" contains no number to parse, so identification fails with RDR_ERR_BAD_CONTENT.
    cfg.identity.firmware = "BOOTLOADER";
    sim.plug(cfg);
    handle = RDROpenUSB();
    EXPECT_FALSE(handle.valid());
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_CONTENT);
    // The failed open released the device: a second try meets the same
    // firmware name, not a reader still held (EBUSY).
    handle = RDROpenUSB();
    EXPECT_FALSE(handle.valid());
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_CONTENT);
}

TEST_F(DiscoveryTest, ReaderHeldByAnotherOpenIsBusyUntilReleased)
{
    // While the first handle holds the reader, opening the same path fails with the OS code EBUSY,
    // passed through unchanged as the last error.
    pvsim::Reader& reader = sim.plug();
    handle = RDROpenUSB();
    ASSERT_TRUE(handle.valid());
    OpenReader second(RDROpenUSBPath(PathOf(reader).c_str()));
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(RDRGetLastError(), static_cast<std::uint32_t>(EBUSY));
    handle = RDR_INVALID_HANDLE;  // closes the first
    // The same path opens once the first handle is gone, so the busy state lasted only while the
    // device was held.
    second = RDROpenUSBPath(PathOf(reader).c_str());
    EXPECT_TRUE(second.valid()) << std::hex << RDRGetLastError();
}

TEST_F(DiscoveryTest, PathOfAnAttachmentThatIsGoneDoesNotOpenTheReturnedReader)
{
    pvsim::Reader& reader = sim.plug();
    // Unplugging and replugging gives the reader a new device number and so a new path. The old
    // path then fails with ENOENT instead of resolving to the reader now attached.
    const std::string oldPath = PathOf(reader);
    reader.unplug();
    reader.replug();
    ASSERT_TRUE(reader.waitAttached(true, std::chrono::seconds(2)));
    ASSERT_NE(PathOf(reader), oldPath);
    handle = RDROpenUSBPath(oldPath.c_str());
    EXPECT_FALSE(handle.valid());
    EXPECT_EQ(RDRGetLastError(), static_cast<std::uint32_t>(ENOENT));
    handle = RDROpenUSBPath(PathOf(reader).c_str());
    EXPECT_TRUE(handle.valid()) << std::hex << RDRGetLastError();
}

TEST_F(DiscoveryTest, OverlongPathIsRefusedNotCut)
{
    pvsim::Reader& reader = sim.plug();
    // 100 '#' characters push the path past the accepted length. It is refused with ENAMETOOLONG
    // before any exchange (exchanges() stays 0), rather than being shortened to the valid prefix,
    // which would open the reader.
    const std::string longPath = PathOf(reader) + std::string(100, '#');
    handle = RDROpenUSBPath(longPath.c_str());
    EXPECT_FALSE(handle.valid());
    EXPECT_EQ(RDRGetLastError(), static_cast<std::uint32_t>(ENAMETOOLONG));
    EXPECT_EQ(reader.exchanges(), 0u);
}

}  // namespace

namespace {

// Port "1-2" is asserted to be the second reader's port. After the replug it has a new device
// number, yet listing and opening on that port still find only it, with serial SECOND.
TEST_F(DiscoveryTest, OnPortListsAndOpensOnlyTheReaderOnThatPortWhateverItsDeviceNumber)
{
    pvsim::ReaderConfig a, b;
    a.identity.serial = "FIRST";
    b.identity.serial = "SECOND";
    sim.plug(a);
    pvsim::Reader& rb = sim.plug(b);
    ASSERT_EQ(rb.portPath(), "1-2");
    rb.replug();  // back as a new device, on the same port

    DeviceList devices;
    ASSERT_TRUE(USBDeviceListOnPort("1-2", &devices.count, &devices.list));
    EXPECT_EQ(devices.Paths(), std::vector<std::string>{PathOf(rb)});
    handle = RDROpenUSBOnPort("1-2");
    ASSERT_TRUE(handle.valid()) << std::hex << RDRGetLastError();
    char serial[31];
    ASSERT_TRUE(RDRSerialString(handle, serial, sizeof serial));
    EXPECT_STREQ(serial, "SECOND");

    // Once it sits on another port, its old port has no reader.
    rb.replugAt(5);
    // After replugAt(5) the reader is on 1-5, so neither its old port nor 1-3 yields a reader;
    // both report RDR_ERR_NOT_FOUND.
    for (const char* port : {"1-2", "1-3"}) {
        // OpenReader is scoped to each iteration, so any handle it gets is released before the
        // next port is tried.
        OpenReader none(RDROpenUSBOnPort(port));
        EXPECT_FALSE(none.valid()) << port;
        EXPECT_EQ(RDRGetLastError(), RDR_ERR_NOT_FOUND) << port;
    }
    OpenReader moved(RDROpenUSBOnPort("1-5"));
    ASSERT_TRUE(moved.valid()) << std::hex << RDRGetLastError();
    ASSERT_TRUE(RDRSerialString(moved, serial, sizeof serial));
    EXPECT_STREQ(serial, "SECOND");
}

}  // namespace
