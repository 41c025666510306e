// Text from outside as it is shown: what a terminal would act on, and bytes
// that are not UTF-8, become \xHH; readable text stays as it is.
#include "base/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PrintableCase {
    const char* what;
    std::string raw;
    std::string shown;
};

TEST(Printable, EscapesControlsAndBrokenUtf8AndKeepsText)
{
    const PrintableCase cases[] = {
        {"plain ASCII", "FW31484-01-03 SN 7", "FW31484-01-03 SN 7"},
        {"clear screen", "\x1b[2J", "\\x1B[2J"},
        {"window title", "\x1b]0;owned\a", "\\x1B]0;owned\\x07"},
        {"tab, newline, DEL", "a\tb\nc\x7f", "a\\x09b\\x0Ac\\x7F"},
        {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"the backslash itself", "a\\x1B", "a\\x5Cx1B"},
        {"two-byte letters", "J\xc3\xbcrgen", "J\xc3\xbcrgen"},
        {"three-byte sign", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
        {"four-byte character", "\xf0\x9f\x94\xa7", "\xf0\x9f\x94\xa7"},
        {"C1 control (CSI)", "\xc2\x9b" "2J", "\\xC2\\x9B2J"},
        {"right-to-left override", "abc\xe2\x80\xae" "txt.exe", "abc\\xE2\\x80\\xAEtxt.exe"},
        {"zero-width space", "a\xe2\x80\x8b" "b", "a\\xE2\\x80\\x8Bb"},
        {"byte order mark", "\xef\xbb\xbf" "a", "\\xEF\\xBB\\xBFa"},
        {"a byte that is never UTF-8", "a\xff" "b", "a\\xFFb"},
        {"stray continuation byte", "\x80" "a", "\\x80a"},
        {"overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
        {"overlong three bytes", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
        {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"cut at the end", "ok\xe2\x82", "ok\\xE2\\x82"},
        {"cut before ASCII", "\xe2\x82" "a", "\\xE2\\x82a"},
        {"lead byte then escape", "\xc3\x1b[2J", "\\xC3\\x1B[2J"},
    };
    for (const PrintableCase& c : cases)
        EXPECT_EQ(Printable(c.raw), c.shown) << c.what;
}

// Whatever comes in, what goes out is printable ASCII or well-formed UTF-8
// without a control character, and nothing is lost: every byte is either
// kept or escaped.
TEST(Printable, NoByteSequenceGetsThroughRaw)
{
    for (unsigned first = 0; first < 256; ++first) {
        for (unsigned second = 0; second < 256; second += 7) {
            const std::string raw{static_cast<char>(first), static_cast<char>(second), '\xbf'};
            const std::string shown = Printable(raw);
            for (std::size_t i = 0; i < shown.size(); ++i) {
                const auto byte = static_cast<unsigned char>(shown[i]);
                ASSERT_TRUE(byte >= 0x20 && byte != 0x7f) << first << " " << second;
                if (byte == 0xc2 && i + 1 < shown.size()) {
                    ASSERT_GE(static_cast<unsigned char>(shown[i + 1]), 0xa0u) << first << " " << second;
                }
            }
        }
    }
}

}  // namespace
