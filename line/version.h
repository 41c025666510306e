// Version strings as readers report them and bundles name them: a part
// number of seven characters, then two two-digit numbers ("FW31484-01-03").
// One parser, for everything that compares versions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct Version {
    std::string part;  // upper case
    int major = 0;
    int minor = 0;
};

// The version in text, which must be exactly PPPPPPP-MM-NN; nothing else
// (spaces, more characters, one-digit numbers) is read as a version.
std::optional<Version> ParseVersion(std::string_view text);

// -1 when a is older than b, 0 the same, 1 newer. Empty when they cannot be
// compared: another part number (compared without case) or not a version.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// Whether two version strings name the same version, compared without case.
bool SameVersionText(std::string_view a, std::string_view b);
