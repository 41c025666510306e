/*
 * Reads the service's INI configuration from its [station] section through ProfileReader into a
 * StationConfig. Keys are checked in a fixed order, and the first bad one returns nothing, with
 * "path: key: reason" in error. Paths in values are resolved against the configuration file's own
 * directory. The yes/no keys take a small set of words, compared case-insensitively.
 */
#include "station_config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/profile_reader.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSection = "station";

// A path as the file means it: relative ones from the file's directory.
std::string Resolved(const fs::path& file, const std::string& value)
{
    // An empty value stays empty, so a key that is not set stays unset. For example, labels =
    // slots.txt in /etc/pvreader/station.conf becomes /etc/pvreader/slots.txt.
    if (value.empty() || fs::path(value).is_absolute())
        return value;
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    // If fs::absolute fails, the file path as given is used. lexically_normal folds "." and ".."
    // parts without touching the disk.
    return ((ec ? file : absolute).parent_path() / value).lexically_normal().string();
}

std::optional<bool> Flag(const std::string& value)
{
    std::string v = value;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Empty counts as no, so a missing flag is false; any word outside both lists yields nullopt,
    // which the caller reports.
    if (v.empty() || v == "no" || v == "false" || v == "0" || v == "off")
        return false;
    if (v == "yes" || v == "true" || v == "1" || v == "on")
        return true;
    return std::nullopt;
}

}  // namespace

std::optional<StationConfig> ReadStationConfig(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const ProfileReader profile = ProfileReader::Parse(in);
    auto fail = [&](const char* key, const std::string& why) {
        error = path + ": " + key + ": " + why;
        return std::nullopt;
    };
    auto text = [&](const char* key, std::string_view fallback = {}) {
        return profile.ReadString(kSection, key, fallback);
    };

    StationConfig config;
    config.bundle = Resolved(path, text("bundle"));
    if (config.bundle.empty())
        return fail("bundle", "no bundle named; the service updates readers only from a signed bundle");
    // The field's built-in default is the fallback for this key.
    config.trustedKeys = Resolved(path, text("trusted-keys", config.trustedKeys));
    if (config.trustedKeys.empty())
        return fail("trusted-keys", "empty; name the directory of the trusted public keys");
    config.name = text("name");
    if (config.name.find_first_of("\r\n") != std::string::npos)
        return fail("name", "not a one-line name");
    config.labelsPath = Resolved(path, text("labels"));
    if (!config.labelsPath.empty()) {
        std::string why;
        const auto labels = ReadLabels(config.labelsPath, why);
        if (!labels)
            return fail("labels", why);
        config.labels = *labels;
    }
    const std::string jobs = text("jobs", "0");
    // At most four digits and nothing else, so stoul cannot overflow and jobs stays within 0 to
    // 9999; values such as "-1", "12a" and "" fail.
    if (jobs.empty() || jobs.size() > 4 || !std::all_of(jobs.begin(), jobs.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return fail("jobs", "not a number from 0 (no limit) to 9999: " + jobs);
    config.jobs = static_cast<unsigned>(std::stoul(jobs));
    config.report = Resolved(path, text("report"));
    // Checked in the order verify, force, allow-older; the first bad value ends the read.
    for (const auto& [key, into] : {std::pair{"verify", &config.verify}, std::pair{"force", &config.force},
                                    std::pair{"allow-older", &config.allowOlder}}) {
        const std::string value = text(key);
        const auto flag = Flag(value);
        if (!flag)
            return fail(key, "not yes or no: " + value);
        *into = *flag;
    }
    return config;
}
