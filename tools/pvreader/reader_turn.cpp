#include "reader_turn.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/string_printf.h"
#include "engine/update_engine.h"
#include "update_command.h"

namespace {

// The front end of one reader's turn: its status lines go to the reader's
// own log and to whoever shows them, and the bytes written are summed into
// one percentage over the whole update.
class TurnFrontEnd final : public UpdateFrontEnd {
public:
    TurnFrontEnd(ReaderSession& session, bool overrideMismatch, const TurnProgress& progress)
        : session_(session), overrideMismatch_(overrideMismatch), progress_(progress)
    {
    }
    void SetTotalBytes(std::uint64_t total) { totalBytes_ = total; }

    FrontEndKind Kind() const override { return FrontEndKind::Console; }
    void ShowStatus(const std::string& text) override
    {
        if (progress_.status)
            progress_.status(text);
        session_.Log(text);
        lastLine = text;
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
    void ShowSettingsLine(const std::string& text) override { ShowStatus(text); }
    void ReaderOpenRefused(const std::string& advice) override
    {
        if (refusal.empty())
            refusal = advice;
    }
    void TransferProgress(std::uint64_t done, std::uint64_t total) override
    {
        if (done == total) {
            finishedBytes_ += total;
            ++transfersDone;
        }
        const std::uint64_t sum = finishedBytes_ + (done == total ? 0 : done);
        const int percent = totalBytes_ == 0 ? 100 : static_cast<int>(std::min<std::uint64_t>(sum * 100 / totalBytes_, 100));
        if (percent != lastPercent_ && progress_.percent) {
            lastPercent_ = percent;
            progress_.percent(percent);
        }
    }

    std::string lastLine;  // the last status line: the one that told a failure
    std::string refusal;   // the advice of the first refused open
    std::size_t transfersDone = 0;

private:
    ReaderSession& session_;
    bool overrideMismatch_;
    const TurnProgress& progress_;
    std::uint64_t totalBytes_ = 0;
    std::uint64_t finishedBytes_ = 0;
    int lastPercent_ = -1;
};

std::string Stem(const std::string& file)
{
    return std::filesystem::path(file).stem().string();
}

bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The reader already runs the configured firmware and bootloader: its
// firmware name is the application file's name and its boot string the
// (alternative) bootloader file's, without their extensions.
bool AlreadyCurrent(const UpdateEngine& engine)
{
    if (engine.firmwareString.empty() || engine.bootString.empty())
        return false;
    const bool application = engine.m_ApplicationFile.empty() || SameText(engine.firmwareString, Stem(engine.m_ApplicationFile));
    const bool bootloader = (engine.m_BootloaderFile.empty() && engine.m_BootloaderAltFile.empty()) ||
                            (!engine.m_BootloaderFile.empty() && SameText(engine.bootString, Stem(engine.m_BootloaderFile))) ||
                            (!engine.m_BootloaderAltFile.empty() && SameText(engine.bootString, Stem(engine.m_BootloaderAltFile)));
    return application && bootloader;
}

std::uint64_t FileBytes(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

ReaderRecord RunReaderTurn(const std::string& port, const TurnSettings& settings,
                              const TurnProgress& progress)
{
    ReaderRecord record;
    record.port = port;
    record.start = std::chrono::system_clock::now();
    auto fail = [&](const char* step, const char* kind, const std::string& detail) {
        record.result = RecordResult::Failed;
        record.failure = RecordFailure{step, kind, detail};
    };

    // The log is named after the reader's serial, known once it is identified.
    SessionLog log;
    log.Hold();
    ReaderSession session(log, port);
    TurnFrontEnd ui(session, settings.overrideMismatch, progress);
    UpdateEngine engine(ui, session);
    engine.overrideMismatch = settings.overrideMismatch;

    bool sessionEnd = false;
    auto steps = [&] {
        if (progress.phase)
            progress.phase(TurnProgress::Phase::Identifying);
        ui.ShowStatus(StringPrintf("Session Start - Version %s\n\n", kVersionString));
        engine.settingsPath = kSettingsPath;
        if (!engine.SettingsFromIni(engine.settingsPath)) {
            ui.ShowStatus("Mismatch or unrecognized firmware in the " + engine.settingsPath + " file");
            return fail("settings", "unrecognized-series", ui.lastLine);
        }
        if (!engine.VerifyFiles())
            return fail("files", "missing-file", ui.lastLine);
        if (engine.IdentifyUnit() != 0) {
            ui.ShowStatus("No PV Series Reader found");
            sessionEnd = true;
            if (!ui.refusal.empty()) {
                record.result = RecordResult::Refused;
                record.failure = RecordFailure{"identify", "refused-open", ui.refusal};
                return;
            }
            return fail("identify", "not-found", ui.lastLine);
        }
        record.serial = engine.serialString;
        record.firmwareBefore = engine.firmwareString;
        record.bootloaderBefore = engine.bootString;
        log.Name(LogFileName(record.serial, port));
        if (progress.serial)
            progress.serial(record.serial);

        if (!settings.force && AlreadyCurrent(engine)) {
            ui.ShowStatus("Unit already current - Firmware " + engine.firmwareString + ", Boot " + engine.bootString +
                          "; nothing written");
            record.result = RecordResult::AlreadyCurrent;
            record.firmwareAfter = record.firmwareBefore;
            record.bootloaderAfter = record.bootloaderBefore;
            return;
        }
        if (!engine.MatchFirmware())
            return fail("match", "mismatch", ui.lastLine);
        sessionEnd = true;

        // What the update writes, in its order.
        std::vector<std::string> images;
        for (const std::string* file : {&engine.m_SelectedBootloaderFile, &engine.m_ApplicationFile,
                                        &engine.m_BootIniFile, &engine.m_N5OSFile, &engine.m_N5AppFile})
            if (!file->empty())
                images.push_back(*file);
        std::uint64_t total = 0;
        for (const std::string& image : images)
            total += FileBytes(image);
        ui.SetTotalBytes(total);
        auto written = [&](std::size_t count) {
            for (std::size_t i = 0; i < count && i < images.size(); ++i)
                record.images.push_back({images[i], FileSha256(images[i])});
        };

        if (progress.phase)
            progress.phase(TurnProgress::Phase::Updating);
        if (!engine.RunUpdate()) {
            written(ui.transfersDone);
            return fail("update", "update-failed", ui.lastLine);
        }
        written(images.size());

        // After the final reboot the reader comes back on its port as a new device.
        LocateHooks restarted;
        restarted.alwaysLimited = true;
        engine.LocateReader(restarted);
        IdentityBuffer buffer{};
        if (engine.locateState != 0)
            session.FirmwareString(buffer);
        record.firmwareAfter.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
        if (record.firmwareAfter.empty()) {
            ui.ShowStatus("Unit not back after the final reboot");
            return fail("restart", "not-back", ui.lastLine);
        }
        IdentityBuffer boot{};
        session.BootString(boot);
        record.bootloaderAfter.assign(boot.data(), strnlen(boot.data(), boot.size()));
        ui.ShowStatus("Unit restarted - Firmware " + record.firmwareAfter);
        if (settings.verify) {
            if (progress.phase)
                progress.phase(TurnProgress::Phase::Verifying);
            if (!engine.VerifyCopies())
                return fail("verify", "verify-difference", ui.lastLine);
        }
        record.result = RecordResult::Ok;
    };
    steps();
    if (sessionEnd)
        ui.ShowStatus(StringPrintf("Session End -  Version %s\n\n", kVersionString));
    log.Name(LogFileName(record.serial, port));
    record.end = std::chrono::system_clock::now();
    return record;
}
