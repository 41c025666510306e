// The reader on the bus: enumeration through libudev and libusb, leaving and
// coming back, what happens to a program that holds it meanwhile.
#include "sim/simulator.h"
#include "tests/support/manual_clock.h"
#include "usb_host.h"

#include <gtest/gtest.h>
#include <libudev.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace pvsim {
namespace {

using namespace std::chrono_literals;

// One USB device as libudev reports it. Only the sysattrs that udev returned end up in attrs, so a
// test's attrs.at() throws on a missing one rather than comparing against an empty string; devnode
// is empty when udev gives no node.
struct UdevDevice {
    std::string syspath;
    std::string devnode;
    std::map<std::string, std::string> attrs;
};

// The USB devices (not interfaces) that libudev lists now.
std::vector<UdevDevice> UdevUsbDevices()
{
    std::vector<UdevDevice> out;
    udev* u = udev_new();
    udev_enumerate* e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, "usb");
    // Interfaces also sit in the "usb" subsystem; matching DEVTYPE=usb_device keeps one entry per
    // device, which is what the size checks in the tests count.
    udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device");
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
    {
        // A device can leave between the scan and this lookup; such an entry is skipped rather
        // than reported half-filled.
        udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        if (!d)
            continue;
        UdevDevice dev;
        dev.syspath = udev_device_get_syspath(d);
        const char* node = udev_device_get_devnode(d);
        dev.devnode = node ? node : "";
        // Absent attributes are simply left out of attrs; "authorized", "busnum" and "devnum" are
        // the ones the tests compare against the Reader.
        for (const char* a : {"idVendor", "idProduct", "bcdDevice", "product", "manufacturer", "serial",
                              "authorized", "busnum", "devnum", "speed", "bConfigurationValue"}) {
            const char* v = udev_device_get_sysattr_value(d, a);
            if (v)
                dev.attrs[a] = v;
        }
        // The strings udev returns belong to d, so they are copied into dev before d is released
        // on the next line.
        out.push_back(dev);
        udev_device_unref(d);
    }
    udev_enumerate_unref(e);
    udev_unref(u);
    return out;
}

// Hotplug events as libusb reports them, collected on the test thread.
class Hotplug {
public:
    // The callback is registered for arrivals and departures of any product with kVendorId. No
    // enumerate flag is passed, so devices already present are not reported as arrivals; events
    // only cover changes after construction. Callbacks run only inside libusb event handling, so
    // events grows only while waitFor pumps.
    explicit Hotplug(libusb_context* ctx) : ctx_(ctx)
    {
        libusb_hotplug_register_callback(
            ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
            kVendorId, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &Hotplug::Callback, this, &handle_);
    }
    ~Hotplug() { libusb_hotplug_deregister_callback(ctx_, handle_); }

    // Handles events until `pred` holds or the time is up.
    template <typename P>
    bool waitFor(P pred, std::chrono::milliseconds limit = 5000ms)
    {
        // The predicate is checked before each pump, so a condition that already holds returns
        // true at once. The limit may be overshot by up to one 10 ms slice.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            timeval tv{0, 10000};
            // Besides hotplug callbacks, this also completes pending transfers, so tests use
            // waitFor to drive transfer callbacks as well.
            libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        }
        return true;
    }

    // One hotplug event: arrived is false for a departure; bus and devnum identify the attachment
    // the event was about.
    struct Event {
        bool arrived;
        unsigned bus, devnum;
        std::uint16_t productId;
    };
    std::vector<Event> events;

private:
    // The descriptor starts zeroed, so productId is 0 if it cannot be read. Returning 0 keeps the
    // callback registered; a nonzero return would make libusb drop it.
    static int Callback(libusb_context*, libusb_device* dev, libusb_hotplug_event ev, void* self)
    {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(dev, &d);
        static_cast<Hotplug*>(self)->events.push_back({ev == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                                       libusb_get_bus_number(dev),
                                                       libusb_get_device_address(dev), d.idProduct});
        return 0;
    }
    libusb_context* ctx_;
    libusb_hotplug_callback_handle handle_{};
};

