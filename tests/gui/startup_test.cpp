// Start-up, ending and the About box of the dialog; the program's single
// instance.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "engine/update_engine.h"
#include "gui/control_ids.h"
#include "gui/single_instance.h"
#include "gui/updater_app.h"
#include "tests/gui/gui_fixture.h"

namespace {

// Log checks compare whole entries, so this text, including the two spaces after "Session End" and
// both trailing newlines, must match exactly what the program writes.
const std::string kSessionStart = "Session Start - Version PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G\n\n";
const std::string kSessionEnd = "Session End -  Version PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G\n\n";

using StartUp = GuiTest;

// Opens the dialog on default settings before any reader is attached, and checks that nothing is
// filled in yet while the monitor already runs.
TEST_F(StartUp, ShowsTheVersionTheSeriesCaptionAndNothingYet)
{
    WriteSettings();
    OpenDialog();

    EXPECT_EQ(dialog->windowTitle().toStdString(), kVersionString);
    EXPECT_EQ(ControlText(kScanButtonId), "Scan for LX2/HN series");
    EXPECT_EQ(ControlText(kStepLabelId), "Progress Info");
    EXPECT_EQ(ControlText(kWarningLabelId), "");
    for (int id : {kSerialEditId, kBootEditId, kFirmwareEditId})
        EXPECT_EQ(ControlText(id), "") << id;
    EXPECT_TRUE(StatusLines().empty());
    // Buttons() gives the enabled flags in the order scan, update, reset; update starts off while
    // connected() is false.
    EXPECT_EQ(Buttons(), (std::vector<bool>{true, false, true}));  // scan, update, reset
    EXPECT_EQ(qobject_cast<QProgressBar*>(Control(kProgressBarId))->value(), 0);
    EXPECT_FALSE(dialog->connected());
    EXPECT_TRUE(dialog->monitorActive());
    EXPECT_TRUE(boxes.shown.empty());

    // The settings report comes first, then the session start.
    const std::vector<std::string> log = LogEntries();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "SettingsFromIni");
    EXPECT_EQ(log.back(), kSessionStart);
}

TEST_F(StartUp, ControlsCarryTheirTextsAndIds)
{
    WriteSettings();
    OpenDialog();
    const std::vector<std::pair<int, std::string>> controls = {
        {kUpdateButtonId, "Update Reader  Files"},
        {kResetButtonId, "Reset"},
        {kOkId, "Close"},
    };
    for (const auto& [id, text] : controls)
        EXPECT_EQ(ControlText(id), text) << id;
    for (int id : {kSerialEditId, kBootEditId, kFirmwareEditId, kStatusListId, kProgressBarId})
        EXPECT_NE(Control(id), nullptr);

    // Top to bottom as the user reads them.
    std::vector<int> tops;
    // Each control's top-left corner is mapped into the dialog's coordinates, so controls inside
    // nested layouts compare on one scale; is_sorted accepts equal tops, so controls on one row
    // pass.
    for (int id : {kSerialEditId, kBootEditId, kFirmwareEditId, kUpdateButtonId, kProgressBarId, kStepLabelId,
                   kWarningLabelId, kStatusListId, kResetButtonId, kOkId})
        tops.push_back(Control(id)->mapTo(dialog.get(), QPoint(0, 0)).y());
    EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end()));
    // Reset sits to the left of the scan button and on the same row.
    EXPECT_LT(Control(kResetButtonId)->x(), Control(kScanButtonId)->x());
    EXPECT_EQ(Control(kResetButtonId)->mapTo(dialog.get(), QPoint(0, 0)).y(),
              Control(kScanButtonId)->mapTo(dialog.get(), QPoint(0, 0)).y());
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize()) << "the dialog has a fixed size";
    // The Close button is the default button, so Enter presses it; the "Enter" case of Ending
    // expects the same session end as a click.
    EXPECT_TRUE(qobject_cast<QAbstractButton*>(Control(kOkId))->property("default").toBool());
}

