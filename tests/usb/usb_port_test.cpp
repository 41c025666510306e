// USB ports: which texts name one, the order people read them in, the form
// that goes into file names, and the listing of one port's readers, which
// refuses a text that names no port before it looks at the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rdr/core/handle.h"
#include "rdr/core/result_codes.h"
#include "rdr/usb/discovery.h"
#include "rdr/usb/usb_port.h"

namespace {

UsbPort Port(const char* text) { return UsbPort::Parse(text).value(); }

struct ParseCase {
    std::string text;
    bool valid;
};

TEST(UsbPort, TakesSysfsPortPathsAndRefusesEverythingElse)
{
    const ParseCase cases[] = {
        {"1-1", true},
        {"3-1.2.4", true},
        {"12-10.255", true},
        {"1-1.2.3.4.5.6", true},    // five hubs below the root hub's port
        {"1-1.2.3.4.5.6.7", false},  // deeper than USB goes
        {"999-999.999.999.999.999.999", true},
        {"", false},
        {"1", false},  // a bus alone
        {"1-", false},
        {"-1", false},
        {"1-1.", false},
        {"1-1..2", false},
        {"1.1-1", false},
        {"1-1-1", false},
        {"1-01", false},  // sysfs writes no leading zeros
        {"01-1", false},
        {"1-1000", false},
        {"usb1", false},  // a root hub
        {"1-1:1.0", false},  // an interface
        {"..", false},
        {".", false},
        {"/", false},
        {"../1-1", false},
        {"1-1/../2", false},
        {"1-1\n", false},
        {" 1-1", false},
        {std::string("1-1\0", 4), false},
        {"1-99999999999999999999999", false},
        {"1-" + std::string(4096, '1'), false},
        {std::string(1 << 20, '1'), false},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 32));
        const std::optional<UsbPort> port = UsbPort::Parse(c.text);
        ASSERT_EQ(port.has_value(), c.valid);
        if (port) {
            EXPECT_EQ(port->str(), c.text);
        }
    }
}

TEST(UsbPort, OrdersBusFirstThenHubByHubAsNumbers)
{
    std::vector<UsbPort> ports;
    for (const char* text : {"2-1", "1-10", "1-2.3", "1-9.1", "1-2", "10-1", "1-2.10", "1-2.2"})
        ports.push_back(Port(text));
    std::sort(ports.begin(), ports.end());
    std::vector<std::string> sorted;
    for (const UsbPort& port : ports)
        sorted.push_back(port.str());
    EXPECT_EQ(sorted, (std::vector<std::string>{"1-2", "1-2.2", "1-2.3", "1-2.10", "1-9.1", "1-10", "2-1", "10-1"}));

    EXPECT_EQ(Port("1-2.4"), Port("1-2.4"));
    EXPECT_NE(Port("1-2.4"), Port("1-2"));
    EXPECT_NE(Port("1-2"), Port("2-2")) << "the same hub port on another bus";
    EXPECT_LT(Port("1-2"), Port("1-2.1")) << "a hub's port before the ports below it";
}

TEST(UsbPort, FileSafeFormKeepsToDigitsDashAndDots)
{
    for (const char* text : {"1-1", "3-1.2.4", "12-10.255"}) {
        const std::string safe = Port(text).fileSafe();
        EXPECT_EQ(safe, text);
        EXPECT_EQ(safe.find_first_not_of("0123456789-."), std::string::npos) << safe;
        EXPECT_NE(safe, ".");
        EXPECT_NE(safe, "..");
    }
}

TEST(UsbPort, ListingOfAPortThatIsNoPortPathIsRefused)
{
    for (const char* text : {"", "..", "/", "usb1", "1-1/../1-2"}) {
        SCOPED_TRACE(text);
        std::uint32_t count = 7;
        char** list = reinterpret_cast<char**>(&count);
        RDRSetError(0, nullptr);
        EXPECT_EQ(USBDeviceListOnPort(text, &count, &list), 0);
        EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(list, nullptr);
    }
}

}  // namespace
