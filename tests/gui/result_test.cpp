// What the technician sees around an update: the result that stays on screen
// through the monitor's rescans, the bytes of a copy in the step line, the
// mismatch question answered with Return, the close that waits for the
// update, the settings folder, and the monitor's repeated scans.
#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <fstream>

#include "gui/control_ids.h"
#include "tests/gui/gui_fixture.h"

namespace {

using namespace std::chrono_literals;

const std::string kEstablished = "Reader Units connection established";
const std::string kLooking = "Looking for PV/DL4100 Lx2/HN/WB series unit";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Technician : public GuiTest {
protected:
    void PressUpdate() { qobject_cast<QAbstractButton*>(Control(kUpdateButtonId))->click(); }
    bool WaitForUpdateEnd() { return WaitUntil([&] { return !dialog->updateRunning(); }, 60s); }
    std::string Result() const
    {
        QWidget* label = Control(kResultLabelId);
        return label != nullptr && label->isVisible() ? ControlText(kResultLabelId) : std::string();
    }
};

// The result of an update stays until the next one starts: the monitor's
// rescan after it restores the buttons and the step line, not the result.
struct ResultCase {
    const char* name;
    bool bootloader;  // restore the bootloader first
    std::function<void(pvsim::Reader&, Technician&)> disturb;  // during the copy of app.bin
    std::vector<std::string> resultHas;
    std::string failureLine;  // empty: the update completes
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class ResultStays : public Technician, public testing::WithParamInterface<ResultCase> {};

TEST_P(ResultStays, UntilTheNextUpdateAndThroughTheRescan)
{
    const ResultCase& c = GetParam();
    GuiSettings settings;
    if (!c.bootloader)
        settings.bootloader.clear();
    WriteSettings(settings, 200 * 1024);
    pvsim::Reader& reader = sim.plug(MatchingReader());
    OpenDialog();
    Connect();

    PressUpdate();
    ASSERT_TRUE(dialog->updateRunning());
    if (c.disturb) {
        // Well into the copy of app.bin: the step line counts its bytes.
        ASSERT_TRUE(WaitUntil([&] { return Contains(ControlText(kStepLabelId), "Updating application firmware - "); },
                              30s));
        c.disturb(reader, *this);
    }
    ASSERT_TRUE(WaitForUpdateEnd());
    const std::string atEnd = Result();
    for (const std::string& part : c.resultHas)
        EXPECT_TRUE(Contains(atEnd, part)) << atEnd;
    if (!c.failureLine.empty()) {
        EXPECT_EQ(StatusLines().back(), c.failureLine);
        EXPECT_TRUE(Contains(atEnd, "UPDATE FAILED")) << atEnd;
        EXPECT_FALSE(Contains(atEnd, "COMPLETED")) << atEnd;
        // The step line names the step that failed, without a byte count
        // that stopped part way.
        EXPECT_EQ(ControlText(kStepLabelId), "Updating application firmware");
    } else {
        EXPECT_TRUE(Contains(atEnd, "UPDATE COMPLETED")) << atEnd;
    }

    // The reader comes back (replugged after an unplug) and the monitor
    // connects it again: the result is still there, with what the reader
    // says now.
    if (!reader.attached())
        reader.replug();
    ASSERT_TRUE(WaitUntil([&] { return dialog->connected(); }, 40s)) << testing::PrintToString(StatusLines());
    EXPECT_EQ(ControlText(kStepLabelId), "Unit Found - Serial PV1234567");
    const std::string later = Result();
    EXPECT_TRUE(Contains(later, "Reader PV1234567 is back: firmware FW31484-01-02, boot ")) << later;
    if (c.failureLine.empty()) {
        // Back after an update that went through: the wait is no longer
        // promised, the next step is said.
        EXPECT_TRUE(later.starts_with("\u2714 UPDATE COMPLETED.\nReader PV1234567 is back: ")) << later;
        EXPECT_FALSE(Contains(later, "once it is back")) << later;
        EXPECT_TRUE(Contains(later, "It runs its new firmware: unplug it and attach the next reader.")) << later;
    } else {
        EXPECT_TRUE(later.starts_with(atEnd)) << later;
    }

    // The next update takes it away.
    PressUpdate();
    EXPECT_EQ(Result(), "");
    ASSERT_TRUE(WaitForUpdateEnd());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ResultStays,
    testing::Values(ResultCase{"Completed", true, nullptr, {}, ""},
                    ResultCase{"FlashError", false,
                               [](pvsim::Reader& reader, Technician&) {
                                   reader.addFault(pvsim::Fault::flashStatus(
                                       pvsim::Trigger::onSector(pvsim::kSectWrite).always(), pvsim::kFlashDevice));
                               },
                               {"no application firmware", "Update Reader  Files again"},
                               "Update of app.bin failed (res = -1), aborting Update"},
                    ResultCase{"Unplugged", false, [](pvsim::Reader& reader, Technician&) { reader.unplug(); },
                               {"no application firmware", "Update Reader  Files again"},
                               "Update of app.bin failed (res = -1), aborting Update"}),
    [](const testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

// The result panel around an update: before it, what it writes against what
// the reader runs; after it, what the reader came back with, and a warning,
// not a success, when that is not what was written.
struct VersionCase {
    const char* name;
    std::string readerFirmware;
    std::string bootloader;  // the configured image; it names its version inside
    bool keepsVersion;       // the reader's restart does not take the new images
    std::string preview;
    std::string resultStart;
    std::string resultHas;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class Versions : public Technician, public testing::WithParamInterface<VersionCase> {};

// Puts the version an image names at byte 16, where the simulated reader
// finds it after its restart.
void NameVersionInside(const std::filesystem::path& image)
{
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(16);
    const std::string version = image.stem().string();
    file.write(version.data(), static_cast<std::streamsize>(version.size()));
}

TEST_P(Versions, ArePreviewedAndCheckedWhenTheReaderIsBack)
{
    const VersionCase& c = GetParam();
    GuiSettings settings;
    settings.application = "FW31484-01-03.bin";
    settings.bootloader = c.bootloader;
    WriteSettings(settings, 3000);
    NameVersionInside(dir / settings.application);
    NameVersionInside(dir / settings.bootloader);
    pvsim::ReaderConfig config = MatchingReader();
    config.identity.firmware = c.readerFirmware;
    config.softBoot.keepsVersion = c.keepsVersion;
    sim.plug(config);
    OpenDialog();
    Connect();
    EXPECT_EQ(Result(), c.preview);

    PressUpdate();
    EXPECT_EQ(Result(), "");
    ASSERT_TRUE(WaitForUpdateEnd());
    ASSERT_TRUE(WaitUntil([&] { return Contains(Result(), " is back: "); }, 40s)) << Result();
    const std::string result = Result();
    EXPECT_TRUE(result.starts_with(c.resultStart)) << result;
    EXPECT_TRUE(Contains(result, c.resultHas)) << result;
    if (c.keepsVersion) {
        EXPECT_FALSE(Contains(result, "COMPLETED")) << result;
    }
    EXPECT_FALSE(Contains(result, "once it is back")) << result;
}

INSTANTIATE_TEST_SUITE_P(
    Results, Versions,
    testing::Values(
        VersionCase{"RunsWhatWasWritten", "FW31484-01-02", "FW31479-01-03.bin", false,
                    "Update: firmware FW31484-01-02 \u2192 FW31484-01-03, boot FW31479-01-03 \u2192 FW31479-01-03.",
                    "\u2714 UPDATE COMPLETED.", "Reader PV1234567 is back: firmware FW31484-01-03, boot FW31479-01-03."},
        VersionCase{"AlreadyCurrent", "FW31484-01-03", "FW31479-01-03.bin", false,
                    "Update: firmware FW31484-01-03 \u2192 FW31484-01-03, boot FW31479-01-03 \u2192 FW31479-01-03.\n"
                    "The reader runs these versions already.",
                    "\u2714 UPDATE COMPLETED.", "is back: firmware FW31484-01-03, boot FW31479-01-03."},
        VersionCase{"KeepsItsOldVersions", "FW31484-01-02", "FW31479-01-04.bin", true,
                    "Update: firmware FW31484-01-02 \u2192 FW31484-01-03, boot FW31479-01-03 \u2192 FW31479-01-04.",
                    "\u26A0 UPDATE NOT CONFIRMED: the reader reports firmware FW31484-01-02, not FW31484-01-03; "
                    "boot FW31479-01-03, not FW31479-01-04 as written.\n"
                    "Reader PV1234567 is back: firmware FW31484-01-02, boot FW31479-01-03.",
                    "Do not use the reader as updated"}),
    [](const testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

TEST_F(Technician, StepLineCountsTheBytesOfACopy)
{
    GuiSettings settings;
    settings.bootloader.clear();
    WriteSettings(settings, 300 * 1024);
    sim.plug(MatchingReader());
    OpenDialog();
    Connect();

    std::vector<std::string> seen;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const std::string step = ControlText(kStepLabelId);
        if (step.starts_with("Updating application firmware - ") && (seen.empty() || seen.back() != step))
            seen.push_back(step);
    });
    watch.start(5);
    PressUpdate();
    ASSERT_TRUE(WaitForUpdateEnd());
    watch.stop();

    // The line moved within the one copy, and ended at the whole file.
    ASSERT_GE(seen.size(), 3u) << testing::PrintToString(seen);
    EXPECT_TRUE(Contains(seen.back(), "100% (300 of 300 KiB)")) << seen.back();
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end() - 1, [](const std::string& s) {
        return !Contains(s, " 0% ") && !Contains(s, "100%");
    })) << testing::PrintToString(seen);
}

// The real question box, answered as a hurried user does: Return.
TEST_F(Technician, ReturnAtTheMismatchQuestionLeavesTheReaderUntouchedAndIsLogged)
{
    WriteSettings({}, 1024);
    pvsim::ReaderConfig cfg = MatchingReader();
    cfg.identity.firmware = "FW31999-01-02";
    pvsim::Reader& reader = sim.plug(cfg);
    QtMessageBoxes realBoxes;
    dialog = std::make_unique<PVSeriesFirmwareUpdaterDlg>(processing, realBoxes);
    dialog->show();
    Connect();

    std::string shownText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
    QTimer::singleShot(100, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        shownText = box->text().toStdString();
        icon = box->icon();
        parent = box->parentWidget();
        QTest::keyClick(box, Qt::Key_Return);
    });
    PressUpdate();

    const std::string question =
        "Application firmware FW31999-01-02 does not match file selected FW31484-01-02.bin. Do you wish to continue?";
    EXPECT_EQ(shownText, question);
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_EQ(parent, dialog.get());
    EXPECT_FALSE(dialog->updateRunning());
    // Nothing was written to the reader, nor was it restarted.
    for (const pvsim::TraceEvent& event : reader.trace()) {
        if (event.kind != pvsim::TraceEvent::Kind::Request)
            continue;
        EXPECT_NE(event.command, pvsim::kCmdSoftBoot) << pvsim::Describe(event);
        if (event.command == pvsim::kCmdSector && event.sector) {
            EXPECT_TRUE(event.sector->op == pvsim::kSectRead || event.sector->op == pvsim::kSectInit)
                << pvsim::Describe(event);
        }
    }
    EXPECT_EQ(reader.softBoots(), 0u);
    const std::vector<std::string> log = LogEntries();
    EXPECT_LE(FindRun(log, {"Question: " + question, "Answer: No, the update does not start"}), log.size())
        << testing::PrintToString(log);
}

// A session log that cannot be written (a full file system) is said once in
// the status list, naming the file and the error; the dialog goes on.
TEST_F(Technician, ASessionLogThatCannotBeWrittenIsSaidOnceInTheList)
{
    WriteSettings({}, 1024);
    std::filesystem::create_symlink("/dev/full", dir / "PVSeriesFirmwareUpdaterLog.txt");
    sim.plug(MatchingReader());
    OpenDialog();
    Connect();
    PressScan();
    ASSERT_TRUE(WaitForLine(kEstablished, 2));

    const std::vector<std::string> lines = StatusLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("cannot write the session log ") &&
                                       Contains(line, "PVSeriesFirmwareUpdaterLog.txt: No space left on device");
                            }),
              1)
        << testing::PrintToString(lines);
}

