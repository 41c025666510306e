#include "engine/update_engine.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/outcome_text.h"
#include "engine/profile_reader.h"
#include "engine/reader_session.h"
#include "engine/string_printf.h"
#include "rdr/core/result_codes.h"
#include "rdr/usb/udev_devices.h"

UpdateEngine::UpdateEngine(UpdateFrontEnd& frontEnd, ReaderSession session)
    : frontEnd_(frontEnd), session_(std::move(session))
{
    session_.TellOpenRefusalsTo(&frontEnd_);
}

UpdateEngine::~UpdateEngine() { session_.TellOpenRefusalsTo(nullptr); }

bool UpdateEngine::SettingsFromIni(const std::string& path)
{
    settings_ = ParseSettings(path);
    if (!settings_.recognised())
        return false;

    const UpdateSettings& s = settings_;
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
    return true;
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
        session_.clock().SleepFor(kLocatePause);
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
    base::Clock& clock = session_.clock();
    const std::int64_t start = clock.Seconds();
    std::int32_t limit = locateState_ == Located::BySharedId && !hooks.alwaysLimited ? 0 : settings_.locateUSBTimeout / 1000;
    if (limit <= 0)
        limit = hooks.fallbackLimit;
    auto limitPassed = [&] { return limit > 0 && clock.Seconds() - start > limit; };
    locateState_ = Located::None;

    LocateRun run(session_, hooks);
    run.started();
    for (;;) {
        for (std::size_t index = 0; index < settings_.usbProductIds.size(); ++index) {
            const std::int32_t productId = settings_.usbProductIds[index];
            if (productId == 0 || !run.search(productId))
                continue;
            if (index == 0) {
                locateState_ = Located::BySharedId;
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
                    locateState_ = Located::BySeriesId;
                    return;
                }
            }
        }
        if (limitPassed() || !run.pause())
            return;
    }
}

Outcome UpdateEngine::WaitForReturn(const UpdatePlan& plan, UpdateStep step, const std::atomic<bool>* interrupted)
{
    LocateHooks restarted;
    // The limit holds also for a reader found by the shared product id: the
    // wait must end even when the reader does not come back.
    restarted.alwaysLimited = true;
    // A program that is asked to close stops waiting for a reader that is not
    // there, as its own locate does; a reader that is back is confirmed.
    restarted.closing = frontEnd_.ClosingFlag();
    restarted.confirmWhenClosing = true;
    restarted.interrupted = interrupted;
    restarted.fallbackLimit = plan.restartWaitLimit;
    LocateReader(restarted);
    return locateState_ != Located::None ? Succeeded(step) : FailedWith(step, OutcomeKind::NotFound);
}

OrOutcome<ReaderIdentity> UpdateEngine::Identify(const IdentifyOptions& options)
{
    identity_ = ReaderIdentity();
    LocateReader(options.locate);
    if (locateState_ == Located::None)
        return FailedWith(UpdateStep::Locate, OutcomeKind::NotFound);
    if (options.stop != nullptr && options.stop->load())
        return FailedWith(UpdateStep::Identify, OutcomeKind::Cancelled);

    if (options.hold) {
        // The reader identified is the one on the port the locate found
        // first; with several attached, the others are never touched.
        session_.Pin(PortToPin(), "");
        if (Outcome locked = LockReader(); !locked.ok())
            return locked;
    } else if (std::string held = HeldElsewhere(); !held.empty()) {
        // A look that holds nothing leaves a reader being updated alone.
        Outcome o = FailedWith(UpdateStep::Identify, OutcomeKind::InUse);
        o.detail = std::move(held);
        return o;
    }
    identity_ = session_.ReadIdentity(options.stop);
    // The reader an update of this identity goes to: the one on the port it
    // pins (the first reader found, unless the engine has a port).
    identity_.port = PortToPin();
    if (const std::optional<UsbDeviceInfo> device = DeviceOnPort(identity_.port))
        identity_.productId = device->productId;
    if (!options.announce)
        return identity_;

    // A front end that stops at a refused open says that instead of showing
    // the empty identity of a reader it never reached.
    if (frontEnd_.Policy().stopWhenRefused &&
        (identity_.open.kind == OutcomeKind::RefusedOpen || identity_.open.kind == OutcomeKind::Disabled)) {
        Outcome refused = identity_.open;
        refused.step = UpdateStep::Identify;
        frontEnd_.ShowStatus("Unit cannot be opened - " + CauseText(refused));
        return refused;
    }
    frontEnd_.ShowStatus(UnitFoundLine(identity_.firmware, identity_.boot));
    frontEnd_.ShowStatus("      Serial " + identity_.serial);
    return identity_;
}

