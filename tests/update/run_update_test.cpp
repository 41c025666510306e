// RunUpdate as the dialog program runs it, with a recording front end in its
// place: the notifications in order, and each way the sequence ends. The
// console's variant is shown end to end by console_update_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include <map>

#include "engine/bootloader_restore.h"
#include "engine/interruption.h"
#include "engine/outcome_text.h"
#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/update_engine.h"
#include "rdr/flash/sector.h"
#include "rdr/open/reader_open.h"
#include "rdr/usb/platform.h"
#include "update_support.h"

namespace {

using Calls = std::vector<std::string>;

// Appends the lists in the order given, so an expected recording can be assembled from the step
// blocks below in the same order the update runs them.
Calls Concat(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const Calls& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The bootloader restore as the dialog reports it: a status and progress on each side of the
// write, then the restart line with three further progress steps. The full run and both restart
// failures expect this block whole before they diverge.
const Calls kBootloaderStep = {
    "ShowStatus:Updating bootloader firmware file - FW31479-01-03.bin",
    "StepProgress",
    "SetStatusText:Updating bootloader firmware",
    "StepProgress",
    "ShowStatus:Update of bootloader complete",
    "SetStatusText:Restarting Reader unit",
    "StepProgress",
    "StepProgress",
    "StepProgress",
};

// The erase of app.bin and the copy of the new image. The copy line reads "file- " while the
// bootloader line reads "file - ", and the recording must match each one exactly.
const Calls kApplicationStep = {
    "ShowStatus:Erasing app.bin from unit",
    "SetStatusText:Removing application firmware",
    "StepProgress",
    "ShowStatus:Updating app.bin firmware file- FW31484-01-03.bin",
    "SetStatusText:Updating application firmware",
    "StepProgress",
    "ShowStatus:Update of app.bin complete",
    "StepProgress",
};

Calls ConfigurationStep(const std::string& name, const std::string& file)
{
    return {"ShowStatus:Updating " + name + " file- " + file, "SetStatusText:Updating " + name + " file",
            "StepProgress", "StepProgress", "ShowStatus:Update of " + name + " complete", "StepProgress"};
}

class DialogUpdate : public testing::Test {
protected:
    // The engine finds the configured files by relative name, so the test switches into the
    // temporary directory first and opens the session log there.
    void SetUp() override
    {
        // Saved so TearDown can return to it before the temporary directory is removed along with
        // the members.
        previousDir = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        OpenSessionLog(dir.path(), true);

        // All four source files are written before any test runs. A test that wants a missing file
        // points a setting at a name that was never written, as the failed-copy test does.
        settings.usbProductIds = {0x0040, 0x0047, 0x0046};
        settings.locateUSBTimeout = 3000;
        settings.m_BootloaderFile = bootloaderFile = kBootloaderName;
        settings.m_ApplicationFile = kApplicationName;
        settings.m_BootIniFile = "boot.ini";
        settings.m_N5OSFile = "N5OS.xml";
        // The identity as the dialog shows it: no serial that pins the reopens.
        identity.serial = "SN0001";
        identity.firmware = "FW31484-01-02";
        identity.boot = "FW31479-01-02";
        WriteBytes(dir / kBootloaderName, bootloader);
        WriteBytes(dir / kApplicationName, application);
        WriteBytes(dir / "boot.ini", bootIni);
        WriteBytes(dir / "N5OS.xml", n5os);
    }
    // Restores the working directory. The temporary directory itself goes when the members are
    // destroyed, after this has run.
    void TearDown() override { std::filesystem::current_path(previousDir); }
    // The update of the fixture's settings, identity and bootloader image.
    Outcome Run()
    {
        engine.UseSettings(settings);
        // Clearing bootloaderFile plans the update without the bootloader step, as the later tests
        // do. Identity is the fixture's, unless a test changed it before calling.
        return engine.RunUpdate(PlanUpdate(settings, bootloaderFile, 0), identity);
    }
    // Every notification the sequence sent, in order.
    const Calls& Recorded() const { return frontEnd.calls; }

    std::filesystem::path previousDir;
    pvsim::Simulator sim;
    TempDir dir;
    // Must stay declared before engine, which holds a reference to it and is constructed from it.
    RecordingFrontEndOf frontEnd{kDialogPolicy};
    UpdateEngine engine{frontEnd};
    UpdateSettings settings;
    ReaderIdentity identity;
    std::string bootloaderFile;
    const Bytes bootloader = Image(3000, 1);
    const Bytes application = Image(5000, 2);
    const Bytes bootIni = Image(120, 3);
    // An empty image, so that one copy in the sequence transfers zero bytes.
    const Bytes n5os = Image(0, 4);
};

// Runs every step against a reader that accepts everything, then checks both the notifications and
// what ended up on the reader.
TEST_F(DialogUpdate, FullSequenceNotifiesEveryStep)
{
    pvsim::Reader& reader = sim.plug(LxReader());
    Run();

    // The order is start, bootloader, its summary line, application, boot.ini, N5OS.xml, and then
    // the closing lines after the last configuration file.
    EXPECT_EQ(Recorded(), Concat({{"ShowStatus:Starting Firmware update"},
                                  kBootloaderStep,
                                  {"ShowStatus:Update of Bootloader complete", "StepProgress"},
                                  kApplicationStep,
                                  ConfigurationStep("boot.ini", "boot.ini"),
                                  ConfigurationStep("N5OS.xml", "N5OS.xml"),
                                  // N5App.xml is not configured: the dialog skips its row silently.
                                  {"SetStatusText:Update of reader unit completed. Final reboot in progress",
                                   "ShowStatus:Update of unit Completed", "RefreshDisplay",
                                   "ShowStatus:Final Reboot of unit initiated", "UpdateFinished"}}));

    // The dialog reads the identity again after the final reboot.
    EXPECT_EQ(engine.bootString(), "");
    // The three strings are cleared rather than reread, which is why all three come out empty
    // here.
    EXPECT_EQ(engine.firmwareString(), "");
    EXPECT_EQ(engine.serialString(), "");

    // One restart follows the bootloader restore and one is the final reboot.
    EXPECT_EQ(reader.softBoots(), 2u);
    const Bytes area = reader.bootArea();
    // Only the leading bytes of the boot area are compared, the length of the image. The boot area
    // is expected to be at least that long.
    EXPECT_TRUE(std::equal(bootloader.begin(), bootloader.end(), area.begin()));
    EXPECT_EQ(reader.readFile("app.bin"), application);
    EXPECT_EQ(reader.readFile("boot.ini"), bootIni);
    EXPECT_EQ(reader.readFile("N5OS.xml"), n5os);
    // No N5App.xml setting is given, so nothing is written under that name.
    EXPECT_EQ(reader.readFile("N5App.xml"), std::nullopt);
    // The 0-byte copy is logged.
    const std::vector<std::string> log = LogEntries(dir / kSessionLogName);
    // Exactly one copy logs a return of 0: the zero-byte N5OS.xml.
    EXPECT_EQ(std::count(log.begin(), log.end(), "RdrCopyFile::F_cp() - ret = 0"), 1);
}

// A stop signal between two copies ends the update with an outcome that
// names the file it would have written next.
TEST_F(DialogUpdate, AStopBetweenCopiesNamesTheFileNotWritten)
{
    // Raises SIGTERM from inside the status call that reports app.bin complete. The stop therefore
    // lands after that copy and before boot.ini is started.
    class StopAfterApplication : public RecordingFrontEndOf {
    public:
        using RecordingFrontEndOf::RecordingFrontEndOf;
        void ShowStatus(const std::string& text) override
        {
            RecordingFrontEndOf::ShowStatus(text);
            if (text == "Update of app.bin complete")
                interruption::OnSignal(SIGTERM);
        }
    } stopping{kDialogPolicy};
    // A separate engine bound to the stopping front end. The fixture's engine and frontEnd take no
    // part in this test.
    UpdateEngine stopped{stopping};
    sim.plug(LxReader());
    stopped.UseSettings(settings);
    const Outcome outcome = stopped.RunUpdate(PlanUpdate(settings, bootloaderFile, 0), identity);
    // The interruption state is reset straight after the run, before any check, so it cannot reach
    // later tests.
    interruption::Reset();

    EXPECT_EQ(outcome.kind, OutcomeKind::Interrupted);
    EXPECT_EQ(outcome.step, UpdateStep::Copy);
    EXPECT_EQ(outcome.file, "boot.ini");
    // With SIGTERM equal to 15, for example, the text reads "interrupted by signal 15 before
    // writing boot.ini".
    EXPECT_EQ(CauseText(outcome), "interrupted by signal " + std::to_string(SIGTERM) + " before writing boot.ini");
}

// No reader is plugged into the simulator, so opening the link fails before any step begins.
TEST_F(DialogUpdate, ReaderThatCannotBeOpenedEndsAtOnce)
{
    Run();
    EXPECT_EQ(Recorded(), (Calls{"ShowStatus:Starting Firmware update",
                                 "ShowStatus:Failed to open reader link, aborting FirmareUpdater", "UpdateFinished"}));
    EXPECT_EQ(engine.bootString(), "");
}

// After the restore the reader restarts; when it is not usable again the
// sequence ends with the same line, whatever the reason.
struct RestartCase {
    const char* name;
    // Whether the reader reappears on the bus after the restart that follows the bootloader
    // restore.
    bool comesBack;
    // When false, the reader's firmware name is emptied while it is off the bus. It is then found
    // again but cannot be opened.
    bool opensAfterwards;
};

// Test listings name a case by its name.
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class DialogRestartFails : public DialogUpdate, public testing::WithParamInterface<RestartCase> {};

TEST_P(DialogRestartFails, EndsTheSequence)
{
    const RestartCase& c = GetParam();
    pvsim::ReaderConfig config = LxReader();
    config.softBoot.comesBack = c.comesBack;
    // Combined with the 1000 ms locate timeout below, a reader that does not come back is given up
    // on quickly.
    config.softBoot.returnDelay = std::chrono::milliseconds(300);
    pvsim::Reader& reader = sim.plug(config);
    settings.locateUSBTimeout = 1000;

    // A reader that comes back without a firmware name is found but cannot be
    // opened; the name changes while it is off the bus.
    std::jthread breakFirmware;
    if (!c.opensAfterwards) {
        // Polls every 2 ms until the first soft boot, then blanks the firmware name. A stop
        // request from the jthread destructor ends the wait if no soft boot ever happens; the name
        // is then still cleared.
        breakFirmware = std::jthread([&reader](std::stop_token stop) {
            while (!stop.stop_requested() && reader.softBoots() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            pvsim::Identity identity = reader.identity();
            identity.firmware = "";
            reader.setIdentity(identity);
        });
    }
    Run();

    // Both cases share this ending: the bootloader block completes in full, then the failure line
    // appears instead of the bootloader summary.
    EXPECT_EQ(Recorded(), Concat({{"ShowStatus:Starting Firmware update"},
                                  kBootloaderStep,
                                  {"ShowStatus:Bootloader update failed, aborting FirmareUpdater", "StepProgress",
                                   "UpdateFinished"}}));
    // A reader that comes back is located by series id even when it cannot be opened afterwards.
    // One that stays away is not located at all.
    EXPECT_EQ(engine.locateState(), c.comesBack ? UpdateEngine::Located::BySeriesId : UpdateEngine::Located::None);
    // The sequence stops before the application step, so app.bin is never written.
    EXPECT_EQ(reader.readFile("app.bin"), std::nullopt);
}

// Each case's name becomes the test name.
INSTANTIATE_TEST_SUITE_P(Cases, DialogRestartFails,
                         testing::Values(RestartCase{"NotBack", false, true}, RestartCase{"BackButNotOpened", true, false}),
                         [](const testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

TEST_F(DialogUpdate, FailedRestoreEndsAfterTwoSteps)
{
    pvsim::Reader& reader = sim.plug(LxReader());
    // A flash status fault on the first sector erase makes the bootloader restore fail. The
    // recording shows the code it reports.
    reader.addFault(pvsim::Fault::flashStatus(pvsim::Trigger::onSector(pvsim::kSectErase), pvsim::kFlashDevice));
    Run();
    EXPECT_EQ(Recorded(), (Calls{"ShowStatus:Starting Firmware update",
                                 "ShowStatus:Updating bootloader firmware file - FW31479-01-03.bin", "StepProgress",
                                 "SetStatusText:Updating bootloader firmware", "StepProgress",
                                 "ShowStatus:Update of bootloader failed (res = 33), aborting Update",
                                 "RefreshDisplay", "UpdateFinished"}));
    // The restore fails before the restart, so the reader is never soft-booted.
    EXPECT_EQ(reader.softBoots(), 0u);
}

TEST_F(DialogUpdate, FailedCopyEndsWithoutTheFinalReboot)
{
    pvsim::Reader& reader = sim.plug(LxReader());
    // No bootloader step runs, and N5OS.xml is sourced from a file that does not exist.
    bootloaderFile.clear();
    settings.m_N5OSFile = "missing.xml";
    Run();
    EXPECT_EQ(Recorded(), Concat({{"ShowStatus:Starting Firmware update"},
                                  kApplicationStep,
                                  ConfigurationStep("boot.ini", "boot.ini"),
                                  {"ShowStatus:Updating N5OS.xml file- missing.xml",
                                   "SetStatusText:Updating N5OS.xml file", "StepProgress", "StepProgress",
                                   "ShowStatus:Update of N5OS.xml failed (res = -1), aborting Update",
                                   "RefreshDisplay", "UpdateFinished"}}));
    // The failed copy ends the update before the final reboot.
    EXPECT_EQ(reader.softBoots(), 0u);
    // With no final reboot the serial string is left as it was, unlike the full run where it comes
    // out empty.
    EXPECT_EQ(engine.serialString(), "SN0001");
}

// The reader's flash holds an app.bin whose chain runs into the directory's
// second sector. Removing it is refused before anything changes, the copy
// cannot replace it, and the update stops there with the directory intact.
TEST_F(DialogUpdate, ApplicationChainRunningIntoTheDirectoryStopsTheUpdateAndSparesTheDirectory)
{
    pvsim::ReaderConfig cfg = LxReader();
    cfg.flash.files.push_back({"app.bin", Image(3000, 6)});
    // Enough extra entries to make the directory spill into a second sector; the ASSERT below
    // checks that it did.
    for (int i = 0; i < 55; ++i)
        cfg.flash.files.push_back({"f" + std::to_string(i), Image(10, 7)});
    pvsim::Reader& reader = sim.plug(cfg);

    std::map<std::uint16_t, Bytes> sectors;
    for (const pvsim::SectorImage& s : reader.flashSectors())
        sectors[s.logicalID] = s.bytes;
    // Reads a sector's link as the little-endian word at bytes 1020 and 1021, keeping the low 15
    // bits. For example, bytes 0x05 and 0x80 give 0x8005 & 0x7FFF = 5. A value of 0x7FFF ends the
    // chain.
    auto link = [&sectors](std::uint16_t id) {
        return static_cast<std::uint16_t>((sectors.at(id)[1020] | sectors.at(id)[1021] << 8) & 0x7FFF);
    };
    // The directory starts at logical sector 1, so its link names the directory's second sector.
    const std::uint16_t dirSecond = link(1);
    ASSERT_NE(dirSecond, 0x7FFF);
    std::uint16_t appLast = 0;
    for (const pvsim::DirEntry& e : reader.directory())
        if (e.name == "app.bin")
            appLast = e.firstID;
    ASSERT_NE(appLast, 0);
    // Follows app.bin's chain from its first sector to its last.
    while (link(appLast) != 0x7FFF)
        appLast = link(appLast);
    ASSERT_TRUE(PlatformInit());
    // A raw handle used only to patch the flash. It is closed before the update opens the reader
    // itself.
    RdrHandle patcher = RDROpenUSB();
    ASSERT_NE(patcher, RDR_INVALID_HANDLE);
    const std::uint16_t crossLink = dirSecond;
    // Overwrites the link of app.bin's last sector with the directory's second sector, so the
    // file's chain now runs into the directory.
    ASSERT_EQ(SectorWrite(patcher, 0, appLast, 1020, 2, &crossLink, nullptr), 1);
    RDRClose(patcher);
    const std::vector<pvsim::DirEntry> directoryBefore = reader.directory();
    // Taken from the snapshot read before the patch. The patch touched only app.bin's last sector,
    // so these still hold the directory's current bytes.
    const Bytes dirFirst = sectors.at(1);
    const Bytes dirSecondBytes = sectors.at(dirSecond);

    bootloaderFile.clear();
    Run();
    // The erase is announced but changes nothing, and the copy then fails with -1.
    EXPECT_EQ(Recorded(), Concat({{"ShowStatus:Starting Firmware update"},
                                  {"ShowStatus:Erasing app.bin from unit", "SetStatusText:Removing application firmware",
                                   "StepProgress", "ShowStatus:Updating app.bin firmware file- FW31484-01-03.bin",
                                   "SetStatusText:Updating application firmware", "StepProgress",
                                   "ShowStatus:Update of app.bin failed (res = -1), aborting Update", "RefreshDisplay",
                                   "UpdateFinished"}}));
    EXPECT_EQ(reader.softBoots(), 0u);
    std::map<std::uint16_t, Bytes> after;
    for (const pvsim::SectorImage& s : reader.flashSectors())
        after[s.logicalID] = s.bytes;
    ASSERT_TRUE(after.count(1) && after.count(dirSecond));
    EXPECT_EQ(after.at(1), dirFirst);
    EXPECT_EQ(after.at(dirSecond), dirSecondBytes);
    EXPECT_EQ(reader.directory().size(), directoryBefore.size());
    // The last small file is still readable, so the directory's second sector still resolves.
    EXPECT_EQ(reader.readFile("f54"), Image(10, 7));
}

// The application file loses its tail while it is being copied: the copy
// brings fewer bytes than the size taken before it, which is a failure.
class ShrinkingSourceFrontEnd : public RecordingFrontEndOf {
public:
    ShrinkingSourceFrontEnd(pvsim::Reader& reader, std::filesystem::path file)
        : RecordingFrontEndOf(kDialogPolicy), reader_(reader), file_(std::move(file))
    {
    }
    // The application step sends this status text just before the copy, so the fault and the
    // truncation are armed at the right moment.
    void SetStatusText(const std::string& text) override
    {
        RecordingFrontEndOf::SetStatusText(text);
        if (text != "Updating application firmware")
            return;
        // The copy's first sector write waits long enough for the file to be
        // cut short under it.
        reader_.addFault(pvsim::Fault::lateReply(pvsim::Trigger::onSector(pvsim::kSectWrite),
                                                 std::chrono::milliseconds(400)));
        // Waits up to 1000 × 2 ms for the delayed sector write to show in the trace. It then
        // truncates the source to 4000 bytes, even if the wait ran out.
        cutter_ = std::jthread([this] {
            for (int i = 0; i < 1000 && !FaultFired(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::filesystem::resize_file(file_, 4000);
        });
    }
    // Replacing the jthread joins the cutter, so its truncation has finished before the caller
    // goes on.
    void Join() { cutter_ = {}; }

private:
    // Any trace event that carries a fault means the delayed write has been reached.
    bool FaultFired() const
    {
        for (const pvsim::TraceEvent& e : reader_.trace())
            if (!e.fault.empty())
                return true;
        return false;
    }
    pvsim::Reader& reader_;
    std::filesystem::path file_;
    std::jthread cutter_;
};

TEST_F(DialogUpdate, SourceThatShrinksDuringTheCopyIsAMismatch)
{
    pvsim::Reader& reader = sim.plug(LxReader());
    // A 30000-byte source, replacing the 5000-byte one written in SetUp.
    WriteBytes(dir / kApplicationName, Image(30000, 5));
    ShrinkingSourceFrontEnd shrinking(reader, dir / kApplicationName);
    UpdateEngine updater(shrinking);
    // Fresh settings with only the application and boot.ini, no bootloader, and an empty identity.
    UpdateSettings shrinkingSettings;
    shrinkingSettings.m_ApplicationFile = kApplicationName;
    shrinkingSettings.m_BootIniFile = "boot.ini";
    updater.UseSettings(shrinkingSettings);
    updater.RunUpdate(PlanUpdate(shrinkingSettings, "", 0), ReaderIdentity());
    // Joined before the recording is read, so the cutter is no longer running.
    shrinking.Join();

    const Calls& calls = shrinking.calls;
    const auto failure = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.starts_with("ShowStatus:Update of app.bin failed (res = ");
    });
    ASSERT_NE(failure, calls.end()) << testing::PrintToString(calls);
    // The reported result must not be the full 30000 bytes the copy started with.
    EXPECT_NE(*failure, "ShowStatus:Update of app.bin failed (res = 30000), aborting Update");
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "ShowStatus:Update of app.bin complete"), calls.end());
    EXPECT_EQ(calls.back(), "UpdateFinished");
    EXPECT_EQ(reader.softBoots(), 0u);
}

}  // namespace
