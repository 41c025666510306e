#include "line/turn.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/outcome.h"
#include "engine/outcome_text.h"
#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/string_printf.h"
#include "engine/update_engine.h"
#include "line/record.h"
#include "records/printable.h"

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
    // Called when a transfer reaches its end, with the transfers done so far.
    std::function<void(std::size_t transfersDone)> transferred;

    const FrontEndPolicy& Policy() const override { return kPortPolicy; }
    const std::atomic<bool>* ClosingFlag() const override { return progress_.abandon; }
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
            if (transferred)
                transferred(transfersDone);
        }
        const bool lastWritten = plannedFiles > 0 && transfersDone >= plannedFiles;
        const std::uint64_t sum = finishedBytes_ + (done == total ? 0 : done);
        const int percent =
            totalBytes_ == 0 ? 100 : static_cast<int>(std::min<std::uint64_t>(sum * 100 / totalBytes_, 100));
        if (percent != lastPercent_ && progress_.percent) {
            lastPercent_ = percent;
            progress_.percent(percent);
        }
        if (lastWritten && !restarting_) {
            restarting_ = true;
            if (progress_.phase)
                progress_.phase(TurnProgress::Phase::Restarting);
        }
    }

    std::string refusal;  // the advice of the first refused open
    std::size_t transfersDone = 0;
    std::size_t plannedFiles = 0;  // the transfers of the update, from its plan

private:
    SessionLog& log_;
    bool overrideMismatch_;
    const TurnProgress& progress_;
    bool started_ = false;
    std::uint64_t totalBytes_ = 0;
    std::uint64_t finishedBytes_ = 0;
    int lastPercent_ = -1;
    bool restarting_ = false;
};

std::uint64_t FileBytes(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// After the final reboot the reader comes back on its port as a new device,
// and must run what was written (the after-check); with verify, its copies
// are read back.
Outcome AfterFinalReboot(UpdateEngine& engine, TurnFrontEnd& ui, const UpdatePlan& plan,
                         const TurnSettings& settings, const TurnProgress& progress, ReaderRecord& record,
                         std::optional<RecordFailure>& notRunning)
{
    if (engine.WaitForReturn(plan, UpdateStep::Return).ok()) {
        const ReaderIdentity back = engine.ReadIdentity();
        record.firmwareAfter = back.firmware;
        record.bootloaderAfter = back.boot;
    }
    if (record.firmwareAfter.empty()) {
        ui.ShowStatus("Unit not back after the final reboot");
        return FailedWith(UpdateStep::Return, OutcomeKind::NotFound);
    }
    ui.ShowStatus("Unit restarted - Firmware " + record.firmwareAfter);
    notRunning = AfterCheck(TargetOf(settings.bundle, engine.settings(), plan.bootloaderFile), record.firmwareAfter,
                            record.bootloaderAfter);
    if (notRunning) {
        ui.ShowStatus("Unit update failed - " + Printable(notRunning->detail));
        return FailedWith(UpdateStep::Verify, OutcomeKind::Mismatch);
    }
    if (!settings.verify)
        return Succeeded(UpdateStep::Return);
    if (progress.phase)
        progress.phase(TurnProgress::Phase::Verifying);
    return engine.VerifyCopies(plan);
}

}  // namespace

ReaderRecord RunReaderTurn(const std::string& port, const TurnSettings& settings, const TurnProgress& progress)
{
    ReaderRecord record = BeginRecord("", port, settings.bundle);
    if (progress.phase)
        progress.phase(TurnProgress::Phase::Identifying);

    // The log is named after the reader's serial, known once it is identified;
    // until then its entries wait in memory.
    SessionLog log;
    log.Hold();
    TurnFrontEnd ui(log, settings.policy.overrideMismatch, progress);
    UpdateEngine engine(ui, ReaderSession(log, port));

    // What the update writes, in its order, from its plan.
    std::vector<std::string> images;
    // The record as it stands, for the caller; the images written so far.
    std::vector<RecordImage> written;
    const auto tellSoFar = [&] {
        if (!progress.soFar)
            return;
        ReaderRecord soFar = record;
        soFar.images = written;
        progress.soFar(soFar);
    };
    ui.transferred = [&](std::size_t done) {
        if (done == written.size() + 1 && done <= images.size()) {
            written.push_back({images[done - 1], FileSha256(images[done - 1])});
            tellSoFar();
        }
    };
    ui.starting = [&] {
        std::uint64_t total = 0;
        for (const std::string& file : images)
            total += FileBytes(file);
        return total;
    };
    tellSoFar();

    UpdateEngine::RunHooks hooks;
    hooks.identified = [&](const ReaderIdentity& identity) {
        RecordIdentity(record, identity);
        record.port = port;
        log.Name(settings.logDirectory / LogFileName(record.serial, port));
        if (progress.serial)
            progress.serial(record.serial);
        tellSoFar();
    };
    // The gate's verdict; a mismatch is left to the engine's firmware match,
    // which says it in the console's words.
    Verdict verdict;
    hooks.needsNoUpdate = [&](const ReaderIdentity& identity) {
        verdict = Decide(identity, engine.settings(), settings.bundle, settings.policy);
        const std::optional<std::string> line = GateStatusLine(verdict);
        if (line)
            ui.ShowStatus(*line);
        return line.has_value();
    };
    hooks.planned = [&](const UpdatePlan& plan) {
        images = plan.Files();
        ui.plannedFiles = images.size();
    };
    std::optional<RecordFailure> notRunning;
    hooks.afterUpdate = [&](const UpdatePlan& plan) {
        return AfterFinalReboot(engine, ui, plan, settings, progress, record, notRunning);
    };

    Outcome outcome = engine.RunUnattended(kSettingsPath, hooks);
    log.Name(settings.logDirectory / LogFileName(record.serial, port));
    record.end = std::chrono::system_clock::now();

    if (verdict.kind == Verdict::Kind::Unreadable)
        outcome = verdict.unread;
    if (outcome.ok() && (verdict.kind == Verdict::Kind::Refused || verdict.kind == Verdict::Kind::AlreadyCurrent)) {
        RecordVerdict(record, verdict);
        return record;
    }
    RecordEnding(record, outcome, images, ui.transfersDone, ui.refusal);
    if (notRunning)
        record.failure = notRunning;
    return record;
}

std::string LogFileName(const std::string& serial, const std::string& port)
{
    std::string name = serial.empty() ? "unknown" : serial;
    for (char& c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-';
        if (!keep)
            c = '-';
    }
    return "PVSeriesFirmwareUpdaterLog_" + name + "_" + port + ".txt";
}

std::string PhaseText(TurnProgress::Phase phase)
{
    switch (phase) {
    case TurnProgress::Phase::Identifying: return "identifying";
    case TurnProgress::Phase::Updating: return "updating 0%";
    case TurnProgress::Phase::Restarting: return "restarting";
    case TurnProgress::Phase::Verifying: return "verifying";
    }
    return "";
}
