/*
 * Smoke test that plugs one simulated reader, opens it over USB by bus and device number, and
 * checks that the firmware query returns a padded 64-byte reply.
 */
#include "sim/simulator.h"
#include "usb_host.h"

#include <gtest/gtest.h>
#include <libudev.h>

namespace pvsim {
namespace {

TEST(Smoke, ExchangeFirmwareName)
{
    Simulator sim;
    Reader& r = sim.plug();
    test::UsbHost host;
    ASSERT_EQ(host.open(r.busNumber(), r.deviceNumber()), 0);
    auto reply = host.exchange(kCmdGetInfo, {6, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(reply.size(), 64u);
    // The first byte is the low byte of the reply's data size, 40 here, before padding to 64.
    EXPECT_EQ(reply[0], 40);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.data()) + 12), "FW31484-01-02");
}

}  // namespace
}  // namespace pvsim