TEST_F(StartUp, UnrecognizedSettingsCloseTheDialogWithOnlyTheSessionEnd)
{
    GuiSettings settings;
    settings.application = "FW39999-01-02.bin";  // no series has this part number
    WriteSettings(settings);
    OpenDialog();

    // The box comes before the dialog can be used.
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "PVSeriesFirmwareUpdaterApp");
    EXPECT_EQ(boxes.shown[0].text, "Unrecognized bootloader/application firmware. Closing application.");
    EXPECT_FALSE(boxes.shown[0].question);

    // The dialog may close after OpenDialog returns, so its visibility is polled for up to five
    // seconds.
    ASSERT_TRUE(WaitUntil([&] { return !dialog->isVisible(); }, std::chrono::seconds(5)));
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    // Only the session end is logged: no settings report and no session start come before it.
    EXPECT_EQ(LogEntries(), std::vector<std::string>{kSessionEnd});
    EXPECT_FALSE(dialog->monitorActive());
}

// how names the case in output and in the test name, end performs the closing, and sessionEnd says
// whether the last log entry must be the session end or still the session start.
struct EndCase {
    const char* how;
    std::function<void(PVSeriesFirmwareUpdaterDlg&)> end;
    bool sessionEnd;
};

// Lets gtest print a case by its how text instead of its raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.how; }

class Ending : public GuiTest, public testing::WithParamInterface<EndCase> {};

// Escape ends the dialog without a session end line, the other ways write one, and the monitor
// stops in every case.
TEST_P(Ending, WritesTheSessionEndOnlyForCloseAndCloseRequests)
{
    WriteSettings();
    OpenDialog();
    GetParam().end(*dialog);

    ASSERT_TRUE(WaitUntil([&] { return !dialog->isVisible(); }, std::chrono::seconds(5)));
    const std::vector<std::string> log = LogEntries();
    ASSERT_FALSE(log.empty());
    if (GetParam().sessionEnd)
        EXPECT_EQ(log.back(), kSessionEnd);
    else
        EXPECT_EQ(log.back(), kSessionStart);
    EXPECT_FALSE(dialog->monitorActive());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Ending,
    testing::Values(
        EndCase{"Close button",
                [](PVSeriesFirmwareUpdaterDlg& d) {
                    qobject_cast<QAbstractButton*>(FindControl(&d, kOkId))->click();
                },
                true},
        EndCase{"Enter", [](PVSeriesFirmwareUpdaterDlg& d) { QTest::keyClick(&d, Qt::Key_Return); }, true},
        EndCase{"close request (Alt+F4)", [](PVSeriesFirmwareUpdaterDlg& d) { d.close(); }, true},
        EndCase{"Escape", [](PVSeriesFirmwareUpdaterDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, false}),
    [](const testing::TestParamInfo<EndCase>& info) {
        // Test names keep only the letters and digits of how, so "close request (Alt+F4)" becomes
        // "closerequestAltF4", because gtest parameter names may hold only letters, digits and
        // underscores.
        std::string name;
        for (const char* c = info.param.how; *c != '\0'; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name += *c;
        return name;
    });

// closing() is already true when close() returns, so the flag is set while the close request is
// handled.
TEST_F(StartUp, CloseRequestSetsTheClosingFlag)
{
    WriteSettings();
    OpenDialog();
    EXPECT_FALSE(dialog->closing());
    dialog->close();
    EXPECT_TRUE(dialog->closing());
}

TEST_F(StartUp, AboutBoxShowsTheVersionAndLeavesTheDialogAsItWas)
{
    WriteSettings();
    OpenDialog();
    const std::vector<std::string> logBefore = LogEntries();

    std::string aboutTitle;
    std::string aboutText;
    // The box is modal: look at it from inside its own event loop.
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        aboutTitle = box->windowTitle().toStdString();
        if (auto* label = qobject_cast<QLabel*>(FindControl(box, kAboutVersionId)))
            aboutText = label->text().toStdString();
        qobject_cast<QAbstractButton*>(FindControl(box, kOkId))->click();
    });
    // The About entry is found by its exact text among the dialog's actions; if several match, the
    // last one wins.
    QAction* about = nullptr;
    for (QAction* action : dialog->actions())
        if (action->text() == "&About PVSeriesFirmwareUpdater...")
            about = action;
    ASSERT_NE(about, nullptr) << "no About entry in the dialog's menu";
    EXPECT_EQ(about->shortcut(), QKeySequence(Qt::Key_F1));
    about->trigger();

    EXPECT_EQ(aboutTitle, "About PVSeriesFirmwareUpdater");
    EXPECT_EQ(aboutText, kVersionString);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(ControlText(kStepLabelId), "Progress Info");
    EXPECT_TRUE(StatusLines().empty());
    // An unchanged log shows that opening and closing the About box writes nothing.
    EXPECT_EQ(LogEntries(), logBefore);
}

