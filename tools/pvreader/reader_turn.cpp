#include "reader_turn.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/outcome.h"
#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/string_printf.h"
#include "engine/update_engine.h"
#include "update_command.h"

namespace {

// The console's run, but a reader the system refuses ends that reader's run at
// once, and no wait for a restarting reader is without a limit: one reader must
// not hold up the others.
constexpr int kRestartWaitLimit = 30;
constexpr FrontEndPolicy kPortPolicy = [] {
    FrontEndPolicy policy = kConsolePolicy;
    policy.stopWhenRefused = true;
    policy.restartWaitLimit = kRestartWaitLimit;
    return policy;
}();

// The front end of one reader's turn: the console's status lines, to the
// reader's own log and to whoever shows them; the bytes written summed into
// one percentage over the whole update.
class TurnFrontEnd final : public UpdateFrontEnd {
public:
    TurnFrontEnd(SessionLog& log, bool overrideMismatch, const TurnProgress& progress)
        : log_(log), overrideMismatch_(overrideMismatch), progress_(progress)
    {
    }
    // Called before the first transfer; gives the bytes the update writes.
    std::function<std::uint64_t()> starting;

    const FrontEndPolicy& Policy() const override { return kPortPolicy; }
    void ShowStatus(const std::string& text) override
    {
        if (progress_.status)
            progress_.status(text);
        log_.Line(text);
    }
    void SetStatusText(const std::string&) override {}
    void RefreshDisplay() override {}
    void StepProgress() override {}
    bool AskContinue(const std::string& question) override
    {
        ShowStatus(question);
        if (!overrideMismatch_)
            return false;
        ShowStatus("Override option selected");
        return true;
    }
    void UpdateFinished() override {}
    // The settings are the same for every reader: they go to its log only.
    void ShowSettingsLine(const std::string& text) override { log_.Line(text); }
    void ReaderOpenRefused(const std::string& advice) override
    {
        if (!refusal.empty())
            return;
        refusal = advice;
        if (progress_.refused)
            progress_.refused(advice);
    }
    void TransferProgress(std::uint64_t done, std::uint64_t total) override
    {
        if (!started_) {
            started_ = true;
            totalBytes_ = starting ? starting() : 0;
            if (progress_.phase)
                progress_.phase(TurnProgress::Phase::Updating);
        }
        if (done == total) {
            finishedBytes_ += total;
            ++transfersDone;
        }
        const std::uint64_t sum = finishedBytes_ + (done == total ? 0 : done);
        const int percent =
            totalBytes_ == 0 ? 100 : static_cast<int>(std::min<std::uint64_t>(sum * 100 / totalBytes_, 100));
        if (percent != lastPercent_ && progress_.percent) {
            lastPercent_ = percent;
            progress_.percent(percent);
        }
    }

