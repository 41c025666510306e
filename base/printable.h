// Text from outside (a reader's identity strings, a flash file name, an
// archive's entry names) as it can be shown on a terminal, in a dialog or in
// a file: printable ASCII and well-formed UTF-8 as they are; every other byte
// as \xHH. Control characters (C0, DEL, C1), the Unicode characters that
// change how text around them is laid out (zero-width, line and paragraph
// separators, bidirectional overrides and isolates) and the backslash itself
// are escaped byte by byte, so an escape sequence never reaches a terminal
// and what is shown can be told apart from what was escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace printable_detail {

// The length of the well-formed UTF-8 sequence of a non-ASCII character at
// the start of s, and its code point; 0 when it is not well formed (a stray
// continuation byte, a cut or overlong sequence, a surrogate, beyond
// U+10FFFF).
inline std::size_t Utf8Sequence(std::string_view s, char32_t& codePoint)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    codePoint = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    return length;
}

// Characters that are not shown as themselves: C1 controls, and those that
// change the layout or direction of the text around them.
inline bool IsHidden(char32_t c)
{
    return (c >= 0x80 && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace printable_detail

inline std::string Printable(std::string_view raw)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    const auto escape = [&](unsigned char byte) {
        out += "\\x";
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
    };
    for (std::size_t i = 0; i < raw.size();) {
        const auto byte = static_cast<unsigned char>(raw[i]);
        if (byte < 0x80) {
            if (byte >= 0x20 && byte < 0x7F && byte != '\\')
                out += raw[i];
            else
                escape(byte);
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = printable_detail::Utf8Sequence(raw.substr(i), codePoint);
        if (length == 0) {
            escape(byte);
            ++i;
        } else if (printable_detail::IsHidden(codePoint)) {
            for (std::size_t k = 0; k < length; ++k)
                escape(static_cast<unsigned char>(raw[i + k]));
            i += length;
        } else {
            out.append(raw.substr(i, length));
            i += length;
        }
    }
    return out;
}
