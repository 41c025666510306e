// Text from a reader (a flash file name, an identity string) as it can be
// shown on a terminal or in a file: bytes outside printable ASCII, and the
// backslash, as \xHH.
#pragma once

#include <string>
#include <string_view>

std::string Printable(std::string_view raw);
