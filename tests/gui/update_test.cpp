// The update started from the dialog: the checks and their questions, the
// worker with the progress bar and the status list, the processing lock, and
// a close while the update runs.
#include <QAbstractButton>
#include <QProgressBar>
#include <QTest>
#include <algorithm>
#include <fstream>
#include <iterator>

#include "gui/control_ids.h"
#include "tests/gui/gui_fixture.h"

namespace {

using namespace std::chrono_literals;

const std::string kEstablished = "Reader Units connection established";
const std::string kFinalReboot = "Final Reboot of unit initiated";
const std::string kStarting = "Starting Firmware update";
const std::string kWarning = "DO NOT DISCONNECT READER UNIT WHILE UPGRADE IS IN PROGRESS";

std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Update : public GuiTest {
protected:
    // A connected reader, and a record of every value the progress bar takes.
    pvsim::Reader& ConnectReader(const pvsim::ReaderConfig& cfg = MatchingReader())
    {
        pvsim::Reader& reader = sim.plug(cfg);
        OpenDialog();
        Connect();
        QObject::connect(progressBar(), &QProgressBar::valueChanged, dialog.get(),
                         [this](int value) { progress.push_back(value); });
        return reader;
    }
    QProgressBar* progressBar() const { return qobject_cast<QProgressBar*>(Control(kProgressBarId)); }
    void PressUpdate() { qobject_cast<QAbstractButton*>(Control(kUpdateButtonId))->click(); }
    bool WaitForUpdateEnd() { return WaitUntil([&] { return !dialog->updateRunning(); }, 60s); }
    std::vector<std::string> LinesFrom(std::size_t first) const
    {
        const std::vector<std::string> lines = StatusLines();
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(first, lines.size())), lines.end()};
    }

    std::vector<int> progress;
};

TEST_F(Update, RunsOnAWorkerStepsTheBarAndGivesTheButtonsBackWhenTheReaderReturns)
{
    WriteSettings({}, 3000);
    pvsim::Reader& reader = ConnectReader();
    const std::size_t before = StatusLines().size();

    PressUpdate();
    // The button returns at once; the worker goes on.
    EXPECT_TRUE(dialog->updateRunning());
    EXPECT_EQ(ControlText(kWarningLabelId), kWarning);
    EXPECT_EQ(Buttons(), (std::vector<bool>{false, false, false}));
    EXPECT_FALSE(dialog->connected());
    EXPECT_FALSE(dialog->monitorActive());
    // One step for the end, six for the bootloader, three per copied file.
    EXPECT_EQ(progressBar()->maximum(), 1 + 6 + 4 * 3);

    ASSERT_TRUE(WaitForUpdateEnd());
    EXPECT_EQ(LinesFrom(before), (std::vector<std::string>{
                                     "Bootloader File to be used - FW31479-01-03.bin",
                                     kStarting,
                                     "Updating bootloader firmware file - FW31479-01-03.bin",
                                     "Update of bootloader complete",
                                     "Update of Bootloader complete",
                                     "Erasing app.bin from unit",
                                     "Updating app.bin firmware file- FW31484-01-02.bin",
                                     "Update of app.bin complete",
                                     "Updating boot.ini file- boot.ini",
                                     "Update of boot.ini complete",
                                     "Updating N5OS.xml file- N5OS.xml",
                                     "Update of N5OS.xml complete",
                                     "Updating N5App.xml file- N5App.xml",
                                     "Update of N5App.xml complete",
                                     "Update of unit Completed",
                                     kFinalReboot,
                                 }));
    // Every step, one at a time, up to a full bar; then back to empty.
    std::vector<int> expected;
    for (int value = 1; value <= progressBar()->maximum(); ++value)
        expected.push_back(value);
    expected.push_back(0);
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(ControlText(kWarningLabelId), "");
    EXPECT_EQ(ControlText(kStepLabelId), "Update of reader unit completed. Final reboot in progress");
    for (int id : {kSerialEditId, kFirmwareEditId, kBootEditId})
        EXPECT_EQ(ControlText(id), "") << id << ": the identity is read again after the reboot";
    EXPECT_TRUE(dialog->monitorActive());
    EXPECT_EQ(Buttons(), (std::vector<bool>{false, false, false}));

    // What the reader holds now.
    for (const auto& [local, onReader] : std::vector<std::pair<std::string, std::string>>{
             {"FW31484-01-02.bin", "app.bin"},
             {"boot.ini", "boot.ini"},
             {"N5OS.xml", "N5OS.xml"},
             {"N5App.xml", "N5App.xml"}}) {
        const auto copied = reader.readFile(onReader);
        ASSERT_TRUE(copied.has_value()) << onReader;
        EXPECT_EQ(*copied, FileBytes(dir / local)) << onReader;
    }
    const std::vector<std::uint8_t> bootloader = FileBytes(dir / "FW31479-01-03.bin");
    const std::vector<std::uint8_t> bootArea = reader.bootArea();
    EXPECT_TRUE(std::equal(bootloader.begin(), bootloader.end(), bootArea.begin()));
    EXPECT_EQ(reader.softBoots(), 2u);

    // The monitor finds the rebooted reader and tests its link again.
    ASSERT_TRUE(WaitForLine(kEstablished, 2, 30s));
    EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(ControlText(kSerialEditId), "PV1234567");

    // The log has the worker's lines in the order shown.
    const std::vector<std::string> log = LogEntries();
    EXPECT_LE(FindRun(log, {"Update of unit Completed", kFinalReboot}), log.size());
}

