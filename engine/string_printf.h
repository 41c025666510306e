// printf-style formatting into a std::string, for status and log lines.
#pragma once

#include <string>

// Formats like snprintf, without a length limit.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
