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

#include "engine/interruption.h"
#include "engine/bootloader_restore.h"
#include "engine/reader_session.h"
#include "engine/string_printf.h"
#include "engine/update_engine.h"
#include "rdr/core/handle.h"
#include "rdr/flash/stream.h"

namespace {

bool Contains(const std::string& name, const std::string& text)
{
    return name.find(text) != std::string::npos;
}

bool EqualsIgnoringCase(const std::string& a, const char* b)
{
    const std::string_view other(b);
    if (a.size() != other.size())
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(other[i]))
            return false;
    return true;
}

// The part number an identity string begins with.
std::string PartNumberOf(const std::string& identity) { return identity.substr(0, 7); }

// Part numbers the PV210 readers are matched by.
constexpr const char* kPv210Bootloader = "FW31422";
constexpr const char* kPv210BootloaderFile = "FW31463";
constexpr const char* kPairedBootloader = "FW31513";
constexpr const char* kPv210Application = "FW31458";
constexpr const char* kPv210ApplicationFile = "FW31441";

// One file the update copies into the reader's flash.
struct CopyStep {
    std::string UpdateSettings::*localFile;
    const char* readerName;
    const char* erasingLine;       // shown before removing; null: the updating line is
    const char* updatingFormat;    // "%s": the local file name
    const char* removingStepText;  // step text while removing
    const char* copyingStepText;   // step text while copying; null: the removing one holds
    const char* failureFormat;     // "%d": the copy's result
    const char* successLine;
};

constexpr CopyStep kCopySteps[] = {
    {&UpdateSettings::m_ApplicationFile, "0:app.bin", "Erasing app.bin from unit",
     "Updating app.bin firmware file- %s", "Removing application firmware", "Updating application firmware",
     "Update of app.bin failed (res = %d), aborting Update", "Update of app.bin complete"},
    {&UpdateSettings::m_BootIniFile, "0:boot.ini", nullptr, "Updating boot.ini file- %s", "Updating boot.ini file",
     nullptr, "Update of boot.ini failed (res = %d), aborting Update", "Update of boot.ini complete"},
    {&UpdateSettings::m_N5OSFile, "0:N5OS.xml", nullptr, "Updating N5OS.xml file- %s", "Updating N5OS.xml file",
     nullptr, "Update of N5OS.xml failed (res = %d), aborting Update", "Update of N5OS.xml complete"},
    {&UpdateSettings::m_N5AppFile, "0:N5App.xml", nullptr, "Updating N5App.xml file- %s",
     "Updating N5App.xml file", nullptr, "Update of N5App.xml failed (res = %d), aborting Update",
     "Update of N5App.xml complete"},
};

// Size of a local file for the copy's check; 0 when it cannot be read.
long long LocalFileSize(const std::string& path)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<long long>(size);
}

}  // namespace

Outcome UpdateEngine::CheckFiles()
{
    const struct {
        const std::string& name;
        const char* missingLine;
    } checks[] = {
        {settings.m_BootloaderFile, "Bootloader File missing - "},
        {settings.m_ApplicationFile, "Application File missing - "},
        {settings.m_BootIniFile, "BootIni File missing - "},
    };
    for (const auto& check : checks) {
        std::error_code ec;
        if (!check.name.empty() && !std::filesystem::exists(check.name, ec)) {
            frontEnd_.ShowStatus(check.missingLine + check.name);
            return FailedWith(UpdateStep::Files, OutcomeKind::FileMissing, 0, check.name);
        }
    }
    return Succeeded(UpdateStep::Files);
}

namespace {

// Why a file the update would send cannot be used, or empty when it can: it
// must be a regular file that this program may read. A FIFO would block the
// update after the reader was erased, and a directory would leave an empty
// copy. A file that does not exist passes here: the steps that use it say so
// as they always did.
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
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::string("cannot be read: ") + std::strerror(errno);
    ::close(fd);
    return {};
}

}  // namespace

Outcome UpdateEngine::CheckImages()
{
    std::vector<const std::string*> files = {&m_SelectedBootloaderFile};
    for (const CopyStep& step : kCopySteps)
        files.push_back(&(settings.*step.localFile));
    for (const std::string* file : files) {
        if (file->empty())
            continue;
        if (const std::string problem = ImageProblem(*file); !problem.empty()) {
            frontEnd_.ShowStatus("Update stopped before it changed the unit - " + *file + " is " + problem);
            Outcome o = FailedWith(UpdateStep::Files, OutcomeKind::ImageFile, 0, *file);
            o.detail = problem;
            return o;
        }
    }
    return Succeeded(UpdateStep::Files);
}