TEST_F(Technician, CloseDuringTheUpdateSaysSoAndShowsTheResultBeforeClosing)
{
    WriteSettings({}, 3000);
    sim.plug(MatchingReader());
    OpenDialog();
    Connect();

    PressUpdate();
    ASSERT_TRUE(dialog->updateRunning());
    dialog->close();
    EXPECT_EQ(Result(), "The window will close when the update has ended.");
    ASSERT_TRUE(WaitForUpdateEnd());
    EXPECT_TRUE(dialog->isVisible()) << "the result is shown for a moment";
    EXPECT_TRUE(Contains(Result(), "UPDATE COMPLETED")) << Result();
    ASSERT_TRUE(WaitUntil([&] { return !dialog->isVisible(); }, 10s));
}

TEST_F(Technician, IdentityBoxesAreReadOnlyAndNotTheFirstFocus)
{
    WriteSettings();
    OpenDialog();
    QApplication::setActiveWindow(dialog.get());
    for (int id : {kSerialEditId, kBootEditId, kFirmwareEditId}) {
        auto* edit = qobject_cast<QLineEdit*>(Control(id));
        EXPECT_TRUE(edit->isReadOnly()) << id;
        EXPECT_FALSE(edit->focusPolicy() & Qt::TabFocus) << id;
        EXPECT_FALSE(edit->hasFocus()) << id;
    }
}