// Two readers attached, each slow to come back from its restart: the update
// follows the reader the dialog connected to across its restarts, and the
// other reader is never written or restarted.
TEST_F(Update, WithTwoReadersOnlyTheConnectedOneIsWritten)
{
    WriteSettings({}, 3000);
    pvsim::ReaderConfig first = MatchingReader("SN0001");
    first.softBoot.returnDelay = 3000ms;
    pvsim::ReaderConfig second = MatchingReader("SN0002");
    second.softBoot.returnDelay = 3000ms;
    pvsim::Reader& a = sim.plug(first);
    pvsim::Reader& b = sim.plug(second);
    OpenDialog();
    Connect();
    const std::string serial = ControlText(kSerialEditId);
    ASSERT_TRUE(serial == "SN0001" || serial == "SN0002") << serial;
    pvsim::Reader& connected = serial == "SN0001" ? a : b;
    pvsim::Reader& other = serial == "SN0001" ? b : a;
    other.clearTrace();

    PressUpdate();
    ASSERT_TRUE(WaitForUpdateEnd());
    EXPECT_EQ(CountLines("Update of unit Completed"), 1) << testing::PrintToString(StatusLines());
    EXPECT_EQ(connected.readFile("app.bin"), FileBytes(dir / "FW31484-01-02.bin"));
    EXPECT_EQ(connected.readFile("N5App.xml"), FileBytes(dir / "N5App.xml"));
    EXPECT_EQ(connected.softBoots(), 2u);
    const std::vector<pvsim::TraceEvent> trace = other.trace();
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const pvsim::TraceEvent& e) {
                                return e.kind == pvsim::TraceEvent::Kind::Request && e.sector.has_value();
                            }),
              0)
        << "nothing was written into the other reader";
    EXPECT_EQ(other.softBoots(), 0u);
    EXPECT_EQ(other.readFile("app.bin"), std::nullopt);
}

struct AnswerCase {
    const char* what;
    bool answer;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.what; }

class Mismatch : public Update, public testing::WithParamInterface<AnswerCase> {};

TEST_P(Mismatch, AsksAndStartsOnlyOnYes)
{
    WriteSettings({}, 1024);
    pvsim::ReaderConfig cfg = MatchingReader();
    cfg.identity.firmware = "FW31999-01-02";  // not the configured application
    ConnectReader(cfg);
    boxes.answers = {GetParam().answer};
    const std::size_t before = StatusLines().size();

    PressUpdate();

    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_TRUE(boxes.shown[0].question);
    EXPECT_EQ(boxes.shown[0].caption, "PVSeriesFirmwareUpdaterApp");
    EXPECT_EQ(boxes.shown[0].text,
              "Application firmware FW31999-01-02 does not match file selected FW31484-01-02.bin. "
              "Do you wish to continue?");
    if (!GetParam().answer) {
        // Nothing started, and the list says so (the log has the question
        // and its answer instead): the monitor keeps running.
        EXPECT_EQ(LinesFrom(before), (std::vector<std::string>{"Bootloader File to be used - FW31479-01-03.bin",
                                                               "Update not started: the answer was No"}));
        const std::vector<std::string> log = LogEntries();
        EXPECT_EQ(std::count(log.begin(), log.end(), std::string("Update not started: the answer was No")), 0);
        EXPECT_FALSE(dialog->updateRunning());
        EXPECT_TRUE(dialog->connected());
        EXPECT_TRUE(dialog->monitorActive());
        EXPECT_EQ(ControlText(kWarningLabelId), "");
        EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
        EXPECT_TRUE(progress.empty());
        return;
    }
    EXPECT_TRUE(dialog->updateRunning());
    ASSERT_TRUE(WaitForUpdateEnd());
    const std::vector<std::string> lines = LinesFrom(before);
    EXPECT_LE(FindRun(lines, {kStarting}), lines.size());
    EXPECT_LE(FindRun(lines, {kFinalReboot}), lines.size());
}

INSTANTIATE_TEST_SUITE_P(Answers, Mismatch,
                         testing::Values(AnswerCase{"No", false}, AnswerCase{"Yes", true}),
                         [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.what); });