bool UpdateEngine::MatchFirmware()
{
    const FrontEndPolicy& policy = frontEnd_.Policy();
    const std::string& m_BootloaderFile = settings.m_BootloaderFile;
    const std::string& m_BootloaderAltFile = settings.m_BootloaderAltFile;
    const std::string& m_ApplicationFile = settings.m_ApplicationFile;
    auto askContinue = [&](const char* subject, const std::string& readerString, const std::string& file) {
        const char* ending = policy.mismatchEnding;
        return frontEnd_.AskContinue(StringPrintf("%s firmware %s does not match file selected %s. %s", subject,
                                                  readerString.c_str(), file.c_str(), ending));
    };

    const std::string boot7 = PartNumberOf(bootString);
    m_SelectedBootloaderFile = m_BootloaderFile;
    bool bootloaderFits = false;
    const char* bootloaderSubject = "Bootloader";
    if (EqualsIgnoringCase(boot7, kPv210Bootloader)) {
        bootloaderSubject = "Bootloader PV210";
        if (Contains(m_BootloaderAltFile, kPv210BootloaderFile))
            m_SelectedBootloaderFile = m_BootloaderAltFile;
        bootloaderFits = Contains(m_BootloaderFile, kPv210BootloaderFile) ||
                         Contains(m_BootloaderAltFile, kPv210BootloaderFile);
    } else if (EqualsIgnoringCase(boot7, kPairedBootloader) && !m_BootloaderFile.empty() &&
               !m_BootloaderAltFile.empty()) {
        // Either file of the pair may carry the reader's bootloader.
        for (const std::string* file : {&m_BootloaderFile, &m_BootloaderAltFile}) {
            if (Contains(*file, boot7)) {
                m_SelectedBootloaderFile = *file;
                bootloaderFits = true;
                break;
            }
        }
    } else {
        bootloaderFits = m_BootloaderFile.empty() || Contains(m_BootloaderFile, boot7);
    }
    // A string whose query failed fits no file: the reader may be of another
    // series. (One the reader does not have is compared as it is.)
    if (!bootRead && !m_BootloaderFile.empty())
        bootloaderFits = false;
    if (!bootloaderFits && !askContinue(bootloaderSubject, bootString, m_BootloaderFile))
        return false;
    if (policy.showSelectedBootloader)
        frontEnd_.ShowStatus("Bootloader File to be used - " + m_SelectedBootloaderFile);

    const std::string fw7 = PartNumberOf(firmwareString);
    bool applicationFits = false;
    const char* applicationSubject = "Application";
    if (EqualsIgnoringCase(fw7, kPv210Application)) {
        applicationSubject = "Application PV210";
        applicationFits = Contains(m_ApplicationFile, kPv210ApplicationFile);
    } else {
        applicationFits = m_ApplicationFile.empty() || Contains(m_ApplicationFile, fw7);
    }
    if (!firmwareRead && !m_ApplicationFile.empty())
        applicationFits = false;
    return applicationFits || askContinue(applicationSubject, firmwareString, m_ApplicationFile);
}

