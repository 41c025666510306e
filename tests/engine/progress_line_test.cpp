// The console's progress line: its text, and that nothing is drawn where the
// stream is not a terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "console/progress_line.h"

namespace {

using namespace std::chrono_literals;

struct FormatCase {
    std::uint64_t done, total;
    ProgressLine::Clock::duration elapsed;
    std::string text;
};

// Names the case by its expected text rather than by its bytes, which hold a
// pointer and so would change from build to build.
void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.text;
}

class ProgressFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(ProgressFormat, ShowsPercentBytesRateAndTimeLeft)
{
    const FormatCase& c = GetParam();
    EXPECT_EQ(ProgressLine::Format(c.done, c.total, c.elapsed), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgressFormat,
    testing::Values(
        // No rate until there is something to measure.
        FormatCase{0, 524288, 0ms, "  0%  0 of 524288 bytes  -- KiB/s  --:-- left"},
        FormatCase{1024, 524288, 50ms, "  0%  1024 of 524288 bytes  -- KiB/s  --:-- left"},
        FormatCase{262144, 524288, 2s, " 50%  262144 of 524288 bytes  128.0 KiB/s  0:02 left"},
        FormatCase{102400, 10485760, 1s, "  0%  102400 of 10485760 bytes  100.0 KiB/s  1:41 left"},
        FormatCase{524288, 524288, 4s, "100%  524288 of 524288 bytes  128.0 KiB/s  0:00 left"},
        // A file whose size was unknown.
        FormatCase{0, 0, 0ms, "100%  0 of 0 bytes  -- KiB/s  --:-- left"}));

TEST(ProgressLineOnAFile, DrawsNothing)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ProgressLine line(file, ::fileno(file));
    EXPECT_FALSE(line.drawing());
    line.Update(0, 100);
    line.Update(100, 100);
    line.Clear();
    EXPECT_EQ(std::ftell(file), 0);
    std::fclose(file);
}

}  // namespace
