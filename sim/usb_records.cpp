/*
 * Builds what a simulated reader shows the host before any exchange, from its Identity and
 * BusAddress. Descriptors puts the device descriptor in front of ConfigDescriptor's bytes, and
 * StringDescriptor answers single string requests. DeviceRecord writes two umockdev records, the
 * device and then its interface, as E: property lines, A: sysfs attribute lines and one H: line
 * holding the hex of Descriptors. Paths and numbers come from BusAddress and Format, and nothing
 * is kept between calls.
 */
#include "sim/usb_records.h"

#include "sim/wire.h"

#include <cstdio>

namespace pvsim {

namespace {

// Still-image class interface, as the reader reports it.
constexpr std::uint8_t kInterfaceClass = 0x06;
constexpr std::uint8_t kInterfaceSubClass = 0x01;
constexpr std::uint8_t kInterfaceProtocol = 0x01;

// Output longer than 63 characters is cut short by snprintf. Extra arguments the format does not
// use are ignored, so Format("%03u", 1) gives "001".
std::string Format(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// A: values are unescaped by umockdev; sysfs attributes end with a newline.
std::string Attr(const std::string& key, const std::string& value)
{
    // Backslashes are doubled and newlines become backslash-n, so umockdev's unescaping gives back
    // the value. The "\\n" added at the end becomes the newline that sysfs attributes end with, so
    // "a\nb" is written as a\\nb\\n.
    std::string v;
    for (char c : value) {
        if (c == '\\')
            v += "\\\\";
        else if (c == '\n')
            v += "\\n";
        else
            v += c;
    }
    return "A: " + key + "=" + v + "\\n\n";
}

std::string Prop(const std::string& key, const std::string& value)
{
    return "E: " + key + "=" + value + "\n";
}

std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    // Each byte becomes two upper-case hex digits, high nibble first, so 0xC0 gives "C0".
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The bus speed that goes with the bulk packet size.
const char* Speed(const Identity& id)
{
    // A bulk packet size of 1024 gives "5000", 512 gives "480", and 64 gives "12".
    return id.maxPacketSize > 512 ? "5000" : id.maxPacketSize > 64 ? "480" : "12";
}

}  // namespace

std::string BusAddress::sysPath() const
{
    return Format("/sys/devices/pci0000:00/0000:00:14.0/usb%u/%u-%u", bus, bus, port);
}

std::string BusAddress::interfacePath() const
{
    // For bus 1, port 3 this is .../usb1/1-3/1-3:1.0, which is configuration 1, interface 0.
    return sysPath() + Format("/%u-%u:1.0", bus, port);
}

std::string BusAddress::devNode() const
{
    return Format("/dev/bus/usb/%03u/%03u", bus, devnum);
}

std::vector<std::uint8_t> ConfigDescriptor(const Identity& id)
{
    // wTotalLength 32 is 9 + 9 + 7 + 7: the configuration, the interface and the two endpoint
    // descriptors. 0xC0 is the attribute byte, and 50 in 2 mA units matches the "100mA" bMaxPower
    // attribute below.
    std::vector<std::uint8_t> d = {
        9, 2, 32, 0, 1, 1, 0, 0xC0, 50,                                       // configuration
        9, 4, 0, 0, 2, kInterfaceClass, kInterfaceSubClass, kInterfaceProtocol, 0,  // interface
    };
    for (std::uint8_t ep : {id.inEndpoint, id.outEndpoint}) {
        // Each endpoint descriptor is length 7, type 5, its address and bulk transfer type, then
        // wMaxPacketSize as little-endian bytes and an interval of 0.
        d.insert(d.end(), {7, 5, ep, 0x02});  // bulk
        Append16(d, id.maxPacketSize);
        d.push_back(0);
    }
    return d;
}

std::vector<std::uint8_t> Descriptors(const Identity& id)
{
    // An 18-byte device descriptor with bcdUSB 0x0200 stored low byte first, device class 0 and a
    // 64-byte control packet size. It ends with the three string indexes and one configuration.
    std::vector<std::uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    Append16(d, id.vendorId);
    Append16(d, id.productId);
    Append16(d, id.bcdDevice);
    d.insert(d.end(), {kStringManufacturer, kStringProduct, kStringSerial, 1});
    const std::vector<std::uint8_t> cfg = ConfigDescriptor(id);
    d.insert(d.end(), cfg.begin(), cfg.end());
    return d;
}

std::vector<std::uint8_t> StringDescriptor(const Identity& id, std::uint8_t index)
{
    if (index == 0)
        return {4, 3, 0x09, 0x04};  // US English
    const std::string* text = index == kStringManufacturer ? &id.manufacturer
                              : index == kStringProduct    ? &id.product
                              : index == kStringSerial     ? &id.serial
                                                           : nullptr;
    if (!text)
        return {};
    // The length byte is filled in once the text has been added.
    std::vector<std::uint8_t> d = {0, 3};
    // The loop stops at 254 bytes, so at most 126 characters are kept and the length still fits in
    // one byte.
    for (std::size_t i = 0; i < text->size() && d.size() < 254; ++i)
        Append16(d, static_cast<std::uint8_t>((*text)[i]));  // Latin-1 into UTF-16LE
    d[0] = static_cast<std::uint8_t>(d.size());
    return d;
}

std::string DeviceRecord(const Identity& id, const BusAddress& at)
{
    // This is the same usbfs minor that Testbed's CharLink uses: bus 1, devnum 5 gives 4.
    const unsigned minor = (at.bus - 1) * 128 + (at.devnum - 1);
    const std::string product = Format("%x/%x/%x", id.vendorId, id.productId, id.bcdDevice);
    const std::string modalias =
        Format("usb:v%04Xp%04Xd%04X", id.vendorId, id.productId, id.bcdDevice) + "dc00dsc00dp00" +
        Format("ic%02Xisc%02Xip%02X", kInterfaceClass, kInterfaceSubClass, kInterfaceProtocol) + "in00";
    const std::string authorized = id.authorized ? "1" : "0";

    // substr(4) drops the leading "/sys", which umockdev's P: line leaves out.
    std::string r = "P: " + at.sysPath().substr(4) + "\n";
    r += Prop("DEVNAME", at.devNode());
    r += Prop("DEVTYPE", "usb_device");
    r += Prop("DRIVER", "usb");
    r += Prop("PRODUCT", product);
    r += Prop("TYPE", "0/0/0");
    r += Prop("BUSNUM", Format("%03u", at.bus));
    r += Prop("DEVNUM", Format("%03u", at.devnum));
    r += Prop("MAJOR", "189");
    r += Prop("MINOR", Format("%u", minor));
    r += Prop("SUBSYSTEM", "usb");
    r += Prop("ID_VENDOR_ID", Format("%04x", id.vendorId));
    r += Prop("ID_MODEL_ID", Format("%04x", id.productId));
    r += Prop("ID_REVISION", Format("%04x", id.bcdDevice));
    r += Attr("dev", Format("189:%u", minor));
    r += Attr("idVendor", Format("%04x", id.vendorId));
    r += Attr("idProduct", Format("%04x", id.productId));
    r += Attr("bcdDevice", Format("%04x", id.bcdDevice));
    r += Attr("bcdUSB", "0200");
    r += Attr("manufacturer", id.manufacturer);
    r += Attr("product", id.product);
    r += Attr("serial", id.serial);
    r += Attr("busnum", Format("%u", at.bus));
    r += Attr("devnum", Format("%u", at.devnum));
    r += Attr("devpath", Format("%u", at.port));
    r += Attr("speed", Speed(id));
    r += Attr("version", " 2.00");
    r += Attr("authorized", authorized);
    r += Attr("bConfigurationValue", "1");
    r += Attr("bNumConfigurations", "1");
    r += Attr("bNumInterfaces", " 1");
    r += Attr("bDeviceClass", "00");
    r += Attr("bDeviceSubClass", "00");
    r += Attr("bDeviceProtocol", "00");
    r += Attr("bMaxPacketSize0", "64");
    r += Attr("bmAttributes", "c0");
    r += Attr("bMaxPower", "100mA");
    r += Attr("maxchild", "0");
    r += Attr("removable", "removable");
    r += Attr("avoid_reset_port", "0");
    r += Attr("quirks", "0x0");
    r += Attr("urbnum", "0");
    r += Attr("ltm_capable", "no");
    r += Attr("rx_lanes", "1");
    r += Attr("tx_lanes", "1");
    r += "H: descriptors=" + Hex(Descriptors(id)) + "\n";
    // A blank line ends each record, so umockdev reads the interface that follows as a separate
    // device.
    r += "\n";

    r += "P: " + at.interfacePath().substr(4) + "\n";
    r += Prop("DEVTYPE", "usb_interface");
    r += Prop("PRODUCT", product);
    r += Prop("TYPE", "0/0/0");
    r += Prop("INTERFACE", Format("%u/%u/%u", kInterfaceClass, kInterfaceSubClass, kInterfaceProtocol));
    r += Prop("MODALIAS", modalias);
    r += Prop("SUBSYSTEM", "usb");
    r += Attr("authorized", authorized);
    r += Attr("bInterfaceNumber", "00");
    r += Attr("bAlternateSetting", " 0");
    r += Attr("bNumEndpoints", "02");
    r += Attr("bInterfaceClass", Format("%02x", kInterfaceClass));
    r += Attr("bInterfaceSubClass", Format("%02x", kInterfaceSubClass));
    r += Attr("bInterfaceProtocol", Format("%02x", kInterfaceProtocol));
    r += Attr("modalias", modalias);
    r += Attr("supports_autosuspend", "1");
    r += "\n";
    return r;
}

}  // namespace pvsim
