/*
 * Parses fixed-layout version strings into a part and two numbers, and compares them.
 * CompareVersions parses both sides and orders by major, then minor, only when the upper-cased
 * parts match. SameVersionText compares the raw text case-insensitively, without parsing.
 */
#include "line/version.h"

#include <algorithm>
#include <cctype>

namespace {

bool TwoDigits(std::string_view s)
{
    return s.size() == 2 && std::isdigit(static_cast<unsigned char>(s[0])) &&
           std::isdigit(static_cast<unsigned char>(s[1]));
}

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

}  // namespace

std::optional<Version> ParseVersion(std::string_view text)
{
    if (text.size() != 13 || text[7] != '-' || text[10] != '-' || !TwoDigits(text.substr(8, 2)) ||
        !TwoDigits(text.substr(11, 2)))
        return std::nullopt;
    Version v;
    // The seven part characters are not checked, only upper-cased: "fw31484-01-03" gives part
    // "FW31484", major 1, minor 3.
    for (const char c : text.substr(0, 7))
        v.part += Upper(c);
    v.major = (text[8] - '0') * 10 + (text[9] - '0');
    v.minor = (text[11] - '0') * 10 + (text[12] - '0');
    return v;
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b)
{
    const auto va = ParseVersion(a);
    const auto vb = ParseVersion(b);
    if (!va || !vb || va->part != vb->part)
        return std::nullopt;
    if (va->major != vb->major)
        return va->major < vb->major ? -1 : 1;
    if (va->minor != vb->minor)
        return va->minor < vb->minor ? -1 : 1;
    return 0;
}

bool SameVersionText(std::string_view a, std::string_view b)
{
    // Non-version strings also compare equal here when they match ignoring case.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Upper(x) == Upper(y); });
}