// Plugs a default reader and one with a different identity and authorized unset, then checks that
// udev shows each with sysfs-style attributes matching the Reader's own view.
TEST(Enumeration, UdevSeesEachReaderWithTheAttributesOfARealDevice)
{
    struct Case {
        Identity id;
        const char* authorized;
    };
    Identity disabled;
    disabled.productId = 0x0040;
    disabled.bcdDevice = 0x0213;
    disabled.product = "QN Reader";
    disabled.serial = "QN0001";
    disabled.authorized = false;
    // Cases are plugged in order, so cases[i] describes sim.reader(i).
    const std::vector<Case> cases = {{Identity{}, "1"}, {disabled, "0"}};

    Simulator sim;
    for (const Case& c : cases) {
        ReaderConfig cfg;
        cfg.identity = c.id;
        sim.plug(cfg);
    }
    const std::vector<UdevDevice> devices = UdevUsbDevices();
    ASSERT_EQ(devices.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Reader& r = sim.reader(i);
        const Identity& id = cases[i].id;
        // udev's listing order is not relied on; each reader is found by its syspath.
        auto it = std::find_if(devices.begin(), devices.end(),
                               [&](const UdevDevice& d) { return d.syspath == r.sysPath(); });
        ASSERT_NE(it, devices.end()) << r.sysPath();
        char hex[8];
        // sysfs writes IDs as four lowercase hex digits, e.g. productId 0x0040 gives "0040"; hex
        // has room for those four plus the terminator.
        std::snprintf(hex, sizeof hex, "%04x", id.productId);
        EXPECT_EQ(it->attrs.at("idVendor"), "0b7e");
        EXPECT_EQ(it->attrs.at("idProduct"), hex);
        std::snprintf(hex, sizeof hex, "%04x", id.bcdDevice);
        EXPECT_EQ(it->attrs.at("bcdDevice"), hex);
        EXPECT_EQ(it->attrs.at("product"), id.product);
        EXPECT_EQ(it->attrs.at("serial"), id.serial);
        EXPECT_EQ(it->attrs.at("authorized"), cases[i].authorized);
        EXPECT_EQ(it->attrs.at("busnum"), std::to_string(r.busNumber()));
        EXPECT_EQ(it->attrs.at("devnum"), std::to_string(r.deviceNumber()));
        EXPECT_EQ(it->devnode, r.devNode());
    }
}

TEST(Enumeration, LibusbSeesOneInterfaceWithTheConfiguredBulkEndpoints)
{
    struct Case {
        std::uint8_t in, out;
        std::uint16_t maxPacket;
        int speed;
    };
    // Each case only sets the endpoints and packet size; the expected speed pairs 512-byte packets
    // with high speed and 64-byte packets with full speed, so the reported speed must follow from
    // the packet size.
    for (const Case c : {Case{0x81, 0x02, 512, LIBUSB_SPEED_HIGH}, Case{0x83, 0x04, 64, LIBUSB_SPEED_FULL}}) {
        SCOPED_TRACE(c.in);
        Simulator sim;
        ReaderConfig cfg;
        cfg.identity.inEndpoint = c.in;
        cfg.identity.outEndpoint = c.out;
        cfg.identity.maxPacketSize = c.maxPacket;
        Reader& r = sim.plug(cfg);
        test::UsbHost host;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(host.context(), &list);
        // A fresh simulator per case means exactly one device is visible to libusb.
        ASSERT_EQ(n, 1);
        libusb_device* dev = list[0];
        EXPECT_EQ(libusb_get_bus_number(dev), r.busNumber());
        EXPECT_EQ(libusb_get_device_address(dev), r.deviceNumber());
        EXPECT_EQ(libusb_get_device_speed(dev), c.speed);
        libusb_device_descriptor d{};
        ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
        EXPECT_EQ(d.idVendor, kVendorId);
        EXPECT_EQ(d.idProduct, cfg.identity.productId);
        EXPECT_EQ(d.bcdDevice, cfg.identity.bcdDevice);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(dev, &config), 0);
        ASSERT_EQ(config->bNumInterfaces, 1);
        // Only the first alternate setting of the single interface is examined.
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        ASSERT_EQ(alt.bNumEndpoints, 2);
        // Endpoint order is fixed: the IN endpoint first, then the OUT endpoint.
        EXPECT_EQ(alt.endpoint[0].bEndpointAddress, c.in);
        EXPECT_EQ(alt.endpoint[1].bEndpointAddress, c.out);
        for (int e = 0; e < 2; ++e) {
            // The low two bits of bmAttributes hold the transfer type.
            EXPECT_EQ(alt.endpoint[e].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
            EXPECT_EQ(alt.endpoint[e].wMaxPacketSize, c.maxPacket);
        }
        libusb_free_config_descriptor(config);

        // The product string also comes over endpoint 0.
        libusb_device_handle* h = nullptr;
        ASSERT_EQ(libusb_open(dev, &h), 0);
        unsigned char text[64] = {};
        // The call returns the string length without the terminator; text is zeroed and 64 bytes
        // long, so the comparison below reads a terminated string for products up to 63
        // characters.
        EXPECT_EQ(libusb_get_string_descriptor_ascii(h, d.iProduct, text, sizeof text),
                  static_cast<int>(cfg.identity.product.size()));
        EXPECT_EQ(reinterpret_cast<char*>(text), cfg.identity.product);
        libusb_close(h);
        // The handle is closed first; freeing the list with 1 also drops the list's references to
        // the devices.
        libusb_free_device_list(list, 1);
    }
}

