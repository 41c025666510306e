// Reader for the settings file, an INI file read the way the Windows profile
// functions (GetPrivateProfileInt/String) read it:
//
// - section and key names match case-insensitively (ASCII);
// - white space around section names, key names and values is trimmed;
// - one pair of surrounding quotes ('...' or "...") is removed from a value;
// - a line whose first non-blank character is ';' is a comment; there are no
//   inline comments, so ';' inside a value is part of it;
// - the first occurrence wins: of a key within its section, and of a section
//   (the entries of a repeated section header are not seen);
// - lines may be of any length and end in LF or CRLF; a UTF-8 BOM is ignored;
// - a line starting with '[' but without ']' and a line without '=' are
//   neither headers nor entries and are skipped;
// - a value ends at its first NUL byte and is cut to 999 characters, what a
//   1000-byte profile buffer would hold.
#pragma once

#include <filesystem>
#include <istream>
#include <map>
#include <string>
#include <string_view>

class ProfileReader {
public:
    // Most characters of a value that reach the caller.
    static constexpr std::size_t kMaxValueLength = 999;

    // Reads the file at path. A missing or unreadable file gives an empty
    // profile, so every lookup returns its default.
    static ProfileReader Load(const std::filesystem::path& path);
    static ProfileReader Parse(std::istream& in);

    // The value of section/key, or defaultValue when the key is absent.
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view defaultValue = {}) const;

    // The value read as a decimal integer: optional blanks, an optional sign
    // and the leading digits (wrapping modulo 2^32 as the Windows reader
    // does); a present value without leading digits gives 0, an absent key
    // gives defaultValue.
    int ReadInt(std::string_view section, std::string_view key, int defaultValue) const;

private:
    using Section = std::map<std::string, std::string, std::less<>>;
    const std::string* Find(std::string_view section, std::string_view key) const;

    std::map<std::string, Section, std::less<>> sections_;  // lower-case names
};
