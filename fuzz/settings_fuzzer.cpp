// The settings file is whatever the user left in the working directory: any
// bytes, any line lengths. This target parses the input as the settings file
// and looks up the keys the updater reads plus names taken from the input
// itself, and checks what every caller relies on: values are C strings of at
// most 999 characters, and names match whatever their letter case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/profile_reader.h"

namespace {

struct Key {
    std::string section;
    std::string key;
};

const Key kUpdaterKeys[] = {
    {"InitSettings", "locateUSBTimeout"}, {"InitSettings", "locateUSBTimeoutRest"},
    {"InitSettings", "FormatTimeout"},    {"InitSettings", "CopyTimeout"},
    {"InitSettings", "RemoveDevices"},    {"Files", "bootloader"},
    {"Files", "bootloaderalt"},           {"Files", "application"},
    {"Files", "boot.ini"},                {"Files", "N5OS.xml"},
    {"Files", "N5App.xml"},
};

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void Check(bool holds)
{
    if (!holds)
        std::abort();
}

// Longer than any value can be, so it tells an absent key.
const std::string kAbsent(ProfileReader::kMaxValueLength + 1, 'x');

void Look(const ProfileReader& profile, const Key& k)
{
    const std::string value = profile.ReadString(k.section, k.key, kAbsent);
    const bool absent = value == kAbsent;
    Check(absent || value.size() <= ProfileReader::kMaxValueLength);
    Check(absent || value.find('\0') == std::string::npos);
    // Names match case-insensitively (ASCII): another case finds the same.
    Check(profile.ReadString(Upper(k.section), Upper(k.key), kAbsent) == value);
    const int number = profile.ReadInt(k.section, k.key, 12345);
    Check(!absent || number == 12345);
}

// Up to a few section and key names as the input spells them, so that the
// lookups reach entries the fuzzer made up.
std::vector<Key> NamesIn(std::string_view text)
{
    std::vector<Key> keys;
    std::string section;
    std::size_t start = 0;
    while (start < text.size() && keys.size() < 16) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close != std::string_view::npos)
                section = std::string(line.substr(1, close - 1));
        } else if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
            keys.push_back({section, std::string(line.substr(0, eq))});
        }
    }
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    const ProfileReader profile = ProfileReader::Parse(in);
    for (const Key& k : kUpdaterKeys)
        Look(profile, k);
    for (const Key& k : NamesIn(text))
        Look(profile, k);
    return 0;
}