TEST(Bus, ASecondProgramCannotClaimAReaderThatIsHeld)
{
    Simulator sim;
    Reader& r = sim.plug();
    test::UsbHost first, second;
    ASSERT_EQ(first.open(r.busNumber(), r.deviceNumber()), 0);
    EXPECT_EQ(second.open(r.busNumber(), r.deviceNumber()), LIBUSB_ERROR_BUSY);
    // Releasing the first holder is enough for the same second host to succeed.
    first.close();
    EXPECT_EQ(second.open(r.busNumber(), r.deviceNumber()), 0);
}

// Refused claims leave the reader on the bus: the same attachment opens once
// the refusals are used up or their window has passed.
TEST(Bus, RefusedClaimsFailWithBusyWhileTheReaderStays)
{
    ::test::ManualClock clock;
    Simulator sim;
    // The manual clock drives the time-based refusal window below, so no real waiting is needed.
    sim.useClock(clock);
    Reader& r = sim.plug();
    const unsigned devnum = r.deviceNumber();
    test::UsbHost host;
    // Count-based refusals: the first two claims fail with busy and the third succeeds.
    r.refuseClaims(2);
    EXPECT_EQ(host.open(r.busNumber(), devnum), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(host.open(r.busNumber(), devnum), LIBUSB_ERROR_BUSY);
    ASSERT_EQ(host.open(r.busNumber(), devnum), 0);
    // Byte 2 of a reply echoes the command, showing the reader really answers after the refusals.
    EXPECT_EQ(host.exchange(kCmdGetInfo, test::Le32(kInfoSerial)).at(2), kCmdGetInfo);
    host.close();

    // Time-based refusals: claims are still refused at 299 ms and succeed once a full 300 ms has
    // passed.
    r.refuseClaimsFor(300ms);
    EXPECT_EQ(host.open(r.busNumber(), devnum), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(host.open(r.busNumber(), devnum), LIBUSB_ERROR_BUSY);
    clock.SleepFor(299ms);
    EXPECT_EQ(host.open(r.busNumber(), devnum), LIBUSB_ERROR_BUSY);
    clock.SleepFor(1ms);
    EXPECT_EQ(host.open(r.busNumber(), devnum), 0);
    EXPECT_TRUE(r.attached());
    // An unchanged device number shows that refusals never took the reader off the bus.
    EXPECT_EQ(r.deviceNumber(), devnum);
}

TEST(Bus, UnplugFailsTheTransferInFlightAndEveryLaterRequest)
{
    Simulator sim;
    Reader& r = sim.plug();
    test::UsbHost host;
    ASSERT_EQ(host.open(r.busNumber(), r.deviceNumber()), 0);

    // An IN transfer without a deadline, as the product submits them.
    std::vector<std::uint8_t> buf(512);
    // -1 marks "callback not run yet"; libusb transfer statuses are all non-negative.
    int status = -1;
    libusb_transfer* t = libusb_alloc_transfer(0);
    // A timeout of 0 means the transfer waits for data indefinitely, so only the unplug can end
    // it.
    libusb_fill_bulk_transfer(
        t, host.handle(), host.inEndpoint, buf.data(), 512,
        [](libusb_transfer* x) { *static_cast<int*>(x->user_data) = x->status; }, &status, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // Registered after the reader is open, so the only expected event is the departure.
    Hotplug hp(host.context());

    r.unplug();
    // Pumping events inside waitFor is also what delivers the transfer's completion callback.
    EXPECT_TRUE(hp.waitFor([&] { return status != -1; })) << "in-flight transfer never ended";
    EXPECT_EQ(status, LIBUSB_TRANSFER_NO_DEVICE);
    // The transfer is freed only after its callback has run.
    libusb_free_transfer(t);
    EXPECT_TRUE(hp.waitFor([&] { return !hp.events.empty(); }));
    ASSERT_EQ(hp.events.size(), 1u);
    EXPECT_FALSE(hp.events[0].arrived);

    int moved = 0;
    EXPECT_EQ(host.write(test::Request(kCmdGetInfo, test::Le32(6)), &moved), LIBUSB_ERROR_NO_DEVICE);
    // With the reader gone, udev lists no USB device at all.
    EXPECT_TRUE(UdevUsbDevices().empty());

    // Back as a new device: a new number, and the old handle stays dead.
    const unsigned oldDevnum = r.deviceNumber();
    // Replugging creates a new attachment with a fresh device number.
    r.replug();
    EXPECT_NE(r.deviceNumber(), oldDevnum);
    EXPECT_EQ(host.write(test::Request(kCmdGetInfo, test::Le32(6)), &moved), LIBUSB_ERROR_NO_DEVICE);
    test::UsbHost fresh;
    // The old number no longer names any device.
    EXPECT_EQ(fresh.open(r.busNumber(), oldDevnum), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(fresh.open(r.busNumber(), r.deviceNumber()), 0);
    EXPECT_EQ(fresh.exchange(kCmdGetInfo, test::Le32(6)).at(2), kCmdGetInfo);
}

TEST(Bus, SoftBootAnswersThenLeavesAndComesBack)
{
    struct Case {
        const char* name;
        bool leaves;
        bool comesBack;
        std::optional<std::uint16_t> newProduct;
    };
    // The cases cover leaving and returning with the same product, returning with another product,
    // leaving for good, and never leaving.
    for (const Case& c : {Case{"same product", true, true, {}}, Case{"other product", true, true, 0x0040},
                          Case{"never back", true, false, {}}, Case{"never leaves", false, true, {}}}) {
        SCOPED_TRACE(c.name);
        Simulator sim;
        ReaderConfig cfg;
        cfg.softBoot.leavesBus = c.leaves;
        cfg.softBoot.leaveDelay = 20ms;
        cfg.softBoot.returnDelay = 50ms;
        cfg.softBoot.comesBack = c.comesBack;
        cfg.softBoot.returnProductId = c.newProduct;
        Reader& r = sim.plug(cfg);
        const unsigned devnum = r.deviceNumber();
        test::UsbHost host;
        Hotplug hp(host.context());
        ASSERT_EQ(host.open(r.busNumber(), devnum), 0);

        // The reader replies before it leaves the bus, so the reply can be read on the open
        // handle.
        const std::vector<std::uint8_t> reply = host.exchange(kCmdSoftBoot, {});
        ASSERT_EQ(reply.size(), 64u);
        EXPECT_EQ(reply[0], 2);  // Size: the 2-byte status
        EXPECT_EQ(reply[1], 0);
        EXPECT_EQ(reply[2], kCmdSoftBoot);
        // Bytes 4 and 5 hold the 2-byte status, zero for success.
        EXPECT_EQ(reply[4], 0);
        EXPECT_EQ(reply[5], 0);

        // Expected hotplug events: 0 if it never leaves, 1 (departure) if it never returns, 2
        // (departure then arrival) if it comes back.
        const std::size_t expected = !c.leaves ? 0 : c.comesBack ? 2 : 1;
        EXPECT_TRUE(hp.waitFor([&] { return hp.events.size() >= expected; }, 3000ms));
        std::this_thread::sleep_for(100ms);
        // The predicate never holds, so this just pumps events for 50 ms to catch anything
        // arriving late; its result is ignored, and the exact count is checked next.
        hp.waitFor([] { return false; }, 50ms);
        ASSERT_EQ(hp.events.size(), expected);
        EXPECT_EQ(r.softBoots(), 1u);
        if (!c.leaves) {
            // Still the same attachment, and the open handle still works.
            EXPECT_TRUE(r.attached());
            EXPECT_EQ(r.deviceNumber(), devnum);
            EXPECT_EQ(host.exchange(kCmdGetInfo, test::Le32(kInfoSerial)).at(2), kCmdGetInfo);
            continue;
        }
        EXPECT_FALSE(hp.events[0].arrived);
        EXPECT_EQ(hp.events[0].devnum, devnum);
        if (!c.comesBack) {
            EXPECT_FALSE(r.attached());
            continue;
        }
        EXPECT_TRUE(hp.events[1].arrived);
        EXPECT_NE(hp.events[1].devnum, devnum);
        // An arrival reports the return product when one is configured, e.g. 0x0040, and otherwise
        // the original productId.
        EXPECT_EQ(hp.events[1].productId, c.newProduct.value_or(cfg.identity.productId));
        host.close();
        // After a return, the reader must be opened again at its new device number.
        ASSERT_EQ(host.open(r.busNumber(), r.deviceNumber()), 0);
        EXPECT_EQ(host.exchange(kCmdGetInfo, test::Le32(21)).at(2), kCmdGetInfo);
    }
}

TEST(Bus, ReadersAreIndependent)
{
    Simulator sim;
    ReaderConfig a, b;
    a.identity.serial = "SERIAL-A";
    b.identity.serial = "SERIAL-B";
    b.identity.productId = 0x0064;
    Reader& ra = sim.plug(a);
    Reader& rb = sim.plug(b);
    test::UsbHost ha, hb;
    ASSERT_EQ(ha.open(ra.busNumber(), ra.deviceNumber()), 0);
    ASSERT_EQ(hb.open(rb.busNumber(), rb.deviceNumber()), 0);
    auto serial = [](test::UsbHost& h) {
        auto reply = h.exchange(kCmdGetInfo, test::Le32(kInfoSerial));
        // The serial is read as a C string from byte 12 of the reply.
        return std::string(reinterpret_cast<char*>(reply.data()) + 12);
    };
    EXPECT_EQ(serial(hb), "SERIAL-B");
    EXPECT_EQ(serial(ha), "SERIAL-A");
    rb.unplug();
    EXPECT_EQ(serial(ha), "SERIAL-A");
    // Reader a counts both of its exchanges, before and after b is unplugged, while b keeps only
    // its one.
    EXPECT_EQ(ra.exchanges(), 2u);
    EXPECT_EQ(rb.exchanges(), 1u);
}

}  // namespace
}  // namespace pvsim

namespace pvsim {
namespace {

TEST(Bus, PortPathStaysAcrossReplugsAndMovesWithReplugAt)
{
    Simulator sim;
    Reader& a = sim.plug();
    Reader& b = sim.plug();
    // Ports are given in plug order on bus 1.
    EXPECT_EQ(a.portPath(), "1-1");
    EXPECT_EQ(b.portPath(), "1-2");
    const unsigned devnum = b.deviceNumber();
    b.replug();
    // A plain replug keeps the port but takes a new device number.
    EXPECT_EQ(b.portPath(), "1-2");
    EXPECT_NE(b.deviceNumber(), devnum);

    b.replugAt(7);
    EXPECT_TRUE(b.attached());
    EXPECT_EQ(b.portPath(), "1-7");
    std::vector<std::string> names;
    for (const UdevDevice& d : UdevUsbDevices())
        names.push_back(d.syspath.substr(d.syspath.rfind('/') + 1));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1-1", "1-7"})) << "udev names each device by its port";
}

// Readers restarting together, over and over, take the bus's device numbers
// round and back to the start: a number comes back only once its last device
// is gone, with every link of it, so no enumeration ever clashes.
TEST(Bus, ReadersRestartingTogetherNeverClashOnADeviceNumber)
{
    Simulator sim;
    ReaderConfig cfg;
    // Long enough for the host to read the soft boot's reply on a busy
    // machine before the reader leaves (a reply read after that fails, as
    // on a real bus); short enough that all eight are off the bus together.
    cfg.softBoot.leaveDelay = 200ms;
    cfg.softBoot.returnDelay = 30ms;
    std::vector<Reader*> readers;
    for (int i = 0; i < 8; ++i)
        readers.push_back(&sim.plug(cfg));
    // Eight initial attachments plus 144 more exceed the 126 numbers, so numbers must be reused
    // during the run.
    for (int round = 0; round < 18; ++round) {  // 144 enumerations, 126 numbers
        std::vector<unsigned> before;
        for (Reader* r : readers) {
            before.push_back(r->deviceNumber());
            // Each host is scoped to one reader's iteration, so its handle is closed before the
            // next reader is opened.
            test::UsbHost host;
            ASSERT_EQ(host.open(r->busNumber(), r->deviceNumber()), 0) << "round " << round;
            host.exchange(kCmdSoftBoot, {});
        }
        // One 5 s deadline covers all eight readers in a round.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (std::size_t i = 0; i < readers.size(); ++i) {
            // A reader counts as restarted once it is attached again under a number different from
            // before the soft boot.
            while (!(readers[i]->attached() && readers[i]->deviceNumber() != before[i])) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "round " << round << ", reader " << i;
                std::this_thread::sleep_for(2ms);
            }
        }
    }
    std::set<std::string> numbers;
    for (const UdevDevice& d : UdevUsbDevices())
        numbers.insert(d.attrs.at("devnum"));
    // Eight distinct device numbers in udev after the last round means no two live readers share
    // one.
    EXPECT_EQ(numbers.size(), 8u);
}

// A reader pulled while it is off the bus restarting stays pulled: its
// scheduled return does not plug it back.
TEST(Bus, AReaderPulledWhileItRestartsStaysOffTheBus)
{
    Simulator sim;
    ReaderConfig cfg;
    cfg.softBoot.leaveDelay = 10ms;
    // The 200 ms return delay is well inside the 600 ms wait below, so a scheduled return would
    // have fired during it.
    cfg.softBoot.returnDelay = 200ms;
    Reader& r = sim.plug(cfg);
    {
        test::UsbHost host;
        ASSERT_EQ(host.open(r.busNumber(), r.deviceNumber()), 0);
        host.exchange(kCmdSoftBoot, {});
    }
    // The unplug happens only after the reader has actually left during its restart.
    ASSERT_TRUE(r.waitAttached(false, 2000ms));
    r.unplug();
    EXPECT_FALSE(r.waitAttached(true, 600ms)) << "back on the bus after it was pulled";
    r.replug();
    EXPECT_TRUE(r.attached()) << "plugged in again by hand";
}

// A program whose uevent queue is full, or that closes its socket while an
// event is on its way, misses that event, as with the kernel's multicast; the
// bus and the other programs go on. Here a listener that never reads fills
// its queue within a few events.
TEST(Bus, AListenerThatNeverReadsMissesEventsAndTheBusGoesOn)
{
    Simulator sim;
    Reader& r = sim.plug();
    // Uevent listeners are sockets in umockdev's directory, so the test's silent listener is bound
    // there beside the real ones.
    const char* root = std::getenv("UMOCKDEV_DIR");
    ASSERT_NE(root, nullptr);
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/event9999-silent", root);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // Each replug emits removal and addition events, quickly filling the queue of a listener that
    // never reads.
    for (int i = 0; i < 40; ++i)
        r.replug();
    EXPECT_TRUE(r.attached());
    test::UsbHost host;
    // The reader still opens after the replugs, so the full listener held nothing up.
    EXPECT_EQ(host.open(r.busNumber(), r.deviceNumber()), 0) << "the reader answers after the replugs";
    ::close(listener);
}

}  // namespace
}  // namespace pvsim
