// The checks before an update and the update sequence itself.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "engine/interruption.h"
#include "engine/bootloader_restore.h"
#include "engine/reader_session.h"
#include "engine/sleep_inhibitor.h"
#include "engine/string_printf.h"
#include "engine/outcome_text.h"
#include "engine/update_engine.h"
#include "rdr/core/handle.h"
#include "rdr/flash/stream.h"

namespace {

bool Contains(const std::string& name, const std::string& text)
{
    return name.find(text) != std::string::npos;
}

// The part number an identity string begins with.
std::string PartNumberOf(const std::string& identity) { return identity.substr(0, 7); }

// Part numbers the PV210 readers are matched by.
constexpr const char* kPv210Bootloader = "FW31422";
constexpr const char* kPv210BootloaderFile = "FW31463";
constexpr const char* kPairedBootloader = "FW31513";
constexpr const char* kPv210Application = "FW31458";
constexpr const char* kPv210ApplicationFile = "FW31441";

// Size of a local file for the copy's check; 0 when it cannot be read.
long long LocalFileSize(const std::string& path)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<long long>(size);
}

// Why the machine is kept awake, as logind lists it: the reader written.
std::string WriteReason(const std::string& port, const ReaderIdentity& identity)
{
    std::string why = "Updating the firmware of the reader";
    if (!port.empty())
        why += " on USB port " + port;
    if (identity.serialKnown())
        why += ", serial " + identity.serial;
    return why + "; it is left without firmware if the machine sleeps";
}

}  // namespace

Outcome CheckFiles(const UpdateSettings& settings)
{
    const struct {
        const std::string& name;
        const char* role;
    } checks[] = {
        {settings.m_BootloaderFile, "Bootloader"},
        {settings.m_ApplicationFile, "Application"},
        {settings.m_BootIniFile, "BootIni"},
    };
    for (const auto& check : checks) {
        std::error_code ec;
        if (!check.name.empty() && !std::filesystem::exists(check.name, ec)) {
            Outcome o = FailedWith(UpdateStep::Files, OutcomeKind::FileMissing, 0, check.name);
            o.detail = check.role;
            return o;
        }
    }
    return Succeeded(UpdateStep::Files);
}

std::string MissingFileLine(const Outcome& missing) { return missing.detail + " File missing - " + missing.file; }

Outcome UpdateEngine::CheckFiles()
{
    const Outcome files = ::CheckFiles(settings_);
    if (!files.ok())
        frontEnd_.ShowStatus(MissingFileLine(files));
    return files;
}

namespace {

// Why a file the update would send cannot be used, or empty when it can: it
// must be a regular file that this program may read. A FIFO would block the
// update after the reader was erased, and a directory would leave an empty
// copy. A file that does not exist passes here: the step that uses it fails
// and says so.
std::string ImageProblem(const std::string& name)
{
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0)
        return {};
    if (S_ISDIR(st.st_mode))
        return "a directory, not a file";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO, not a file";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    const UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.isValid())
        return std::string("cannot be read: ") + std::strerror(errno);
    return {};
}

}  // namespace

