// What a user can do about a reader that the system has disabled.
#pragma once

#include <string>

// One line: the reader on port is disabled (not authorized) and how to enable it.
std::string DisabledReaderAdvice(const std::string& port);