using Program = GuiTest;

TEST_F(Program, SingleInstanceLockHasOneHolderAtATime)
{
    // The process id in the name keeps test runs that happen at the same time from sharing one
    // lock file.
    const std::string name = "pv-gui-test-lock-" + std::to_string(getpid());
    {
        // first and second are destroyed at the closing brace, which releases the lock before
        // again tries to take it.
        SingleInstanceLock first(name);
        ASSERT_TRUE(first.acquired()) << first.error();
        SingleInstanceLock second(name);
        EXPECT_FALSE(second.acquired());
        EXPECT_TRUE(second.heldElsewhere());
    }
    SingleInstanceLock again(name);
    EXPECT_TRUE(again.acquired()) << "the lock ends with its holder";
    // With XDG_RUNTIME_DIR pointing at the test folder, which the next test also sets back, the
    // lock file lies directly in that folder.
    EXPECT_EQ(SingleInstanceLock::LockPath(name), dir / (name + ".lock"));
}

// What another user may place where the lock goes neither blocks the start
// (another copy is not said to run) nor is written through: a link at the
// lock path or in place of the user's folder, another user's file or folder.
// Without a runtime folder the lock goes to a folder of the user's own, made
// 0700, in the temp folder.
TEST_F(Program, SingleInstanceLockTrustsOnlyTheUsersOwnFiles)
{
    const std::string name = "pv-gui-test-lock-" + std::to_string(getpid());
    const std::filesystem::path tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    // The user's own folder in the temp folder is named after the lock name and the uid.
    const std::filesystem::path own = tmp / (name + "-" + std::to_string(getuid()));
    const std::filesystem::path target = dir / "pointed-at";
    const char* oldTmp = getenv("TMPDIR");
    const std::string savedTmp = oldTmp ? oldTmp : "";
    // Cases run in order and build on each other: the file case deletes the first case's link, and
    // the link case removes the folder that the own-folder case created.
    const struct {
        const char* name;
        bool runtime;                 // XDG_RUNTIME_DIR set (else the temp folder is used)
        std::function<bool()> place;  // false when it needs root
        bool acquired;
        const char* error;  // in error() when not acquired
    } cases[] = {
        {"a link at the lock path", true,
         [&] { return symlink(target.c_str(), (dir / (name + ".lock")).c_str()) == 0; }, false,
         "is a symbolic link"},
        {"another user's file at the lock path", true,
         [&] {
             std::filesystem::remove(dir / (name + ".lock"));
             std::ofstream(dir / (name + ".lock")) << "";
             // Giving the file to a different uid needs root, so for other users place() returns
             // false and the case is skipped.
             return getuid() == 0 && chown((dir / (name + ".lock")).c_str(), 65534, 65534) == 0;
         },
         false, "is not a file of this user's"},
        {"the user's own folder in the temp folder", false, [] { return true; }, true, ""},
        {"a link in place of the user's folder", false,
         [&] {
             // remove_all clears the own folder from the previous case, lock file included, so the
             // link can take its name.
             std::filesystem::remove_all(own);
             std::filesystem::create_directory(target);
             return symlink(target.c_str(), own.c_str()) == 0;
         },
         false, "is not this user's own folder"},
        {"another user's folder", false,
         [&] {
             // remove deletes only the link left by the previous case, not the folder it points
             // at.
             std::filesystem::remove(own);
             return getuid() == 0 && mkdir(own.c_str(), 0700) == 0 && chown(own.c_str(), 65534, 65534) == 0;
         },
         false, "is not this user's own folder"},
    };
    // The environment is set anew for each case before its lock is built.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.runtime)
            setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        setenv("TMPDIR", tmp.c_str(), 1);
        if (!c.place()) {
            std::printf("skipped %s: needs root\n", c.name);
            continue;
        }
        SingleInstanceLock lock(name);
        EXPECT_EQ(lock.acquired(), c.acquired) << lock.error();
        // No planted file or folder may make the lock report another running copy.
        EXPECT_FALSE(lock.heldElsewhere()) << "another user's placing blocked the start";
        if (!c.acquired) {
            EXPECT_NE(lock.error().find(c.error), std::string::npos) << lock.error();
        } else {
            EXPECT_EQ(SingleInstanceLock::LockPath(name), own / (name + ".lock"));
            struct stat st {};
            ASSERT_EQ(lstat(own.c_str(), &st), 0);
            // Masking with 07777 keeps the permission and special bits and drops the file type
            // bits.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        // A lock file in target, or target turned into a regular file, would mean a link was
        // written through.
        EXPECT_FALSE(std::filesystem::exists(target / (name + ".lock"))) << "a link was followed";
        EXPECT_FALSE(std::filesystem::is_regular_file(target)) << "a link was followed";
    }
    // TMPDIR is restored, and XDG_RUNTIME_DIR goes back to the test folder rather than being
    // removed.
    if (oldTmp)
        setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}