namespace {

// Before the update changes anything: every file it would send that exists
// must be a regular file this program can read.
Outcome CheckImages(const UpdatePlan& plan)
{
    for (const std::string& file : plan.Files()) {
        if (const std::string problem = ImageProblem(file); !problem.empty()) {
            Outcome o = FailedWith(UpdateStep::Files, OutcomeKind::ImageFile, 0, file);
            o.role = plan.RoleOf(file);
            o.detail = problem;
            return o;
        }
    }
    return Succeeded(UpdateStep::Files);
}

std::string ListOfNames(const std::vector<std::string>& names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

}  // namespace

std::string BootloaderFileFor(const UpdateSettings& settings, const std::string& boot)
{
    const std::string boot7 = PartNumberOf(boot);
    if (EqualsIgnoringCase(boot7, kPv210Bootloader))
        return Contains(settings.m_BootloaderAltFile, kPv210BootloaderFile) ? settings.m_BootloaderAltFile
                                                                            : settings.m_BootloaderFile;
    if (EqualsIgnoringCase(boot7, kPairedBootloader) && !settings.m_BootloaderFile.empty() &&
        !settings.m_BootloaderAltFile.empty()) {
        // Either file of the pair may carry the reader's bootloader.
        for (const std::string* file : {&settings.m_BootloaderFile, &settings.m_BootloaderAltFile})
            if (Contains(*file, boot7))
                return *file;
    }
    return settings.m_BootloaderFile;
}

FirmwareFit FitOf(const ReaderIdentity& identity, const UpdateSettings& settings)
{
    const std::string& m_BootloaderFile = settings.m_BootloaderFile;
    const std::string& m_BootloaderAltFile = settings.m_BootloaderAltFile;
    const std::string& m_ApplicationFile = settings.m_ApplicationFile;

    FirmwareFit fit;
    const std::string boot7 = PartNumberOf(identity.boot);
    fit.bootloaderFile = BootloaderFileFor(settings, identity.boot);
    if (EqualsIgnoringCase(boot7, kPv210Bootloader)) {
        fit.bootloaderSubject = "Bootloader PV210";
        fit.bootloader = Contains(m_BootloaderFile, kPv210BootloaderFile) ||
                         Contains(m_BootloaderAltFile, kPv210BootloaderFile);
    } else if (EqualsIgnoringCase(boot7, kPairedBootloader) && !m_BootloaderFile.empty() &&
               !m_BootloaderAltFile.empty()) {
        // The pair fits when the file chosen from it carries the reader's
        // bootloader.
        fit.bootloader = Contains(fit.bootloaderFile, boot7);
    } else {
        fit.bootloader = m_BootloaderFile.empty() || Contains(m_BootloaderFile, boot7);
    }
    // A string whose query failed fits no file: the reader may be of another
    // series. (One the reader does not have is compared as it is.)
    if (!identity.bootRead && !m_BootloaderFile.empty())
        fit.bootloader = false;

    const std::string fw7 = PartNumberOf(identity.firmware);
    if (EqualsIgnoringCase(fw7, kPv210Application)) {
        fit.applicationSubject = "Application PV210";
        fit.application = Contains(m_ApplicationFile, kPv210ApplicationFile);
    } else {
        fit.application = m_ApplicationFile.empty() || Contains(m_ApplicationFile, fw7);
    }
    if (!identity.firmwareRead && !m_ApplicationFile.empty())
        fit.application = false;
    return fit;
}

FirmwareMatch UpdateEngine::MatchFirmware(const ReaderIdentity& identity)
{
    const FrontEndPolicy& policy = frontEnd_.Policy();
    auto askContinue = [&](const char* subject, const std::string& readerString, const std::string& file) {
        const char* ending = policy.mismatchEnding;
        return frontEnd_.AskContinue(StringPrintf("%s firmware %s does not match file selected %s. %s", subject,
                                                  readerString.c_str(), file.c_str(), ending));
    };

    const FirmwareFit fit = FitOf(identity, settings_);
    FirmwareMatch match;
    match.bootloaderFile = fit.bootloaderFile;
    if (!fit.bootloader && !askContinue(fit.bootloaderSubject, identity.boot, settings_.m_BootloaderFile))
        return match;
    if (policy.showSelectedBootloader)
        frontEnd_.ShowStatus("Bootloader File to be used - " + match.bootloaderFile);
    match.proceed = fit.application || askContinue(fit.applicationSubject, identity.firmware, settings_.m_ApplicationFile);
    return match;
}

UpdatePlan UpdateEngine::Plan(const FirmwareMatch& match) const
{
    return PlanUpdate(settings_, match.bootloaderFile, frontEnd_.Policy().restartWaitLimit);
}

Outcome UpdateEngine::Told(Outcome o)
{
    if (o.kind == OutcomeKind::OtherReader)
        frontEnd_.ShowStatus(StringPrintf("Unit on port %s has serial %s, not %s - it is not updated",
                                          session_.port().c_str(), o.found.empty() ? "(unread)" : o.found.c_str(),
                                          o.expected.c_str()));
    return o;
}

Outcome UpdateEngine::Interrupted(UpdateStep next, const UpdatePlan& plan, const std::string& file)
{
    const int sig = interruption::Requested();
    std::string holds = restored_ ? "the new bootloader" : "its old bootloader";
    std::vector<std::string> old;
    for (const UpdatePlan::Copy& copy : plan.copies)
        if (!copy.localFile.empty() &&
            std::find(written_.begin(), written_.end(), copy.step->fileName()) == written_.end())
            old.push_back(copy.step->fileName());
    if (!written_.empty())
        holds += ", the new " + ListOfNames(written_);
    if (!old.empty())
        holds += ", the old " + ListOfNames(old);
    frontEnd_.ShowStatus(StringPrintf("Update interrupted by %s - the reader holds %s; run the update again to "
                                      "complete it",
                                      interruption::SignalName(sig), holds.c_str()));
    frontEnd_.RefreshDisplay();
    return FailedWith(next, OutcomeKind::Interrupted, static_cast<std::uint32_t>(sig), file);
}

Outcome UpdateEngine::RunUpdate(const UpdatePlan& plan, const ReaderIdentity& identity)
{
    UpdateFrontEnd& ui = frontEnd_;
    const FrontEndPolicy& policy = ui.Policy();
    identity_ = identity;
    restored_ = false;
    written_.clear();

    // From here on every open is of the reader identified: the one on its
    // port, with its serial. A session that follows no port yet takes the
    // port of the reader the locate finds first, for this update only; the
    // dialog's update takes the reader's lock here, an unattended run holds
    // it from the identification on. Every ending lets go of what was taken
    // here and tells the front end that the update is over.
    struct Scope {
        UpdateEngine& engine;
        bool pinned;
        bool locked = false;
        ~Scope()
        {
            if (locked)
                engine.UnlockReader();
            if (pinned)
                engine.session_.Unpin();
            engine.frontEnd_.UpdateFinished();
        }
    } scope{*this, session_.port().empty()};
    session_.Pin(PortToPin(), identity.serialKnown() ? identity.serial : std::string());
    scope.locked = !readerLock_.has_value();
    if (const Outcome locked = LockReader(); !locked.ok()) {
        scope.locked = false;
        return locked;
    }

    // SIGINT and SIGTERM wait for the write step in progress and stop the
    // update before the next one (interruption.h).
    struct Armed {
        Armed() { interruption::Arm(); }
        ~Armed()
        {
            interruption::Writing(nullptr);
            interruption::Disarm();
        }
    } armed;
    if (interruption::Requested() != 0) {
        if (!plan.bootloaderFile.empty())
            return Interrupted(UpdateStep::Bootloader, plan, plan.bootloaderFile);
        for (const UpdatePlan::Copy& copy : plan.copies)
            if (!copy.localFile.empty())
                return Interrupted(UpdateStep::Copy, plan, copy.step->fileName());
        return Interrupted(UpdateStep::FinalReboot, plan);
    }
    if (const Outcome images = CheckImages(plan); !images.ok()) {
        ui.ShowStatus("Update stopped before it changed the unit - " + images.file + " is " + images.detail);
        return images;
    }

    // From the first write to the end of the update, the machine must
    // neither sleep nor shut down; released before the scope's ending.
    const SleepInhibitor awake = SleepInhibitor::Take(ProgramName(), WriteReason(session_.port(), identity));

    ui.ShowStatus("Starting Firmware update");
    const Outcome firstOpen = Told(session_.Open());
    identity_.boot.clear();
    if (policy.stopWhenFirstOpenFails && !firstOpen.ok()) {
        ui.ShowStatus("Failed to open reader link, aborting FirmareUpdater");
        return firstOpen;
    }

    // Without a bootloader step the reader stays the one the identification
    // found (a failed first open then shows in the first copy).
    if (!plan.bootloaderFile.empty())
        if (Outcome bootloader = BootloaderStep(plan); !bootloader.ok())
            return bootloader;

    for (const UpdatePlan::Copy& copy : plan.copies) {
        if (copy.localFile.empty()) {
            if (policy.reportSkippedFiles)
                ui.ShowStatus(copy.step->successLine);
            continue;
        }
        if (interruption::Requested() != 0)
            return Interrupted(UpdateStep::Copy, plan, copy.step->fileName());
        if (Outcome copied = Copy(copy); !copied.ok())
            return copied;
    }
    return FinalReboot();
}

Outcome UpdateEngine::BootloaderStep(const UpdatePlan& plan)
{
    UpdateFrontEnd& ui = frontEnd_;
    const FrontEndPolicy& policy = ui.Policy();
    if (Outcome restore = Restore(plan); !restore.ok())
        return restore;
    if (interruption::Requested() != 0)
        return Interrupted(UpdateStep::Restart, plan);
    const Outcome restart = Restart(plan);
    if (restart.kind == OutcomeKind::Interrupted)
        return Interrupted(UpdateStep::Restart, plan);
    if (policy.reportBootloaderReturn) {
        ui.ShowStatus(restart.ok() ? "Update of Bootloader complete"
                                   : "Bootloader update failed, aborting FirmareUpdater");
        ui.StepProgress();
    } else if (!restart.ok()) {
        ui.ShowStatus("Bootloader update failed, aborting FirmareUpdater");
    }
    return restart;
}

Outcome UpdateEngine::Restore(const UpdatePlan& plan)
{
    UpdateFrontEnd& ui = frontEnd_;
    ui.ShowStatus("Updating bootloader firmware file - " + plan.bootloaderFile);
    ui.StepProgress();
    ui.SetStatusText("Updating bootloader firmware");
    interruption::Writing(("restoring the bootloader " + plan.bootloaderFile).c_str());
    const RestoreResult restored = N5RestoreFlash(
        session_, plan.bootloaderFile, [&ui](std::uint64_t done, std::uint64_t total) { ui.TransferProgress(done, total); });
    interruption::Writing(nullptr);
    ui.StepProgress();
    if (restored.result != 0) {
        // Another reader on the port is named before the step's own line.
        Told(restored.outcome);
        ui.ShowStatus(StringPrintf("Update of bootloader failed (res = %d), aborting Update", restored.result));
        ui.RefreshDisplay();
        return restored.outcome;
    }
    ui.ShowStatus("Update of bootloader complete");
    restored_ = true;
    return restored.outcome;
}

Outcome UpdateEngine::Restart(const UpdatePlan& plan)
{
    UpdateFrontEnd& ui = frontEnd_;
    ui.SetStatusText("Restarting Reader unit");
    ui.StepProgress();
    // A signal during the wait for the restart ends the wait: no step is
    // writing, and the reader restarts on its own.
    const Outcome boot = Told(session_.SoftBoot(UpdateStep::Restart, interruption::RequestedFlag()));
    ui.StepProgress();
    Outcome back = boot.ok() ? WaitForReturn(plan, UpdateStep::Restart, interruption::RequestedFlag()) : boot;
    if (interruption::Requested() != 0)
        return FailedWith(UpdateStep::Restart, OutcomeKind::Interrupted);
    ui.StepProgress();
    if (!boot.ok())
        return boot;
    // The reader is opened whether or not the wait saw it come back: the open
    // decides, and its failure is in the session log.
    const Outcome opened = Told(session_.Open(UpdateStep::Restart));
    if (!back.ok() && !opened.ok())
        return back;
    return opened;
}

Outcome UpdateEngine::Copy(const UpdatePlan::Copy& copy)
{
    UpdateFrontEnd& ui = frontEnd_;
    const CopyStep& step = *copy.step;
    interruption::Writing((std::string("writing ") + step.fileName() + " from " + copy.localFile).c_str());
    if (step.localFile == &UpdateSettings::m_ApplicationFile)
        identity_.firmware.clear();
    const std::string updatingLine = StringPrintf(step.updatingFormat, copy.localFile.c_str());
    ui.ShowStatus(step.erasingLine ? step.erasingLine : updatingLine);
    ui.SetStatusText(step.removingStepText);
    // A file that is not there yet is fine: the copy creates it.
    (void)F_remove(session_.handle(), step.readerName);
    ui.StepProgress();
    if (step.erasingLine) {
        ui.ShowStatus(updatingLine);
        ui.SetStatusText(step.copyingStepText);
    }
    const auto total = static_cast<std::uint64_t>(std::max(LocalFileSize(copy.localFile), 0LL));
    ui.TransferProgress(0, total);
    const CopyResult copied = session_.CopyFile(copy.localFile, step.readerName,
                                                [&ui, total](std::uint64_t done) { ui.TransferProgress(done, total); });
    ui.StepProgress();
    if (!copied.outcome.ok()) {
        ui.ShowStatus(StringPrintf(step.failureFormat, copied.result));
        ui.RefreshDisplay();
        return copied.outcome;
    }
    interruption::Writing(nullptr);
    written_.push_back(step.fileName());
    ui.ShowStatus(step.successLine);
    ui.StepProgress();
    return copied.outcome;
}

Outcome UpdateEngine::FinalReboot()
{
    UpdateFrontEnd& ui = frontEnd_;
    // The final reboot's lines come in the program's order; whether it
    // restarted the reader is in the outcome, for whoever waits for the
    // reader's return.
    Outcome rebooted;
    if (ui.Policy().rebootBeforeCompletedLine) {
        rebooted = session_.SoftBoot(UpdateStep::FinalReboot);
        ui.SetStatusText("Update of reader unit completed. Final reboot in progress");
        ui.ShowStatus("Update of unit Completed");
        ui.RefreshDisplay();
        identity_.serial.clear();
        ui.ShowStatus("Final Reboot of unit initiated");
    } else {
        ui.ShowStatus("Update of unit Completed");
        rebooted = session_.SoftBoot(UpdateStep::FinalReboot);
    }
    return Told(rebooted);
}

namespace {

constexpr std::size_t kVerifyChunk = 64 * 1024;

struct FlashFileCloser {
    void operator()(FlashFile* file) const { F_fclose(file); }
};

// Why the reader's copy of a file differs from the local one; empty when it
// does not. Reads both in chunks: the image is never held as a whole.
std::string CompareWithFlash(RdrHandle hdl, const std::string& localPath, const char* readerName)
{
    std::FILE* localRaw = std::fopen(localPath.c_str(), "rb");
    if (localRaw == nullptr)
        return "cannot read " + localPath;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> local(localRaw, std::fclose);
    const std::unique_ptr<FlashFile, FlashFileCloser> flash(F_fopen(hdl, readerName, "rb"));
    if (!flash)
        return StringPrintf("cannot open it on the unit (res = 0x%08X)", RDRGetLastError());

    std::vector<unsigned char> want(kVerifyChunk), got(kVerifyChunk);
    long long offset = 0;
    for (;;) {
        const std::size_t wanted = std::fread(want.data(), 1, want.size(), local.get());
        if (std::ferror(local.get()))
            return "cannot read " + localPath;
        const int read = F_fread(got.data(), 1, static_cast<int>(got.size()), flash.get());
        if (read < 0 || F_ferror(flash.get()) == 1)
            return StringPrintf("read error on the unit at byte %lld (res = 0x%08X)", offset, RDRGetLastError());
        const std::size_t common = std::min(wanted, static_cast<std::size_t>(read));
        const auto diff = std::mismatch(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(common), got.begin());
        if (diff.first != want.begin() + static_cast<std::ptrdiff_t>(common))
            return StringPrintf("differs at byte %lld", offset + (diff.first - want.begin()));
        if (static_cast<std::size_t>(read) < wanted)
            return StringPrintf("the unit holds %lld bytes, the file %lld", offset + read, LocalFileSize(localPath));
        if (static_cast<std::size_t>(read) > wanted)
            return StringPrintf("the unit holds more than the file's %lld bytes",
                                offset + static_cast<long long>(wanted));
        offset += static_cast<long long>(wanted);
        // A chunk shorter than asked for is the end of both files.
        if (wanted < want.size())
            return {};
    }
}

}  // namespace

Outcome UpdateEngine::VerifyCopies(const UpdatePlan& plan)
{
    Outcome first = Succeeded(UpdateStep::Verify);
    for (const UpdatePlan::Copy& copy : plan.copies) {
        const std::string& localFile = copy.localFile;
        if (localFile.empty())
            continue;
        const char* name = copy.step->fileName();
        const std::string difference = CompareWithFlash(session_.handle(), localFile, copy.step->readerName);
        if (difference.empty()) {
            frontEnd_.ShowStatus(StringPrintf("Verify of %s complete", name));
        } else {
            frontEnd_.ShowStatus(StringPrintf("Verify of %s failed - %s", name, difference.c_str()));
            if (first.ok()) {
                first = FailedWith(UpdateStep::Verify, OutcomeKind::VerifyDifference, 0, name);
                first.detail = difference;
            }
        }
    }
    return first;
}
