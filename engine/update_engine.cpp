#include "engine/update_engine.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "engine/profile_reader.h"
#include "engine/reader_session.h"
#include "engine/string_printf.h"
#include "rdr/core/result_codes.h"

UpdateEngine::UpdateEngine(UpdateFrontEnd& frontEnd, ReaderSession session)
    : frontEnd_(frontEnd), session_(std::move(session))
{
    session_.TellOpenRefusalsTo(&frontEnd_);
}

UpdateEngine::~UpdateEngine() { session_.TellOpenRefusalsTo(nullptr); }

int UpdateEngine::SettingsFromIni(const std::string& path)
{
    settings = ParseSettings(path);
    if (!settings.recognised())
        return 0;

    const UpdateSettings& s = settings;
    session_.Log("SettingsFromIni");
    frontEnd_.ShowSettingsLine(StringPrintf("locateUSBTimeout - %d", s.locateUSBTimeout));
    frontEnd_.ShowSettingsLine(StringPrintf("locateUSBTimeoutRest - %d", s.locateUSBTimeoutRest));
    frontEnd_.ShowSettingsLine(StringPrintf("formatTimeout - %d", s.formatTimeout));
    frontEnd_.ShowSettingsLine(StringPrintf("copyTimeout - %d", s.copyTimeout));
    frontEnd_.ShowSettingsLine(StringPrintf("removeDevices - %d", s.removeDevices ? 1 : 0));
    frontEnd_.ShowSettingsLine("m_BootloaderFile - " + s.m_BootloaderFile);
    session_.Log("m_BootloaderAltFile - " + s.m_BootloaderAltFile);
    frontEnd_.ShowSettingsLine("m_ApplicationFile - " + s.m_ApplicationFile);
    frontEnd_.ShowSettingsLine("m_BootIniFile - " + s.m_BootIniFile);
    frontEnd_.ShowSettingsLine("m_N5OSFile - " + s.m_N5OSFile);
    session_.Log("m_N5AppFile - " + s.m_N5AppFile);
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
        const bool closing = (hooks_.closing && hooks_.closing->load()) ||
                             (hooks_.interrupted && hooks_.interrupted->load());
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
    std::int32_t limit = locateState == 2 && !hooks.alwaysLimited ? 0 : settings.locateUSBTimeout / 1000;
    if (limit <= 0)
        limit = hooks.fallbackLimit;
    auto limitPassed = [&] { return limit > 0 && SecondsClock() - start > limit; };
    locateState = 0;

    LocateRun run(session_, hooks);
    run.started();
    for (;;) {
        for (std::size_t index = 0; index < settings.usbProductIds.size(); ++index) {
            const std::int32_t productId = settings.usbProductIds[index];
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

ReaderIdentity UpdateEngine::ReadIdentity(const std::atomic<bool>* stop)
{
    ReaderIdentity identity;
    auto stopped = [stop] { return stop != nullptr && stop->load(); };
    // One buffer, emptied before each read; a failed read leaves its string empty.
    IdentityBuffer buffer;
    auto text = [&] { return std::string(buffer.data(), strnlen(buffer.data(), buffer.size())); };
    buffer.fill('\0');
    const int firmware = session_.FirmwareString(buffer);
    identity.firmwareRead = firmware == 1;
    if (firmware == kReaderNotOpened)
        identity.openError = session_.openError();
    identity.firmware = text();
    if (stopped())
        return identity;
    buffer.fill('\0');
    // A reader without header queries legitimately has no boot string.
    identity.bootRead = session_.BootString(buffer) || RDRGetLastError() == RDR_ERR_NOT_SUPPORTED;
    identity.boot = text();
    if (stopped())
        return identity;
    buffer.fill('\0');
    identity.serialRead = session_.SerialString(buffer) == 1;
    identity.serial = text();
    return identity;
}

int UpdateEngine::IdentifyUnit()
{
    serialString.clear();
    firmwareString.clear();
    bootString.clear();

    LocateReader();
    if (locateState == 0)
        return -1;

    // The reader identified is the one on the port the locate found first;
    // with several attached, the others are never touched.
    session_.Pin(PortToPin(), "");
    if (!LockReader().ok())
        return -2;
    const ReaderIdentity identity = ReadIdentity();
    identifyOpenError_ = identity.openError;
    firmwareString = identity.firmware;
    bootString = identity.boot;
    serialString = identity.serial;
    firmwareRead = identity.firmwareRead;
    bootRead = identity.bootRead;
    serialRead = identity.serialRead && !identity.serial.empty();

    // A front end that stops at a refused open says that instead of showing
    // the empty identity of a reader it never reached.
    if (!(frontEnd_.Policy().stopWhenRefused && RefusedOpen().has_value())) {
        frontEnd_.ShowStatus(StringPrintf("Unit Found - Firmware %s, Boot %s", firmwareString.c_str(),
                                          bootString.c_str()));
        frontEnd_.ShowStatus("      Serial " + serialString);
    }
    return 0;
}

std::optional<Outcome> UpdateEngine::RefusedOpen() const
{
    const Outcome refused = FromResultCode(UpdateStep::Identify, identifyOpenError_);
    if (refused.kind == OutcomeKind::RefusedOpen || refused.kind == OutcomeKind::Disabled)
        return refused;
    return std::nullopt;
}

std::string UpdateEngine::PortToPin() const
{
    if (!session_.port().empty())
        return session_.port();
    return FirstReaderPort(settings.usbProductIds.data(), settings.usbProductIds.size());
}

Outcome UpdateEngine::LockReader()
{
    if (readerLock_)
        return Succeeded(UpdateStep::Open);
    const std::string port = PortToPin();
    if (port.empty())  // no reader to lock: the open that follows fails as it always did
        return Succeeded(UpdateStep::Open);
    ReaderLock::Refusal refusal;
    std::optional<ReaderLock> lock = ReaderLock::Take(port, refusal);
    if (!lock) {
        Outcome o = FailedWith(UpdateStep::Open, OutcomeKind::InUse);
        o.detail = ReaderLock::RefusalText(port, refusal);
        frontEnd_.ShowStatus(o.detail);
        lockRefusal_ = o;
        return o;
    }
    readerLock_ = std::move(lock);
    return Succeeded(UpdateStep::Open);
}

Outcome UpdateEngine::RunUnattended(const RunHooks& hooks)
{
    frontEnd_.ShowStatus(StringPrintf("Session Start - Version %s\n\n", kVersionString));
    auto sessionEnd = [&](Outcome outcome) {
        frontEnd_.ShowStatus(StringPrintf("Session End -  Version %s\n\n", kVersionString));
        return outcome;
    };

    if (settingsPath.empty())
        settingsPath = kSettingsPath;
    if (!SettingsFromIni(settingsPath)) {
        frontEnd_.ShowStatus("Mismatch or unrecognized firmware in the " + settingsPath + " file");
        return FailedWith(UpdateStep::Settings, OutcomeKind::Unrecognized, 0, settingsPath);
    }
    if (const Outcome files = CheckFiles(); !files.ok())
        return files;

    // The lock taken with the identification is kept to the end of the run.
    struct Unlock {
        UpdateEngine& engine;
        ~Unlock() { engine.UnlockReader(); }
    } unlock{*this};
    switch (IdentifyUnit()) {
    case 0:
        break;
    case -2:
        return sessionEnd(lockRefusal_);
    default:
        frontEnd_.ShowStatus("No PV Series Reader found");
        return sessionEnd(FailedWith(UpdateStep::Locate, OutcomeKind::NotFound));
    }
    if (frontEnd_.Policy().stopWhenRefused) {
        if (const std::optional<Outcome> refused = RefusedOpen()) {
            frontEnd_.ShowStatus("Unit cannot be opened - " + CauseText(*refused));
            return sessionEnd(*refused);
        }
    }
    if (hooks.identified)
        hooks.identified();
    if (hooks.needsNoUpdate && hooks.needsNoUpdate())
        return sessionEnd(Succeeded(UpdateStep::Identify));
    // A mismatch without "-o" ends the run here, without "Session End".
    if (!MatchFirmware())
        return FailedWith(UpdateStep::Match, OutcomeKind::Mismatch);
    Outcome outcome = RunUpdate();
    if (outcome.ok() && hooks.afterUpdate)
        outcome = hooks.afterUpdate();
    return sessionEnd(outcome);
}
