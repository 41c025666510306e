/*
 * Renders raw bytes as printable ASCII. Bytes 0x20 to 0x7E pass through unchanged; every other
 * byte, and the backslash itself, becomes \xHH, so no escape can be mistaken for reader text.
 */
#include "records/printable.h"

#include <cstdio>

std::string Printable(std::string_view raw)
{
    std::string out;
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    return out;
}

