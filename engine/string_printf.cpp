/*
 * Formats printf-style text into a std::string by measuring with vsnprintf on a copy of the
 * argument list, then writing into a buffer of that size; also compares strings ignoring ASCII
 * case.
 */
#include "engine/string_printf.h"

#include <cstdarg>
#include <cstdio>

std::string StringPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);

    std::string text;
    // A length of 0, or a negative one on an encoding error, gives an empty string.
    if (length > 0) {
        text.resize(static_cast<std::size_t>(length));
        // The buffer of a std::string always has room for the terminating zero.
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    va_end(args);
    return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Only A to Z are folded, so non-ASCII bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}