TEST_F(Program, SecondCopyShowsTheBoxAndLeavesNoTrace)
{
    WriteSettings();
    // The test holds the program's lock itself, so the app it starts is the second copy and must
    // leave at once with exit code 0.
    SingleInstanceLock firstCopy(PVSeriesFirmwareUpdaterApp::ProgramName());
    ASSERT_TRUE(firstCopy.acquired());

    PVSeriesFirmwareUpdaterApp app(boxes);
    EXPECT_EQ(app.Run(), 0);

    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].caption, "PVSeriesFirmwareUpdaterApp");
    EXPECT_EQ(boxes.shown[0].text, "Application is already running.  Only one instance is allowed, exiting program.");
    EXPECT_TRUE(boxes.shown[0].ownerless);
    // The second copy creates no log file, and the test's own copy keeps its lock.
    EXPECT_FALSE(std::filesystem::exists(dir / "PVSeriesFirmwareUpdaterLog.txt"));
    EXPECT_TRUE(firstCopy.acquired());
}

TEST_F(Program, FirstCopyRunsTheDialogUntilItCloses)
{
    WriteSettings();
    // Close the dialog as soon as it runs.
    QTimer::singleShot(0, [] {
        QWidget* shown = QApplication::activeModalWidget();
        ASSERT_NE(shown, nullptr);
        shown->close();
    });
    PVSeriesFirmwareUpdaterApp app(boxes);
    EXPECT_EQ(app.Run(), 0);
    EXPECT_TRUE(boxes.shown.empty());
    const std::vector<std::string> log = LogEntries();
    ASSERT_GE(log.size(), 2u);
    // The session start and the session end are the last two entries, with nothing logged in
    // between.
    EXPECT_EQ(log[log.size() - 2], kSessionStart);
    EXPECT_EQ(log.back(), kSessionEnd);
    // The lock ended with the run.
    EXPECT_TRUE(SingleInstanceLock(PVSeriesFirmwareUpdaterApp::ProgramName()).acquired());
}

// The window closes while its scan tests the link: a copy started from then
// on runs, and the closing copy logs nothing after its "Session End".
TEST_F(Program, ClosedWindowLetsTheNextCopyStartWhileTheScanEnds)
{
    WriteSettings();
    sim.plug(MatchingReader());
    bool lockFreeAtClose = false;
    // The timer checks the log every 10 ms; once the last entry shows the scan is testing the
    // link, it stops itself so that it fires only once, closes the dialog and tries the lock right
    // away.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const std::vector<std::string> log = LogEntries();
        if (log.empty() || log.back() != "Unit Found - checking connection")
            return;
        poll.stop();
        QApplication::activeModalWidget()->close();
        lockFreeAtClose = SingleInstanceLock(PVSeriesFirmwareUpdaterApp::ProgramName()).acquired();
    });
    poll.start(10);
    PVSeriesFirmwareUpdaterApp app(boxes);
    EXPECT_EQ(app.Run(), 0);

    EXPECT_TRUE(lockFreeAtClose);
    const std::vector<std::string> log = LogEntries();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), kSessionEnd);
    // The link test that was running never logs its success after the session end.
    EXPECT_EQ(std::count(log.begin(), log.end(), "Reader Units connection established"), 0);
}

}  // namespace