Outcome UpdateEngine::RunUpdate()
{
    UpdateFrontEnd& ui = frontEnd_;
    const FrontEndPolicy& policy = ui.Policy();
    // From here on every open is of the reader identified: the one on its
    // port, with its serial. A session that follows no port yet takes the
    // port of the reader the locate finds first, for this update only.
    const bool pinnedHere = session_.port().empty();
    session_.Pin(PortToPin(), serialRead ? serialString : std::string());
    // Every ending lets go of that pin and tells the front end it is over.
    auto finished = [&](Outcome outcome) {
        if (pinnedHere)
            session_.Unpin();
        ui.UpdateFinished();
        return outcome;
    };
    // Why the last open of the session failed. Another reader on the pinned
    // port is named at once, before the step's own failure line.
    auto openFailure = [this, &ui](UpdateStep step) {
        if (session_.pinnedMismatch()) {
            Outcome o = FailedWith(step, OutcomeKind::OtherReader, session_.openError());
            o.expected = session_.pinnedSerial();
            o.found = session_.foundSerial();
            ui.ShowStatus(StringPrintf("Unit on port %s has serial %s, not %s - it is not updated",
                                       session_.port().c_str(), o.found.empty() ? "(unread)" : o.found.c_str(),
                                       o.expected.c_str()));
            return o;
        }
        Outcome o = FromResultCode(step, session_.openError());
        if (o.kind == OutcomeKind::Failed)
            o.kind = OutcomeKind::NotOpened;
        return o;
    };
    // Whether a soft boot restarted the reader, and why not. A refused soft
    // boot, or a reader that never left the bus, is a failed restart: the
    // reader still there is not "back". A reader that left the bus before its
    // answer was read has restarted.
    auto softBootOutcome = [&](UpdateStep step, bool booted) {
        if (booted)
            return Succeeded(step);
        if (session_.handle() == RDR_INVALID_HANDLE)
            return openFailure(step);
        if (session_.softBootError() == 0)
            return FailedWith(step, OutcomeKind::NeverLeft);
        Outcome o = FromResultCode(step, session_.softBootError());
        if (o.kind == OutcomeKind::Disconnected)
            return Succeeded(step);
        if (o.kind == OutcomeKind::Failed)
            o.kind = OutcomeKind::SoftBootRefused;
        return o;
    };

    // The dialog's update takes the reader's lock here and lets go at its
    // end; an unattended run holds it from the identification on.
    const bool lockedHere = !readerLock_.has_value();
    if (const Outcome locked = LockReader(); !locked.ok())
        return finished(locked);
    struct Unlock {
        UpdateEngine& engine;
        bool release;
        ~Unlock()
        {
            if (release)
                engine.UnlockReader();
        }
    } unlock{*this, lockedHere};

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
    bool restored = false;
    std::vector<std::string> written;  // reader names of the files copied
    auto interrupted = [&](UpdateStep next) {
        const int sig = interruption::Requested();
        std::string holds = restored ? "the new bootloader" : "its old bootloader";
        std::vector<std::string> old;
        for (const CopyStep& step : kCopySteps)
            if (!(settings.*step.localFile).empty() &&
                std::find(written.begin(), written.end(), step.readerName + 2) == written.end())
                old.push_back(step.readerName + 2);
        auto list = [](const std::vector<std::string>& names) {
            std::string text;
            for (std::size_t i = 0; i < names.size(); ++i)
                text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
            return text;
        };
        if (!written.empty())
            holds += ", the new " + list(written);
        if (!old.empty())
            holds += ", the old " + list(old);
        ui.ShowStatus(StringPrintf("Update interrupted by %s - the reader holds %s; run the update again to "
                                   "complete it",
                                   interruption::SignalName(sig), holds.c_str()));
        ui.RefreshDisplay();
        Outcome o = FailedWith(next, OutcomeKind::Interrupted, static_cast<std::uint32_t>(sig));
        return finished(o);
    };
    if (interruption::Requested() != 0)
        return interrupted(UpdateStep::Bootloader);
    if (const Outcome images = CheckImages(); !images.ok())
        return finished(images);

    ui.ShowStatus("Starting Firmware update");
    const int opened = session_.Open();
    const Outcome firstOpen = opened == 0 ? Succeeded(UpdateStep::Open) : openFailure(UpdateStep::Open);
    bootString.clear();
    if (policy.stopWhenFirstOpenFails && opened != 0) {
        ui.ShowStatus("Failed to open reader link, aborting FirmareUpdater");
        return finished(firstOpen);
    }

    // Whether the reader is open again after the soft boot. Without a
    // bootloader step the reader is the one the identification found (a
    // failed first open then shows in the first copy).
    Outcome restart = Succeeded(UpdateStep::Restart);
    if (!m_SelectedBootloaderFile.empty()) {
        ui.ShowStatus("Updating bootloader firmware file - " + m_SelectedBootloaderFile);
        ui.StepProgress();
        ui.SetStatusText("Updating bootloader firmware");
        RestoreFailure why;
        interruption::Writing(("restoring the bootloader " + m_SelectedBootloaderFile).c_str());
        const int result = N5RestoreFlash(
            session_, m_SelectedBootloaderFile,
            [&ui](std::uint64_t done, std::uint64_t total) { ui.TransferProgress(done, total); }, &why);
        interruption::Writing(nullptr);
        ui.StepProgress();
        if (result != 0) {
            ui.ShowStatus(StringPrintf("Update of bootloader failed (res = %d), aborting Update", result));
            ui.RefreshDisplay();
            Outcome o = result == kReaderNotOpened ? openFailure(UpdateStep::Bootloader)
                        : result == kImageFileProblem
                            ? FailedWith(UpdateStep::Bootloader, OutcomeKind::ImageFile, why.error)
                            : FromResultCode(UpdateStep::Bootloader, why.error);
            o.file = m_SelectedBootloaderFile;
            return finished(o);
        }
        ui.ShowStatus("Update of bootloader complete");
        restored = true;
        if (interruption::Requested() != 0)
            return interrupted(UpdateStep::Restart);
        ui.SetStatusText("Restarting Reader unit");
        ui.StepProgress();
        // A signal during the wait for the restart ends the wait: no step is
        // writing, and the reader restarts on its own.
        const Outcome boot =
            softBootOutcome(UpdateStep::Restart, session_.SoftBoot(interruption::RequestedFlag()));
        const bool booted = boot.ok();
        ui.StepProgress();
        if (booted) {
            LocateHooks restarted;
            restarted.alwaysLimited = true;
            // A program that is asked to close stops waiting for a reader that
            // is not there, as its own locate does; the update then ends as
            // for a reader that did not come back. A reader that is back is
            // updated.
            restarted.closing = ui.ClosingFlag();
            restarted.confirmWhenClosing = true;
            restarted.interrupted = interruption::RequestedFlag();
            restarted.fallbackLimit = policy.restartWaitLimit;
            LocateReader(restarted);
        }
        if (interruption::Requested() != 0)
            return interrupted(UpdateStep::Restart);
        ui.StepProgress();
        if (!booted)
            restart = boot;
        else if (locateState == 0)
            restart = FailedWith(UpdateStep::Restart, OutcomeKind::NotFound);
        else if (session_.Open() != 0)
            restart = openFailure(UpdateStep::Restart);
        else
            restart = Succeeded(UpdateStep::Restart);
        if (policy.reportBootloaderReturn) {
            ui.ShowStatus(restart.ok() ? "Update of Bootloader complete"
                                       : "Bootloader update failed, aborting FirmareUpdater");
            ui.StepProgress();
            if (!restart.ok())
                return finished(restart);
        }
    } else if (locateState == 0) {
        restart = FailedWith(UpdateStep::Restart, OutcomeKind::NotFound);
    }
    if (!policy.reportBootloaderReturn && !restart.ok()) {
        ui.ShowStatus("Bootloader update failed, aborting FirmareUpdater");
        return finished(restart);
    }

    for (const CopyStep& step : kCopySteps) {
        const std::string& localFile = settings.*step.localFile;
        if (localFile.empty()) {
            if (policy.reportSkippedFiles)
                ui.ShowStatus(step.successLine);
            continue;
        }
        if (interruption::Requested() != 0)
            return interrupted(UpdateStep::Copy);
        interruption::Writing((std::string("writing ") + (step.readerName + 2) + " from " + localFile).c_str());
        if (step.localFile == &UpdateSettings::m_ApplicationFile)
            firmwareString.clear();
        const std::string updatingLine = StringPrintf(step.updatingFormat, localFile.c_str());
        ui.ShowStatus(step.erasingLine ? step.erasingLine : updatingLine);
        ui.SetStatusText(step.removingStepText);
        // A file that is not there yet is fine: the copy creates it.
        (void)F_remove(session_.handle(), step.readerName);
        ui.StepProgress();
        if (step.erasingLine) {
            ui.ShowStatus(updatingLine);
            ui.SetStatusText(step.copyingStepText);
        }
        const long long expected = LocalFileSize(localFile);
        const auto total = static_cast<std::uint64_t>(std::max(expected, 0LL));
        ui.TransferProgress(0, total);
        const int copied = session_.CopyFile(localFile, step.readerName,
                                             [&ui, total](std::uint64_t done) { ui.TransferProgress(done, total); });
        const std::uint32_t copyError = session_.copyError();
        ui.StepProgress();
        if (copied != expected) {
            ui.ShowStatus(StringPrintf(step.failureFormat, copied));
            ui.RefreshDisplay();
            Outcome o = copied < 0 ? FromResultCode(UpdateStep::Copy, copyError)
                                   : FailedWith(UpdateStep::Copy, OutcomeKind::ShortCopy);
            if (copied >= 0)
                o.offset = copied;
            o.file = step.readerName + 2;  // without the drive
            return finished(o);
        }
        interruption::Writing(nullptr);
        written.push_back(step.readerName + 2);
        ui.ShowStatus(step.successLine);
        ui.StepProgress();
    }

    // The final reboot's lines stay as they are; whether it restarted the
    // reader is in the outcome, for whoever waits for the reader's return.
    bool rebooted = false;
    if (policy.rebootBeforeCompletedLine) {
        rebooted = session_.SoftBoot();
        ui.SetStatusText("Update of reader unit completed. Final reboot in progress");
        ui.ShowStatus("Update of unit Completed");
        ui.RefreshDisplay();
        serialString.clear();
        ui.ShowStatus("Final Reboot of unit initiated");
    } else {
        ui.ShowStatus("Update of unit Completed");
        rebooted = session_.SoftBoot();
    }
    return finished(softBootOutcome(UpdateStep::FinalReboot, rebooted));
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

Outcome UpdateEngine::VerifyCopies()
{
    Outcome first = Succeeded(UpdateStep::Verify);
    for (const CopyStep& step : kCopySteps) {
        const std::string& localFile = settings.*step.localFile;
        if (localFile.empty())
            continue;
        const char* name = step.readerName + 2;  // without the drive
        const std::string difference = CompareWithFlash(session_.handle(), localFile, step.readerName);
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
