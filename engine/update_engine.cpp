#include "engine/update_engine.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/profile_reader.h"
#include "engine/reader_session.h"
#include "engine/string_printf.h"

namespace {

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
constexpr SeriesRule kSeriesRules[] = {
    {1, {"FW31463", "FW31513"}, "FW31441", 0x0064, 0, "Scan for PV210 series"},
    {2, {"FW31479", nullptr}, "FW31484", 0x0047, 0x0046, "Scan for LX2/HN series"},
    {3, {"FW31417", nullptr}, "FW31436", 0x0048, 0, "Scan for WB series"},
    {4, {"FW31492", nullptr}, "FW31505", 0x0047, 0, "Scan for PV880 series"},
};

bool Contains(const std::string& name, const char* part)
{
    return name.find(part) != std::string::npos;
}

bool RuleHolds(const SeriesRule& rule, const std::string& bootloader, const std::string& application)
{
    bool bootloaderFits = bootloader.empty();
    for (const char* part : rule.bootloaderParts)
        bootloaderFits = bootloaderFits || (part != nullptr && Contains(bootloader, part));
    return bootloaderFits && Contains(application, rule.applicationPart);
}

}  // namespace

UpdateEngine::UpdateEngine(UpdateFrontEnd& frontEnd) : UpdateEngine(frontEnd, ReaderSession::Process()) {}

UpdateEngine::UpdateEngine(UpdateFrontEnd& frontEnd, ReaderSession& session) : frontEnd_(frontEnd), session_(session)
{
    session_.TellOpenRefusalsTo(&frontEnd_);
}

UpdateEngine::~UpdateEngine()
{
    if (session_.openRefusalListener() == &frontEnd_)
        session_.TellOpenRefusalsTo(nullptr);
}

int UpdateEngine::SettingsFromIni(const std::string& path)
{
    const ProfileReader profile = ProfileReader::Load(path);
    locateUSBTimeout = profile.ReadInt("InitSettings", "locateUSBTimeout", 30000);
    locateUSBTimeoutRest = profile.ReadInt("InitSettings", "locateUSBTimeoutRest", 10000);
    formatTimeout = profile.ReadInt("InitSettings", "FormatTimeout", 60000);
    copyTimeout = profile.ReadInt("InitSettings", "CopyTimeout", 30000);
    removeDevices = profile.ReadInt("InitSettings", "RemoveDevices", 0) != 0;

    m_BootloaderFile = profile.ReadString("Files", "bootloader");
    m_BootloaderAltFile = profile.ReadString("Files", "bootloaderalt");
    m_ApplicationFile = profile.ReadString("Files", "application");
    m_BootIniFile = profile.ReadString("Files", "boot.ini");
    m_N5OSFile = profile.ReadString("Files", "N5OS.xml");
    m_N5AppFile = profile.ReadString("Files", "N5App.xml");

    usbProductIds.fill(0);
    usbProductIds[0] = kSharedProductId;
    // A second call must not report the series of an earlier file.
    series = 0;
    for (const SeriesRule& rule : kSeriesRules) {
        if (!RuleHolds(rule, m_BootloaderFile, m_ApplicationFile))
            continue;
        series = rule.series;
        usbProductIds[1] = rule.productId1;
        if (rule.productId2 != 0)
            usbProductIds[2] = rule.productId2;
        scanButtonCaption = rule.scanButtonCaption;
    }
    if (series == 0)
        return 0;

    session_.Log("SettingsFromIni");
    frontEnd_.ShowSettingsLine(StringPrintf("locateUSBTimeout - %d", locateUSBTimeout));
    frontEnd_.ShowSettingsLine(StringPrintf("locateUSBTimeoutRest - %d", locateUSBTimeoutRest));
    frontEnd_.ShowSettingsLine(StringPrintf("formatTimeout - %d", formatTimeout));
    frontEnd_.ShowSettingsLine(StringPrintf("copyTimeout - %d", copyTimeout));
    frontEnd_.ShowSettingsLine(StringPrintf("removeDevices - %d", removeDevices ? 1 : 0));
    frontEnd_.ShowSettingsLine("m_BootloaderFile - " + m_BootloaderFile);
    session_.Log("m_BootloaderAltFile - " + m_BootloaderAltFile);
    frontEnd_.ShowSettingsLine("m_ApplicationFile - " + m_ApplicationFile);
    frontEnd_.ShowSettingsLine("m_BootIniFile - " + m_BootIniFile);
    frontEnd_.ShowSettingsLine("m_N5OSFile - " + m_N5OSFile);
    session_.Log("m_N5AppFile - " + m_N5AppFile);
    return 1;
}