std::string UpdateEngine::PortToPin() const
{
    if (!session_.port().empty())
        return session_.port();
    return FirstReaderPort(settings_.usbProductIds.data(), settings_.usbProductIds.size());
}

Outcome UpdateEngine::LockReader()
{
    if (readerLock_)
        return Succeeded(UpdateStep::Open);
    const std::string port = PortToPin();
    if (port.empty())  // no reader to lock: the open that follows fails and says so
        return Succeeded(UpdateStep::Open);
    ReaderLock::Refusal refusal;
    std::optional<ReaderLock> lock = ReaderLock::Take(port, refusal);
    if (!lock) {
        // A lock that cannot be used is no other program at work: it is
        // not waited for as one.
        Outcome o = FailedWith(UpdateStep::Open, refusal.error.empty() ? OutcomeKind::InUse : OutcomeKind::LockUnusable);
        o.detail = ReaderLock::RefusalText(port, refusal);
        frontEnd_.ShowStatus(o.detail);
        return o;
    }
    readerLock_ = std::move(lock);
    session_.TolerateBriefClaims(true);
    return Succeeded(UpdateStep::Open);
}

std::string UpdateEngine::HeldElsewhere() const
{
    if (readerLock_)
        return {};
    const std::string port = PortToPin();
    if (port.empty())
        return {};
    const std::optional<std::string> holder = ReaderLock::Holder(port);
    if (!holder)
        return {};
    return "the reader on port " + port + " is " + ReaderLock::BeingUpdatedText(*holder);
}

Outcome UpdateEngine::RunUnattended(const std::string& settingsPath, const RunHooks& hooks)
{
    frontEnd_.ShowStatus(StringPrintf("Session Start - Version %s\n\n", kVersionString));
    auto sessionEnd = [&](Outcome outcome) {
        frontEnd_.ShowStatus(StringPrintf("Session End -  Version %s\n\n", kVersionString));
        return outcome;
    };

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
    const OrOutcome<ReaderIdentity> identified = Identify();
    if (!identified.ok()) {
        if (identified.outcome().kind == OutcomeKind::NotFound)
            frontEnd_.ShowStatus("No PV Series Reader found");
        return sessionEnd(identified.outcome());
    }
    const ReaderIdentity& identity = identified.value();
    if (hooks.identified)
        hooks.identified(identity);
    if (hooks.needsNoUpdate && hooks.needsNoUpdate(identity))
        return sessionEnd(Succeeded(UpdateStep::Identify));
    // A mismatch that the front end does not override ends the run here,
    // without "Session End".
    const FirmwareMatch match = MatchFirmware(identity);
    if (!match.proceed)
        return FailedWith(UpdateStep::Match, OutcomeKind::Mismatch);
    const UpdatePlan plan = Plan(match);
    if (hooks.planned)
        hooks.planned(plan);
    Outcome outcome = RunUpdate(plan, identity);
    if (outcome.ok() && hooks.afterUpdate)
        outcome = hooks.afterUpdate(plan);
    return sessionEnd(outcome);
}

std::string UnitFoundLine(const std::string& firmware, const std::string& boot)
{
    return StringPrintf("Unit Found - Firmware %s, Boot %s", firmware.c_str(), boot.c_str());
}

std::string VersionOfImage(const std::string& file) { return std::filesystem::path(file).stem().string(); }

bool ReportsVersion(const std::string& reported, const std::string& image)
{
    return image.empty() || EqualsIgnoringCase(reported, VersionOfImage(image));
}

bool AlreadyCurrent(const ReaderIdentity& identity, const UpdateSettings& s)
{
    if (!identity.firmwareRead || !identity.bootRead || identity.firmware.empty() || identity.boot.empty())
        return false;
    auto is = [&](const std::string& text, const std::string& file) {
        return !file.empty() && EqualsIgnoringCase(text, VersionOfImage(file));
    };
    const bool application = s.m_ApplicationFile.empty() || is(identity.firmware, s.m_ApplicationFile);
    const bool bootloader = (s.m_BootloaderFile.empty() && s.m_BootloaderAltFile.empty()) ||
                            is(identity.boot, s.m_BootloaderFile) || is(identity.boot, s.m_BootloaderAltFile);
    return application && bootloader;
}
