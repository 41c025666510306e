/*
 * Checks how ProfileReader parses INI-style profile text and answers string and integer lookups,
 * both from in-memory streams through Parse and from files through Load. Each table row pairs a
 * profile text with a section, a key and the expected answer, so each parsing rule is pinned by
 * one row. The file tests cover a missing path, a directory, random binary data, and a large file
 * of repeated keys. In each of these, lookups fall back to their defaults or keep the first entry.
 */
#include "engine/profile_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "test_support.h"

namespace {

// A string literal with the NUL bytes inside it.
template <std::size_t N>
std::string Bytes(const char (&text)[N])
{
    // N - 1 drops the literal's closing NUL, and passing the length keeps any NUL inside the text,
    // where the const char* constructor would stop at the first one.
    return std::string(text, N - 1);
}

ProfileReader ParseText(const std::string& text)
{
    std::istringstream in(text);
    return ProfileReader::Parse(in);
}

struct StringCase {
    const char* what;
    std::string file;
    const char* section;
    const char* key;
    std::string expected;  // "<default>" when the lookup gives the default
};

// Lets gtest name a failing case by its what text instead of dumping the struct's bytes.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.what; }

class ProfileString : public testing::TestWithParam<StringCase> {};

TEST_P(ProfileString, ReadsAsTheWindowsProfileReaderDoes)
{
    const StringCase& c = GetParam();
    // The sentinel default keeps a missing key apart from a present empty value, as the empty
    // value row shows.
    EXPECT_EQ(ParseText(c.file).ReadString(c.section, c.key, "<default>"), c.expected);
}

// Longer than the 999-character limit, so the rows below show the value being cut.
const std::string k1200(1200, 'x');

// In the two repeated-section rows, a later header of a section name already seen leaves its keys
// unreachable, while the first section's keys stay readable. In the quoted long value the quotes
// go first, so the cut keeps 999 x's; cutting first would keep a quote and 998 x's, and that quote
// would then stay unmatched.
INSTANTIATE_TEST_SUITE_P(
    Semantics, ProfileString,
    testing::Values(
        StringCase{"plain", "[Files]\nbootloader=a.bin", "Files", "bootloader", "a.bin"},
        StringCase{"names ignore case", "[FILES]\nBootLoader=a", "files", "BOOTLOADER", "a"},
        StringCase{"blanks trimmed", "  [ Files ]  \n \t bootloader   =   a b \t\n", "Files", "bootloader", "a b"},
        StringCase{"double quotes removed", "[Files]\nbootloader = \"  a  \"", "Files", "bootloader", "  a  "},
        StringCase{"single quotes removed", "[Files]\nbootloader='a'", "Files", "bootloader", "a"},
        StringCase{"only one pair removed", "[Files]\nbootloader=\"\"a\"\"", "Files", "bootloader", "\"a\""},
        StringCase{"unmatched quotes kept", "[Files]\nbootloader=\"a'", "Files", "bootloader", "\"a'"},
        StringCase{"lone quote kept", "[Files]\nbootloader=\"", "Files", "bootloader", "\""},
        StringCase{"comment line", "[Files]\n;bootloader=x\n  ; bootloader=y\nbootloader=z", "Files", "bootloader", "z"},
        StringCase{"no inline comment", "[Files]\nbootloader=a ; b", "Files", "bootloader", "a ; b"},
        StringCase{"'=' in value", "[Files]\nbootloader=a=b", "Files", "bootloader", "a=b"},
        StringCase{"empty value is present", "[Files]\nbootloader=", "Files", "bootloader", ""},
        StringCase{"first key wins", "[Files]\nbootloader=a\nBOOTLOADER=b", "Files", "bootloader", "a"},
        StringCase{"repeated section unseen", "[Files]\nother=1\n[X]\n[files]\nbootloader=b", "Files", "bootloader", "<default>"},
        StringCase{"first section still read", "[Files]\nbootloader=a\n[Files]\nbootloader=b", "Files", "bootloader", "a"},
        StringCase{"key of another section", "[InitSettings]\nbootloader=a\n[Files]", "Files", "bootloader", "<default>"},
        StringCase{"key before any section", "bootloader=a\n[Files]", "Files", "bootloader", "<default>"},
        StringCase{"CRLF", "[Files]\r\nbootloader=a\r\nother=b\r\n", "Files", "bootloader", "a"},
        StringCase{"UTF-8 BOM", "\xEF\xBB\xBF[Files]\nbootloader=a", "Files", "bootloader", "a"},
        StringCase{"BOM only at the start", "[Files]\n\xEF\xBB\xBF" "bootloader=a", "Files", "bootloader", "<default>"},
        StringCase{"unclosed header is no section", "[InitSettings]\n[Files\nbootloader=a", "Files", "bootloader", "<default>"},
        StringCase{"unclosed header keeps the section", "[InitSettings]\n[Files\nbootloader=a", "InitSettings", "bootloader", "a"},
        StringCase{"text after ']'", "[Files] trailing\nbootloader=a", "Files", "bootloader", "a"},
        StringCase{"line without '=' is no entry", "[Files]\nbootloader\nbootloader=a", "Files", "bootloader", "a"},
        StringCase{"NUL ends the value", Bytes("[Files]\nbootloader=a\0b"), "Files", "bootloader", "a"},
        StringCase{"NUL in a key name", Bytes("[Files]\nboot\0loader=a\nbootloader=b"), "Files", "bootloader", "b"},
        StringCase{"value cut to 999", "[Files]\nbootloader=" + k1200, "Files", "bootloader", std::string(999, 'x')},
        StringCase{"quotes removed before the cut", "[Files]\nbootloader=\"" + k1200 + "\"", "Files", "bootloader", std::string(999, 'x')},
        StringCase{"long line before an entry", "[Files]\n;" + std::string(1 << 20, 'c') + "\nbootloader=a", "Files", "bootloader", "a"}));

struct IntCase {
    const char* value;  // null: key absent
    int expected;
};

// Shows the value in quotes, or absent for a null value, so the empty and missing cases read apart
// in the test output.
void PrintTo(const IntCase& c, std::ostream* os) { *os << (c.value ? "'" + std::string(c.value) + "'" : "absent"); }

class ProfileInt : public testing::TestWithParam<IntCase> {};

TEST_P(ProfileInt, ReadsSignAndLeadingDigits)
{
    std::string file = "[InitSettings]\n";
    if (GetParam().value != nullptr)
        file += std::string("n=") + GetParam().value + "\n";
    // 77 differs from every result expected of a present value, so the first row proves the
    // default came from the key being absent.
    EXPECT_EQ(ParseText(file).ReadInt("InitSettings", "n", 77), GetParam().expected);
}

// Only a sign and the leading decimal digits count, after trimming and quote removal, so no digit
// gives 0 and 0x10 stops at the x. Overflow wraps: 4294967295 is 2^32 - 1 and reads back as -1,
// and 99999999999 minus 23 times 2^32 leaves 1215752191.
INSTANTIATE_TEST_SUITE_P(Values, ProfileInt,
                         testing::Values(IntCase{nullptr, 77},    // absent: default
                                         IntCase{"123", 123},
                                         IntCase{" -45 ", -45},
                                         IntCase{"+7", 7},
                                         IntCase{"12abc", 12},
                                         IntCase{"abc", 0},       // present without digits
                                         IntCase{"", 0},
                                         IntCase{"- 5", 0},
                                         IntCase{"0x10", 0},
                                         IntCase{"\"300\"", 300},  // quotes removed first
                                         IntCase{"4294967295", -1},
                                         IntCase{"99999999999", 1215752191}));  // wraps modulo 2^32

// Load on a path that does not exist still yields a reader. Every lookup on it returns its
// default, and ReadString without a default returns an empty string.
TEST(ProfileFile, MissingFileGivesDefaults)
{
    TempDir dir;
    const ProfileReader profile = ProfileReader::Load(dir / "absent.ini");
    EXPECT_EQ(profile.ReadInt("InitSettings", "locateUSBTimeout", 30000), 30000);
    EXPECT_EQ(profile.ReadString("Files", "bootloader"), "");
}

TEST(ProfileFile, DirectoryInsteadOfFileGivesDefaults)
{
    TempDir dir;
    EXPECT_EQ(ProfileReader::Load(dir.path()).ReadInt("InitSettings", "n", 5), 5);
}

TEST(ProfileFile, BinaryFileGivesDefaultsWithoutCrashing)
{
    TempDir dir;
    // A fixed seed gives the same megabyte of noise on each run, so a failure repeats.
    std::mt19937 random(1234);
    std::string noise(1 << 20, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    WriteFile(dir / "binary.ini", noise);
    const ProfileReader profile = ProfileReader::Load(dir / "binary.ini");
    EXPECT_EQ(profile.ReadInt("InitSettings", "locateUSBTimeout", 30000), 30000);
    EXPECT_EQ(profile.ReadString("Files", "bootloader", "none"), "none");
}

TEST(ProfileFile, HugeFileWithManyDuplicateKeysKeepsTheFirst)
{
    TempDir dir;
    std::string file = "[Files]\n";
    // 200000 entries of one key go into [Files], and only copy0, the first, is kept. The section
    // after them is still parsed.
    for (int i = 0; i < 200000; ++i)
        file += "application=copy" + std::to_string(i) + "\n";
    file += "[InitSettings]\nCopyTimeout=12\n";
    WriteFile(dir / "huge.ini", file);
    const ProfileReader profile = ProfileReader::Load(dir / "huge.ini");
    EXPECT_EQ(profile.ReadString("Files", "application"), "copy0");
    EXPECT_EQ(profile.ReadInt("InitSettings", "CopyTimeout", 0), 12);
}

}  // namespace
