/*
 * Checks BootStringFromHeader, which builds a part-and-version string from fixed positions of a
 * header area, and HardwareIdMatches, which tests a hardware ID against a product ID. The header
 * rows cut kHeader ever shorter, so each field yields only the characters present before the zero
 * fill.
 */
#include <gtest/gtest.h>

#include "engine/reader_session.h"

namespace {

struct BootCase {
    const char* what;
    std::string header;  // the header text; the area is zero-filled past it
    std::string boot;
};

void PrintTo(const BootCase& c, std::ostream* os) { *os << c.what; }

// "Boot Loader Part FW31479 Rev ..." laid out so that 17-23 is the part
// number and 51-52, 54-55 the version numbers.
const std::string kHeader = std::string(17, 'h') + "FW31479" + std::string(27, '.') + "01.03" + " trailing";

class BootString : public testing::TestWithParam<BootCase> {};

TEST_P(BootString, TakesThePartNumberAndTheTwoVersionNumbers)
{
    std::string area = GetParam().header;
    // Pads the header to 1024 bytes with NULs. With the part number at 17-23 and the versions at
    // 51-52 and 54-55, a cut at 53 keeps 01 and loses the second version.
    area.resize(1024, '\0');
    EXPECT_EQ(BootStringFromHeader(area), GetParam().boot);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, BootString,
    testing::Values(BootCase{"full header", kHeader, "FW31479-01-03"},
                    BootCase{"exactly 56 characters", kHeader.substr(0, 56), "FW31479-01-03"},
                    BootCase{"55 characters", kHeader.substr(0, 55), "FW31479-01-0"},
                    BootCase{"53 characters", kHeader.substr(0, 53), "FW31479-01-"},
                    BootCase{"30 characters", kHeader.substr(0, 30), "FW31479-"},
                    BootCase{"20 characters", kHeader.substr(0, 20), "FW3"},
                    BootCase{"shorter than 17", kHeader.substr(0, 10), ""},
                    BootCase{"empty", "", ""}));

// Unpadded, the 30-character area gives the same result as the padded row, so bytes past the end
// of the area count as zeros.
TEST(BootString, AreaShorterThanTheFieldsReadsAsZeros)
{
    EXPECT_EQ(BootStringFromHeader(kHeader.substr(0, 30)), "FW31479-");
}

struct IdCase {
    const char* hardwareId;
    std::int32_t productId;
    bool matches;
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.hardwareId << " for " << c.productId; }

class HardwareId : public testing::TestWithParam<IdCase> {};

TEST_P(HardwareId, MatchesVendorAndProductIgnoringCase)
{
    EXPECT_EQ(HardwareIdMatches(GetParam().hardwareId, GetParam().productId), GetParam().matches);
}

// Vendor and product must each match in their own place, whatever the letter case. Swapped VID and
// PID values fail, as do a wrong vendor, a wrong product and an empty ID.
INSTANTIATE_TEST_SUITE_P(Ids, HardwareId,
                         testing::Values(IdCase{"USB\\VID_0B7E&PID_0047&REV_0100", 0x0047, true},
                                         IdCase{"usb\\vid_0b7e&pid_0047&rev_0100", 0x0047, true},
                                         IdCase{"USB\\VID_0B7E&PID_0040&REV_0100", 0x0040, true},
                                         IdCase{"USB\\VID_0B7E&PID_0064&REV_0100", 0x0064, true},
                                         IdCase{"USB\\VID_0B7E&PID_0046&REV_0100", 0x0047, false},
                                         IdCase{"USB\\VID_0B7F&PID_0047&REV_0100", 0x0047, false},
                                         IdCase{"USB\\VID_0047&PID_0B7E&REV_0100", 0x0047, false},
                                         IdCase{"", 0x0047, false}));

}  // namespace
