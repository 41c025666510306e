// The settings of an update, read once from the settings file into a value,
// and the rules that recognise the reader series from the configured files.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// The USB product id that every series shows besides its own ids.
// The settings file: its name, and its path in the working directory.
#define PV_SETTINGS_FILE_NAME "PVSeriesFirmwareUpdater.ini"
inline constexpr const char* kSettingsFileName = PV_SETTINGS_FILE_NAME;
inline constexpr const char* kSettingsPath = "./" PV_SETTINGS_FILE_NAME;

inline constexpr std::int32_t kSharedProductId = 0x0040;

// A series is recognised from the part numbers in the configured file names.
struct SeriesRule {
    std::int32_t series;
    std::array<const char*, 2> bootloaderParts;  // unused entries are null
    const char* applicationPart;
    std::int32_t productId1;
    std::int32_t productId2;  // 0: the rule leaves entry 2 alone
    const char* scanButtonCaption;
};

// Applied in this order; a later rule that holds overwrites series, entry 1
// and the caption of an earlier one.
inline constexpr SeriesRule kSeriesRules[] = {
    {1, {"FW31463", "FW31513"}, "FW31441", 0x0064, 0, "Scan for PV210 series"},
    {2, {"FW31479", nullptr}, "FW31484", 0x0047, 0x0046, "Scan for LX2/HN series"},
    {3, {"FW31417", nullptr}, "FW31436", 0x0048, 0, "Scan for WB series"},
    {4, {"FW31492", nullptr}, "FW31505", 0x0047, 0, "Scan for PV880 series"},
};

struct UpdateSettings {
    // [InitSettings], milliseconds unless noted.
    std::int32_t locateUSBTimeout = 30000;
    std::int32_t locateUSBTimeoutRest = 10000;  // logged only
    std::int32_t formatTimeout = 60000;         // logged only
    std::int32_t copyTimeout = 30000;           // logged only
    bool removeDevices = false;                 // logged only
    // [Files]
    std::string m_BootloaderFile;
    std::string m_BootloaderAltFile;
    std::string m_ApplicationFile;
    std::string m_BootIniFile;
    std::string m_N5OSFile;
    std::string m_N5AppFile;

    // Series identification: 0 when no rule holds, else 1 to 4.
    std::int32_t series = 0;
    // Product ids the locate looks for, in index order; entry 0 is the shared
    // id, entries 1 and 2 come from the series, 0 marks an empty entry.
    std::array<std::int32_t, 10> usbProductIds{};
    // Caption of the dialog's scan button for the recognised series; empty
    // when none is recognised.
    std::string scanButtonCaption;

    bool recognised() const { return series != 0; }
};

// Reads the settings file at path (a missing file gives the defaults and no
// files) and applies the series rules.
UpdateSettings ParseSettings(const std::string& path);

// Applies the series rules to the file names in settings.
void RecogniseSeries(UpdateSettings& settings);
