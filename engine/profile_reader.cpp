/*
 * Reads an INI-style profile into sections of key/value strings. Section names and keys are
 * matched in lower-case ASCII. The first occurrence of a key is kept, and a repeated section
 * header's entries are dropped. ReadString and ReadInt look values up through Find and fall back
 * to the caller's default only when the key is absent.
 */
#include "engine/profile_reader.h"

#include <cstdint>
#include <fstream>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string LowerAscii(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// What the caller of the profile functions receives for a raw value.
std::string CookValue(std::string_view value)
{
    // Matching outer quotes are removed once: "'a b'" gives "a b", but "'a b\"" keeps both marks.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value.remove_prefix(1);
        value.remove_suffix(1);
    }
    // The profile functions hand out C strings.
    value = value.substr(0, value.find('\0'));
    // Values longer than kMaxValueLength are cut to that length.
    return std::string(value.substr(0, ProfileReader::kMaxValueLength));
}

}  // namespace

ProfileReader ProfileReader::Load(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty profile, so every read returns its default.
    if (!in)
        return ProfileReader{};
    return Parse(in);
}

ProfileReader ProfileReader::Parse(std::istream& in)
{
    ProfileReader profile;
    // Entries go to the section being read; null while the lines belong to
    // a repeated section, whose entries the Windows reader never sees.
    Section* current = &profile.sections_[""];
    std::string line;
    bool firstLine = true;
    while (std::getline(in, line)) {
        std::string_view text = line;
        // Only the first line may carry this prefix; on later lines it stays part of the text.
        if (firstLine && text.starts_with("\xEF\xBB\xBF"))
            text.remove_prefix(3);
        firstLine = false;

        text = Trim(text);
        // Blank lines and lines whose first non-blank character is ';' are skipped.
        if (text.empty() || text.front() == ';')
            continue;
        if (text.front() == '[') {
            const auto close = text.find(']');
            // A header without ']' is ignored, and the entries that follow stay in the previous
            // section. Any text after ']' is ignored.
            if (close == std::string_view::npos)
                continue;
            const auto [it, inserted] =
                profile.sections_.try_emplace(LowerAscii(Trim(text.substr(1, close - 1))));
            // A repeated header directs its entries to nowhere, so the first section of that name
            // keeps its values unchanged.
            current = inserted ? &it->second : nullptr;
            continue;
        }
        const auto equals = text.find('=');
        // Lines without '=' are skipped, as are all lines while a repeated section is being read.
        // Lines before any header go to the section named "".
        if (equals == std::string_view::npos || current == nullptr)
            continue;
        const std::string_view name = Trim(text.substr(0, equals));
        if (name.empty())
            continue;
        // try_emplace keeps the first value when a key appears twice in a section.
        current->try_emplace(LowerAscii(name), CookValue(Trim(text.substr(equals + 1))));
    }
    return profile;
}

const std::string* ProfileReader::Find(std::string_view section, std::string_view key) const
{
    // Both names are lower-cased here, so lookups ignore case the same way Parse does when it
    // stores them.
    const auto s = sections_.find(LowerAscii(section));
    if (s == sections_.end())
        return nullptr;
    const auto k = s->second.find(LowerAscii(key));
    return k == s->second.end() ? nullptr : &k->second;
}

std::string ProfileReader::ReadString(std::string_view section, std::string_view key,
                                      std::string_view defaultValue) const
{
    const std::string* value = Find(section, key);
    return value ? *value : std::string(defaultValue);
}

int ProfileReader::ReadInt(std::string_view section, std::string_view key, int defaultValue) const
{
    const std::string* value = Find(section, key);
    if (value == nullptr)
        return defaultValue;
    // A quoted value can still have inner blanks, such as "' 7 '", so the value is trimmed again.
    std::string_view text = Trim(*value);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::uint32_t number = 0;  // unsigned: overflow wraps instead of being undefined
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // The negation wraps in unsigned arithmetic, so "-5" becomes 4294967291, and the cast back
    // gives -5.
    if (negative)
        number = 0u - number;
    return static_cast<int>(number);
}
