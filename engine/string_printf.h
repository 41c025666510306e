// Small text helpers for status and log lines: printf-style formatting into a
// std::string, and the ASCII case-insensitive compare that identity strings
// and part numbers are matched with.
#pragma once

#include <string>
#include <string_view>

// Formats like snprintf, without a length limit.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when a and b are equal but for the case of ASCII letters. Reader
// identity strings are ASCII; other bytes compare as they are.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