// The monitor scans every two seconds; an idle dialog without a reader does
// not grow its list or its log with each scan.
TEST_F(Technician, RepeatedScansAddTheirLinesOnceAndCountThem)
{
    WriteSettings();  // locate limit 1 s
    OpenDialog();
    ASSERT_TRUE(WaitUntil([&] { return dialog->scans() >= 4; }, 30s));
    EXPECT_EQ(StatusLines().size(), 1u) << testing::PrintToString(StatusLines());
    EXPECT_TRUE(StatusLines()[0].starts_with(kLooking + " (same for ")) << StatusLines()[0];
    {
        const std::vector<std::string> idleLog = LogEntries();
        EXPECT_EQ(std::count(idleLog.begin(), idleLog.end(), kLooking), 1) << testing::PrintToString(idleLog);
    }

    // A change of state is news again: the reader arrives.
    sim.plug(MatchingReader());
    ASSERT_TRUE(WaitForLine(kEstablished, 1, 30s));
    const std::vector<std::string> lines = StatusLines();
    EXPECT_EQ(FindRun(lines, {"Unit Found - Firmware FW31484-01-02, Boot FW31479-01-03",
                              "Unit Found - checking connection", kEstablished}),
              lines.size())
        << testing::PrintToString(lines);
    ASSERT_EQ(lines.size(), 4u) << testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with(kLooking)) << lines[0];
    const std::vector<std::string> log = LogEntries();
    EXPECT_EQ(std::count(log.begin(), log.end(), kLooking), 1) << testing::PrintToString(log);
}

