#include "rdr/core/result_codes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>

namespace {

struct NumberCase {
    std::uint32_t code;
    std::uint32_t number;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << std::hex << "0x" << c.code; }

class ErrorNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(ErrorNumber, IsTheOffsetFromTheBaseWithinTheLibraryRange)
{
    EXPECT_EQ(RDRErrorNumber(GetParam().code), GetParam().number);
}

INSTANTIATE_TEST_SUITE_P(Codes, ErrorNumber,
                         testing::Values(NumberCase{0x2000001A, 0x1A},         // RDR_ERR_TIMEOUT
                                         NumberCase{0x20008000, 0x8000},       // top of the range
                                         NumberCase{0x20008001, 0},            // just above it
                                         NumberCase{0x20007FCD, 0x7FCD},       // flash group
                                         NumberCase{0x20000000, 0},            // the base itself
                                         NumberCase{0, 0},                     // nothing recorded
                                         NumberCase{2, 0},                     // an errno value
                                         NumberCase{0x1FFFFFFF, 0},            // just below the base
                                         NumberCase{0xFFFFFFFF, 0}));

struct StatusCase {
    std::int32_t status;
    std::uint32_t code;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }

class ReaderStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ReaderStatus, TranslatesToItsResultCode)
{
    EXPECT_EQ(ReaderStatusCode(GetParam().status), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ReaderStatus,
    testing::Values(StatusCase{0, 0},
                    StatusCase{-271, RDR_ERR_READER_TIMEOUT},      // 0xFEF1
                    StatusCase{-270, RDR_ERR_READER_BAD_PARAM},    // 0xFEF2
                    StatusCase{-269, RDR_ERR_READER_NO_SPACE},     // 0xFEF3
                    StatusCase{-268, RDR_ERR_READER_FEF4},         // 0xFEF4
                    StatusCase{-267, RDR_ERR_READER_BUSY},         // 0xFEF5
                    StatusCase{-266, RDR_ERR_READER_UNSUPPORTED},  // 0xFEF6
                    StatusCase{-265, RDR_ERR_READER_SENSOR},       // 0xFEF7
                    StatusCase{-272, RDR_ERR_READER_UNKNOWN},      // 0xFEF0
                    StatusCase{-264, RDR_ERR_READER_UNKNOWN},      // 0xFEF8
                    StatusCase{0xFEF3, RDR_ERR_READER_UNKNOWN},    // low 16 bits only, not sign-extended
                    StatusCase{5, RDR_ERR_READER_UNKNOWN},
                    StatusCase{INT32_MIN, RDR_ERR_READER_UNKNOWN}));

struct FlashCase {
    std::int16_t status;
    std::uint32_t code;
};

void PrintTo(const FlashCase& c, std::ostream* os) { *os << c.status; }

class FlashStatus : public testing::TestWithParam<FlashCase> {};

TEST_P(FlashStatus, TranslatesToItsResultCode)
{
    EXPECT_EQ(FlashStatusCode(GetParam().status), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, FlashStatus,
    testing::Values(FlashCase{0, 0},
                    FlashCase{-127, RDR_ERR_FLASH_BAD_PARAM},
                    FlashCase{-121, RDR_ERR_FLASH_ERASE},
                    FlashCase{-115, RDR_ERR_FLASH_SIM_OPEN},
                    FlashCase{-128, RDR_ERR_FLASH_UNRECOGNIZED},
                    FlashCase{-114, RDR_ERR_FLASH_UNRECOGNIZED},
                    FlashCase{1, RDR_ERR_FLASH_UNRECOGNIZED},
                    FlashCase{INT16_MIN, RDR_ERR_FLASH_UNRECOGNIZED},
                    FlashCase{INT16_MAX, RDR_ERR_FLASH_UNRECOGNIZED}));

TEST(FlashStatus, SixteenBitWordFromAReplyIsReadAsSigned)
{
    const unsigned char reply[2] = {0x81, 0xFF};  // 0xFF81 little-endian
    std::int16_t status;
    std::memcpy(&status, reply, sizeof status);
    EXPECT_EQ(FlashStatusCode(status), RDR_ERR_FLASH_BAD_PARAM);
}

struct NameCase {
    std::uint32_t code;
    const char* name;  // null: no name
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << std::hex << "0x" << c.code; }

class ErrorName : public testing::TestWithParam<NameCase> {};

TEST_P(ErrorName, NamesLibraryCodesOnly)
{
    const char* name = RDRErrorName(GetParam().code);
    if (GetParam().name == nullptr)
        EXPECT_EQ(name, nullptr);
    else
        EXPECT_STREQ(name, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Codes, ErrorName,
                         testing::Values(NameCase{RDR_ERR_TIMEOUT, "RDR_ERR_TIMEOUT"},
                                         NameCase{RDR_ERR_DEVICE_DISABLED, "RDR_ERR_DEVICE_DISABLED"},
                                         NameCase{RDR_ERR_FLASH_SIM_OPEN, "RDR_ERR_FLASH_SIM_OPEN"},
                                         NameCase{0x20000005, nullptr},  // unused number
                                         NameCase{0, nullptr},
                                         NameCase{2, nullptr}));

}  // namespace