    std::string refusal;  // the advice of the first refused open
    std::size_t transfersDone = 0;

private:
    SessionLog& log_;
    bool overrideMismatch_;
    const TurnProgress& progress_;
    bool started_ = false;
    std::uint64_t totalBytes_ = 0;
    std::uint64_t finishedBytes_ = 0;
    int lastPercent_ = -1;
};

std::string Stem(const std::string& file) { return std::filesystem::path(file).stem().string(); }

bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The reader already runs the configured firmware and bootloader: its
// firmware name is the application file's name and its boot string the
// (alternative) bootloader file's, without their extensions. A string that
// could not be read never counts as current.
bool AlreadyCurrent(const UpdateEngine& engine)
{
    const UpdateSettings& s = engine.settings;
    if (!engine.firmwareRead || !engine.bootRead || engine.firmwareString.empty() || engine.bootString.empty())
        return false;
    const bool application = s.m_ApplicationFile.empty() || SameText(engine.firmwareString, Stem(s.m_ApplicationFile));
    const bool bootloader = (s.m_BootloaderFile.empty() && s.m_BootloaderAltFile.empty()) ||
                            (!s.m_BootloaderFile.empty() && SameText(engine.bootString, Stem(s.m_BootloaderFile))) ||
                            (!s.m_BootloaderAltFile.empty() && SameText(engine.bootString, Stem(s.m_BootloaderAltFile)));
    return application && bootloader;
}

std::uint64_t FileBytes(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

const char* StepName(UpdateStep step)
{
    switch (step) {
    case UpdateStep::None: return "none";
    case UpdateStep::Settings: return "settings";
    case UpdateStep::Files: return "files";
    case UpdateStep::Locate: return "locate";
    case UpdateStep::Identify: return "identify";
    case UpdateStep::Match: return "match";
    case UpdateStep::Open: return "open";
    case UpdateStep::Bootloader: return "bootloader";
    case UpdateStep::Restart: return "restart";
    case UpdateStep::Copy: return "copy";
    case UpdateStep::FinalReboot: return "final-reboot";
    case UpdateStep::Return: return "return";
    case UpdateStep::Verify: return "verify";
    }
    return "unknown";
}

const char* KindName(OutcomeKind kind)
{
    switch (kind) {
    case OutcomeKind::Ok: return "ok";
    case OutcomeKind::Unrecognized: return "unrecognized";
    case OutcomeKind::FileMissing: return "file-missing";
    case OutcomeKind::NotFound: return "not-found";
    case OutcomeKind::RefusedOpen: return "refused-open";
    case OutcomeKind::Disabled: return "disabled";
    case OutcomeKind::NotOpened: return "not-opened";
    case OutcomeKind::Disconnected: return "disconnected";
    case OutcomeKind::Timeout: return "timeout";
    case OutcomeKind::FlashStatus: return "flash-status";
    case OutcomeKind::Failed: return "failed";
    case OutcomeKind::ImageFile: return "image-file";
    case OutcomeKind::ShortCopy: return "short-copy";
    case OutcomeKind::Mismatch: return "mismatch";
    case OutcomeKind::IdentityUnread: return "identity-unread";
    case OutcomeKind::OtherReader: return "other-reader";
    case OutcomeKind::SoftBootRefused: return "soft-boot-refused";
    case OutcomeKind::NeverLeft: return "never-left";
    case OutcomeKind::VerifyDifference: return "verify-difference";
    case OutcomeKind::Cancelled: return "cancelled";
    case OutcomeKind::InUse: return "in-use";
    case OutcomeKind::Interrupted: return "interrupted";
    }
    return "unknown";
}

}  // namespace

ReaderRecord RunReaderTurn(const std::string& port, const TurnSettings& settings, const TurnProgress& progress)
{
    ReaderRecord record;
    record.port = port;
    record.start = std::chrono::system_clock::now();
    if (progress.phase)
        progress.phase(TurnProgress::Phase::Identifying);

    // The log is named after the reader's serial, known once it is identified;
    // until then its entries wait in memory.
    SessionLog log;
    log.Hold();
    TurnFrontEnd ui(log, settings.overrideMismatch, progress);
    UpdateEngine engine(ui, ReaderSession(log, port));
    engine.overrideMismatch = settings.overrideMismatch;
    engine.settingsPath = kSettingsPath;

    // What the update writes, in its order; known once the match has chosen
    // the bootloader image, which is before the first transfer.
    std::vector<std::string> images;
    ui.starting = [&] {
        std::uint64_t total = 0;
        for (const std::string* file : {&engine.m_SelectedBootloaderFile, &engine.settings.m_ApplicationFile,
                                        &engine.settings.m_BootIniFile, &engine.settings.m_N5OSFile,
                                        &engine.settings.m_N5AppFile})
            if (!file->empty()) {
                images.push_back(*file);
                total += FileBytes(*file);
            }
        return total;
    };

    bool current = false;
    UpdateEngine::RunHooks hooks;
    hooks.identified = [&] {
        record.serial = engine.serialString;
        record.firmwareBefore = engine.firmwareString;
        record.bootloaderBefore = engine.bootString;
        log.Name(LogFileName(record.serial, port));
        if (progress.serial)
            progress.serial(record.serial);
    };
    hooks.needsNoUpdate = [&] {
        if (settings.force || !AlreadyCurrent(engine))
            return false;
        ui.ShowStatus("Unit already current - Firmware " + engine.firmwareString + ", Boot " + engine.bootString +
                      "; nothing written");
        current = true;
        return true;
    };
    // After the final reboot the reader comes back on its port as a new device.
    hooks.afterUpdate = [&]() -> Outcome {
        LocateHooks restarted;
        restarted.alwaysLimited = true;
        restarted.fallbackLimit = kRestartWaitLimit;
        engine.LocateReader(restarted);
        IdentityBuffer firmware{};
        if (engine.locateState != 0)
            engine.session().FirmwareString(firmware);
        record.firmwareAfter.assign(firmware.data(), strnlen(firmware.data(), firmware.size()));
        if (record.firmwareAfter.empty()) {
            ui.ShowStatus("Unit not back after the final reboot");
            return FailedWith(UpdateStep::Return, OutcomeKind::NotFound);
        }
        IdentityBuffer boot{};
        if (engine.session().BootString(boot))
            record.bootloaderAfter.assign(boot.data(), strnlen(boot.data(), boot.size()));
        ui.ShowStatus("Unit restarted - Firmware " + record.firmwareAfter);
        if (!settings.verify)
            return Succeeded(UpdateStep::Return);
        if (progress.phase)
            progress.phase(TurnProgress::Phase::Verifying);
        return engine.VerifyCopies();
    };

    const Outcome outcome = engine.RunUnattended(hooks);
    log.Name(LogFileName(record.serial, port));
    record.end = std::chrono::system_clock::now();

    if (outcome.ok() && current) {
        record.result = RecordResult::AlreadyCurrent;
        record.firmwareAfter = record.firmwareBefore;
        record.bootloaderAfter = record.bootloaderBefore;
        return record;
    }
    // Every image whose transfer reached its end was written.
    const std::size_t written = outcome.ok() ? images.size() : std::min(ui.transfersDone, images.size());
    for (std::size_t i = 0; i < written; ++i)
        record.images.push_back({images[i], FileSha256(images[i])});
    if (outcome.ok()) {
        record.result = RecordResult::Ok;
        return record;
    }
    const bool refused = outcome.kind == OutcomeKind::RefusedOpen || outcome.kind == OutcomeKind::Disabled ||
                         outcome.kind == OutcomeKind::InUse ||
                         (outcome.kind == OutcomeKind::NotFound && !ui.refusal.empty());
    record.result = refused ? RecordResult::Refused : RecordResult::Failed;
    // The cause names the refusal itself; the advice for it has gone to
    // standard error. Only a reader refused while it was being looked for
    // has no cause of its own beyond that advice.
    std::string detail = CauseText(outcome);
    if (outcome.kind == OutcomeKind::NotFound && !ui.refusal.empty())
        detail = ui.refusal;
    record.failure = RecordFailure{StepName(outcome.step), KindName(outcome.kind), detail};
    return record;
}

namespace {

// The front end of the checks made before any reader is touched: a status
// line (the missing file) goes to standard error; nothing else is shown.
class CheckFrontEnd final : public UpdateFrontEnd {
public:
    const FrontEndPolicy& Policy() const override { return kConsolePolicy; }
    void ShowStatus(const std::string& text) override { std::fprintf(stderr, "pvreader: %s\n", text.c_str()); }
    void SetStatusText(const std::string&) override {}
    void RefreshDisplay() override {}
    void StepProgress() override {}
    bool AskContinue(const std::string&) override { return false; }
    void UpdateFinished() override {}
    void ShowSettingsLine(const std::string&) override {}
};

}  // namespace

bool CheckSettingsAndFiles(UpdateSettings& settings)
{
    CheckFrontEnd front;
    SessionLog silent;  // never switched on
    UpdateEngine checks(front, ReaderSession(silent, ""));
    if (!checks.SettingsFromIni(kSettingsPath)) {
        std::fprintf(stderr, "pvreader: Mismatch or unrecognized firmware in the %s file\n", kSettingsPath);
        return false;
    }
    if (!checks.VerifyFiles())
        return false;
    settings = checks.settings;
    return true;
}