// Started elsewhere (from the desktop menu: the home directory), the dialog
// says where it looked and asks for the folder; the folder is remembered, and
// the log goes only there.
TEST_F(Technician, MissingSettingsAskForTheFolderAndRememberIt)
{
    const std::filesystem::path firmware = dir / "firmware";
    std::filesystem::create_directory(firmware);
    WriteSettings();
    for (const char* name : {"PVSeriesFirmwareUpdater.ini", "FW31479-01-03.bin", "FW31484-01-02.bin", "boot.ini",
                             "N5OS.xml", "N5App.xml"})
        std::filesystem::rename(dir / name, firmware / name);
    const std::filesystem::path home = dir / "home";
    std::filesystem::create_directory(home);
    std::filesystem::current_path(home);

    // A folder without the file first, then the right one.
    boxes.folders = {dir.string(), firmware.string()};
    OpenDialog();
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_TRUE(boxes.shown[0].text.starts_with("The settings file " + (home / "PVSeriesFirmwareUpdater.ini").string() +
                                                " does not exist."))
        << boxes.shown[0].text;
    EXPECT_FALSE(boxes.shown[0].ownerless);
    EXPECT_TRUE(boxes.shown[1].text.starts_with("The settings file " + (dir / "PVSeriesFirmwareUpdater.ini").string() +
                                                " does not exist."))
        << boxes.shown[1].text;
    EXPECT_EQ(std::filesystem::current_path(), firmware);
    EXPECT_EQ(ControlText(kScanButtonId), "Scan for LX2/HN series");
    EXPECT_TRUE(dialog->monitorActive());
    dialog.reset();
    EXPECT_TRUE(std::filesystem::exists(firmware / "PVSeriesFirmwareUpdaterLog.txt"));
    EXPECT_FALSE(std::filesystem::exists(home / "PVSeriesFirmwareUpdaterLog.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "PVSeriesFirmwareUpdaterLog.txt"));

    // The next start from the home directory goes there without asking.
    std::filesystem::current_path(home);
    boxes.shown.clear();
    OpenDialog();
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_EQ(std::filesystem::current_path(), firmware);
}

// Given up: the dialog closes and writes no log anywhere.
TEST_F(Technician, MissingSettingsGivenUpCloseTheDialogWithoutALog)
{
    const std::filesystem::path home = dir / "home";
    std::filesystem::create_directory(home);
    std::filesystem::current_path(home);
    OpenDialog();
    ASSERT_EQ(boxes.shown.size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return !dialog->isVisible(); }, 5s));
    EXPECT_FALSE(dialog->monitorActive());
    EXPECT_EQ(std::filesystem::current_path(), home);
    for (const auto& folder : {home, dir})
        EXPECT_FALSE(std::filesystem::exists(folder / "PVSeriesFirmwareUpdaterLog.txt")) << folder;
}

}  // namespace