namespace {

constexpr auto kLocatePause = std::chrono::milliseconds(100);

// The hooks' side of one locate.
class LocateRun {
public:
    LocateRun(ReaderSession& session, const LocateHooks& hooks) : session_(session), hooks_(hooks) {}

    void started()
    {
        if (hooks_.readerPresent)
            hooks_.readerPresent->store(false);
        refresh();
    }
    bool search(std::int32_t productId)
    {
        const bool hit = session_.ReaderPresent(productId);
        if (hooks_.readerPresent)
            hooks_.readerPresent->store(hit);
        return hit;
    }
    void refresh()
    {
        if (hooks_.refresh)
            hooks_.refresh();
    }
    // Sleeps between two searches; false when the locate must end now.
    // afterHit: the search before found the reader.
    bool pause(bool afterHit = false)
    {
        std::this_thread::sleep_for(kLocatePause);
        const bool closing = hooks_.closing && hooks_.closing->load();
        return !closing || (afterHit && hooks_.confirmWhenClosing);
    }

private:
    ReaderSession& session_;
    const LocateHooks& hooks_;
};

}  // namespace

void UpdateEngine::LocateReader(const LocateHooks& hooks)
{
    const std::int64_t start = SecondsClock();
    const std::int32_t limit = locateState == 2 && !hooks.alwaysLimited ? 0 : locateUSBTimeout / 1000;
    auto limitPassed = [&] { return limit > 0 && SecondsClock() - start > limit; };
    locateState = 0;

    LocateRun run(session_, hooks);
    run.started();
    for (;;) {
        for (std::size_t index = 0; index < usbProductIds.size(); ++index) {
            const std::int32_t productId = usbProductIds[index];
            if (productId == 0 || !run.search(productId))
                continue;
            if (index == 0) {
                locateState = 2;
                run.refresh();
                return;
            }
            // A series product id is taken only once a second search sees it.
            for (bool afterHit = true;; afterHit = false) {
                if (limitPassed() || !run.pause(afterHit))
                    return;
                const bool confirmed = run.search(productId);
                run.refresh();
                if (confirmed) {
                    locateState = 1;
                    return;
                }
            }
        }
        if (limitPassed() || !run.pause())
            return;
    }
}

int UpdateEngine::LocateReaderOnWorker(const LocateHooks& hooks)
{
    std::thread worker([&] { LocateReader(hooks); });
    worker.join();
    return locateState == 0 ? kNoReaderLocated : 0;
}

int UpdateEngine::IdentifyUnit()
{
    serialString.clear();
    firmwareString.clear();
    bootString.clear();

    LocateReader();
    if (locateState == 0)
        return -1;

    // One buffer, emptied before each read; a failed read leaves its string empty.
    IdentityBuffer buffer;
    auto text = [&] { return std::string(buffer.data(), strnlen(buffer.data(), buffer.size())); };
    buffer.fill('\0');
    session_.FirmwareString(buffer);
    firmwareString = text();
    buffer.fill('\0');
    session_.BootString(buffer);
    bootString = text();
    buffer.fill('\0');
    session_.SerialString(buffer);
    serialString = text();

    frontEnd_.ShowStatus(StringPrintf("Unit Found - Firmware %s, Boot %s", firmwareString.c_str(),
                                      bootString.c_str()));
    frontEnd_.ShowStatus("      Serial " + serialString);
    return 0;
}
