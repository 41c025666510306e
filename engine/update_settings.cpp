/*
 * Reads the settings file into an UpdateSettings value and works out the reader series from the
 * configured file names. ParseSettings takes each [InitSettings] value with its default and each
 * [Files] name, then calls RecogniseSeries. That call applies kSeriesRules in order to set the
 * series, the product ids and the scan button caption.
 */
#include "engine/update_settings.h"

#include "engine/profile_reader.h"

namespace {

bool Contains(const std::string& name, const char* part) { return name.find(part) != std::string::npos; }

// An empty bootloader name fits every rule. A non-empty one must contain one of the rule's
// non-null parts, and the application name must always contain the rule's part. For example,
// bootloader "FW31513.bin" with application "FW31441.bin" holds for rule 1.
bool RuleHolds(const SeriesRule& rule, const std::string& bootloader, const std::string& application)
{
    bool bootloaderFits = bootloader.empty();
    for (const char* part : rule.bootloaderParts)
        bootloaderFits = bootloaderFits || (part != nullptr && Contains(bootloader, part));
    return bootloaderFits && Contains(application, rule.applicationPart);
}

}  // namespace

void RecogniseSeries(UpdateSettings& s)
{
    // The derived fields are reset first, so no value from an earlier call survives when no rule
    // holds.
    s.usbProductIds.fill(0);
    s.usbProductIds[0] = kSharedProductId;
    s.series = 0;
    s.scanButtonCaption.clear();
    for (const SeriesRule& rule : kSeriesRules) {
        if (!RuleHolds(rule, s.m_BootloaderFile, s.m_ApplicationFile))
            continue;
        s.series = rule.series;
        s.usbProductIds[1] = rule.productId1;
        // Entry 2 is written only by a rule with a second id, so a value set by an earlier rule
        // that held stays there.
        if (rule.productId2 != 0)
            s.usbProductIds[2] = rule.productId2;
        s.scanButtonCaption = rule.scanButtonCaption;
    }
}

UpdateSettings ParseSettings(const std::string& path)
{
    const ProfileReader profile = ProfileReader::Load(path);
    UpdateSettings s;
    s.locateUSBTimeout = profile.ReadInt("InitSettings", "locateUSBTimeout", 30000);
    s.locateUSBTimeoutRest = profile.ReadInt("InitSettings", "locateUSBTimeoutRest", 10000);
    s.formatTimeout = profile.ReadInt("InitSettings", "FormatTimeout", 60000);
    s.copyTimeout = profile.ReadInt("InitSettings", "CopyTimeout", 30000);
    s.removeDevices = profile.ReadInt("InitSettings", "RemoveDevices", 0) != 0;

    s.m_BootloaderFile = profile.ReadString("Files", "bootloader");
    s.m_BootloaderAltFile = profile.ReadString("Files", "bootloaderalt");
    s.m_ApplicationFile = profile.ReadString("Files", "application");
    s.m_BootIniFile = profile.ReadString("Files", "boot.ini");
    s.m_N5OSFile = profile.ReadString("Files", "N5OS.xml");
    s.m_N5AppFile = profile.ReadString("Files", "N5App.xml");
    RecogniseSeries(s);
    return s;
}