TEST_F(Update, MissingFileIsReportedAndNothingStarts)
{
    WriteSettings({}, 1024);
    ConnectReader();
    std::filesystem::remove(dir / "FW31484-01-02.bin");
    const std::size_t before = StatusLines().size();

    PressUpdate();

    EXPECT_EQ(LinesFrom(before), std::vector<std::string>{"Application File missing - FW31484-01-02.bin"});
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_FALSE(dialog->updateRunning());
    EXPECT_TRUE(dialog->monitorActive());
    EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
}

TEST_F(Update, HeldProcessingLockSkipsTheUpdateAndTheScan)
{
    WriteSettings({}, 1024);
    ConnectReader();
    const std::vector<std::string> before = StatusLines();

    // Another holder (here the test itself) keeps the lock past the wait.
    std::unique_lock held(processing);
    PressUpdate();
    EXPECT_FALSE(dialog->updateRunning());
    EXPECT_EQ(ControlText(kWarningLabelId), "");
    EXPECT_TRUE(dialog->connected());
    EXPECT_TRUE(dialog->monitorActive());

    const std::vector<std::string> afterUpdate = StatusLines();
    PressScan();
    EXPECT_EQ(StatusLines(), afterUpdate) << "the scan did nothing";
    EXPECT_TRUE(dialog->connected());
    EXPECT_TRUE(dialog->monitorActive());
    EXPECT_EQ(Buttons(), (std::vector<bool>{true, true, true}));
    // Only the match's line came before the lock was needed.
    EXPECT_EQ(afterUpdate.size(), before.size() + 1);
}

TEST_F(Update, CloseWhileTheUpdateRunsWaitsForItsEnd)
{
    WriteSettings({}, 3000);
    ConnectReader();

    PressUpdate();
    ASSERT_TRUE(dialog->updateRunning());
    qobject_cast<QAbstractButton*>(Control(kOkId))->click();
    EXPECT_TRUE(dialog->isVisible()) << "the dialog stays up while the reader is written";

    ASSERT_TRUE(WaitUntil([&] { return !dialog->isVisible(); }, 60s));
    EXPECT_FALSE(dialog->updateRunning());
    EXPECT_EQ(CountLines(kFinalReboot), 1);
    EXPECT_FALSE(dialog->monitorActive());
    const std::vector<std::string> log = LogEntries();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], kFinalReboot);
    EXPECT_EQ(log.back(), "Session End -  Version PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G\n\n");
}

// The update waits for the restarted reader without a time limit, and the
// reader does not come back: every way of closing the dialog ends the wait,
// the update ends as for a reader that is not back, and the dialog closes.
struct CloseCase {
    const char* name;
    std::function<void(PVSeriesFirmwareUpdaterDlg&)> close;
    bool sessionEnd;  // the way of closing writes "Session End"
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseDuringTheWait : public Update, public testing::WithParamInterface<CloseCase> {};

TEST_P(CloseDuringTheWait, EndsTheUpdateAsForAReaderNotBackAndCloses)
{
    GuiSettings settings;
    settings.locateUSBTimeout = 999;  // no limit: only the close ends the wait
    WriteSettings(settings, 3000);
    pvsim::ReaderConfig config = MatchingReader();
    config.softBoot.comesBack = false;
    pvsim::Reader& reader = ConnectReader(config);

    PressUpdate();
    ASSERT_TRUE(WaitForLine("Update of bootloader complete"));
    // Past the soft boot's wait for the reader to leave (about two seconds):
    // the update is now waiting for it to come back.
    ASSERT_TRUE(WaitUntil([&] { return !reader.attached(); }, 10s));
    QTest::qWait(2500);
    ASSERT_TRUE(dialog->isVisible());
    GetParam().close(*dialog);

    ASSERT_TRUE(WaitUntil([&] { return !dialog->isVisible(); }, 5s)) << "the close did not end the wait";
    EXPECT_FALSE(dialog->updateRunning());
    const std::vector<std::string> lines = StatusLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Bootloader update failed, aborting FirmareUpdater");
    const std::vector<std::string> log = LogEntries();
    ASSERT_GE(log.size(), 2u);
    if (GetParam().sessionEnd) {
        EXPECT_EQ(log[log.size() - 2], "Bootloader update failed, aborting FirmareUpdater");
        EXPECT_EQ(log.back(), "Session End -  Version PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G\n\n");
    } else {
        EXPECT_EQ(log.back(), "Bootloader update failed, aborting FirmareUpdater");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CloseDuringTheWait,
    testing::Values(CloseCase{"CloseButton",
                              [](PVSeriesFirmwareUpdaterDlg& d) {
                                  qobject_cast<QAbstractButton*>(FindControl(&d, kOkId))->click();
                              },
                              true},
                    CloseCase{"CloseRequest", [](PVSeriesFirmwareUpdaterDlg& d) { d.close(); }, true},
                    CloseCase{"Escape", [](PVSeriesFirmwareUpdaterDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); },
                              false}),
    [](const testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

}  // namespace
