/*
 * Shared fixture for the GUI tests: one QApplication for the whole process, message boxes that
 * record every box and replay queued answers, and a GuiTest base that gives each test a private
 * temporary directory as its working folder, runtime folder and settings location. Tests build the
 * dialog, find its controls by id through FindControl, read the status list and the session log,
 * and wait by spinning the Qt event loop. Teardown has a fixed order: the dialog is destroyed
 * first, then the old working folder is restored, then the directory is removed.
 */
#include "tests/gui/gui_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSettings>
#include <QTest>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "gui/control_ids.h"
#include "rdr/usb/platform.h"

namespace {

// One Qt application for the whole test process, on the offscreen platform
// unless the caller chose another.
class QtEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // An existing QT_QPA_PLATFORM is left alone, so a developer can run the tests on a real
        // display.
        if (std::getenv("QT_QPA_PLATFORM") == nullptr)
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // These are static because QApplication keeps references to argc and argv for its whole
        // lifetime, so they must outlive app_.
        static int argc = 1;
        static char name[] = "gui_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        // PlatformInit runs only after the QApplication exists; a failure stops the environment's
        // setup.
        ASSERT_TRUE(PlatformInit());
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

// Registering at static initialisation puts the environment in place before any test runs; gtest
// takes ownership of the object.
[[maybe_unused]] testing::Environment* const kQtEnvironment =
    testing::AddGlobalTestEnvironment(new QtEnvironment);

std::filesystem::path MakeTempDir()
{
    std::random_device random;
    // create_directory returns false when the path already exists, so the loop only ends with a
    // freshly made directory.
    for (;;) {
        auto path = std::filesystem::temp_directory_path() /
                    ("pv-gui-test-" + std::to_string(random()) + std::to_string(random()));
        // Closed to others, as a runtime folder is.
        if (std::filesystem::create_directory(path)) {
            // The replace option sets exactly owner read, write and execute (0700), dropping any
            // default group or other bits.
            std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
            return path;
        }
    }
}

// Each byte is (i * 31 + seed) & 0xFF. With seed 1 the file starts 1, 32, 63, so files given
// different seeds differ.
void WriteBytes(const std::filesystem::path& path, std::size_t size, unsigned seed)
{
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i)
        out.put(static_cast<char>((i * 31 + seed) & 0xFF));
}

}  // namespace

void ScriptedBoxes::Inform(QWidget* owner, const std::string& caption, const std::string& text)
{
    // Inform is recorded as not a question; ownerless is true exactly when no owner widget was
    // passed.
    shown.push_back({caption, text, false, owner == nullptr});
}

bool ScriptedBoxes::AskYesNo(QWidget* owner, const std::string& caption, const std::string& text)
{
    shown.push_back({caption, text, true, owner == nullptr});
    // Queued answers are used front first, and once they run out every further question gets
    // defaultAnswer.
    if (answers.empty())
        return defaultAnswer;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
}

std::string ScriptedBoxes::ChooseFolder(QWidget* owner, const std::string& caption, const std::string& text,
                                        const std::string&)
{
    // The folder chooser is recorded as a question. With no folder queued it returns an empty
    // string, and its fourth argument is ignored.
    shown.push_back({caption, text, true, owner == nullptr});
    if (folders.empty())
        return {};
    std::string folder = folders.front();
    folders.pop_front();
    return folder;
}

pvsim::ReaderConfig MatchingReader(const std::string& serial)
{
    // Only the product id and the serial are set; every other field keeps the ReaderConfig
    // defaults.
    pvsim::ReaderConfig cfg;
    cfg.identity.productId = 0x0047;
    cfg.identity.serial = serial;
    return cfg;
}

GuiTest::GuiTest() : dir(MakeTempDir()), oldDir_(std::filesystem::current_path())
{
    // Relative paths such as the ini file and the session log now resolve inside this test's
    // directory.
    std::filesystem::current_path(dir);
    // The single-instance lock of this test stays in this test's directory,
    // and so does what the dialog remembers.
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString((dir / "config").string()));
}

GuiTest::~GuiTest()
{
    // The dialog's engine closes its reader, before the simulated reader goes.
    dialog.reset();
    // The working folder is restored before the directory is removed; errors are swallowed so the
    // destructor cannot throw.
    std::filesystem::current_path(oldDir_);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

void GuiTest::WriteSettings(const GuiSettings& settings, std::size_t fileSize)
{
    std::ofstream ini(dir / "PVSeriesFirmwareUpdater.ini");
    // The ini always has the timeout and a [Files] header, even when no file entries follow.
    ini << "[InitSettings]\nlocateUSBTimeout=" << settings.locateUSBTimeout << "\n[Files]\n";
    unsigned seed = 1;
    auto entry = [&](const char* key, const std::string& name) {
        // An empty name writes neither an ini key nor a file. Seeds are only used up by files that
        // are written, so with no bootloader the application gets seed 1.
        if (name.empty())
            return;
        ini << key << "=" << name << "\n";
        WriteBytes(dir / name, fileSize, seed++);
    };
    entry("bootloader", settings.bootloader);
    entry("application", settings.application);
    entry("boot.ini", settings.bootIni);
    entry("N5OS.xml", settings.n5os);
    entry("N5App.xml", settings.n5app);
}

PVSeriesFirmwareUpdaterDlg& GuiTest::OpenDialog()
{
    // Any dialog left from earlier in the test is replaced.
    dialog = std::make_unique<PVSeriesFirmwareUpdaterDlg>(processing, boxes);
    dialog->show();
    return *dialog;
}

QWidget* GuiTest::Control(int id) const
{
    QWidget* control = FindControl(dialog.get(), id);
    // This is EXPECT rather than ASSERT, so the test continues and the caller receives null.
    EXPECT_NE(control, nullptr) << "no control " << id;
    return control;
}

std::string GuiTest::ControlText(int id) const
{
    QWidget* control = Control(id);
    // The control types are tried in order: line edit, then label, then button; anything else is a
    // failure with empty text.
    if (auto* edit = qobject_cast<QLineEdit*>(control))
        return edit->text().toStdString();
    if (auto* label = qobject_cast<QLabel*>(control))
        return label->text().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        return button->text().toStdString();
    ADD_FAILURE() << "control " << id << " has no text";
    return {};
}

bool GuiTest::Enabled(int id) const { return Control(id)->isEnabled(); }

std::vector<bool> GuiTest::Buttons() const
{
    // The order is Scan, Update, Reset.
    return {Enabled(kScanButtonId), Enabled(kUpdateButtonId), Enabled(kResetButtonId)};
}

std::vector<std::string> GuiTest::StatusLines() const
{
    auto* list = qobject_cast<QListWidget*>(Control(kStatusListId));
    std::vector<std::string> lines;
    // The null check makes a missing or wrongly typed list give an empty vector, since Control has
    // already reported the missing control.
    for (int i = 0; list != nullptr && i < list->count(); ++i)
        lines.push_back(list->item(i)->text().toStdString());
    return lines;
}

int GuiTest::CountLines(const std::string& text) const
{
    int count = 0;
    for (const std::string& line : StatusLines())
        count += line == text ? 1 : 0;
    return count;
}

// The log is split into entries, each starting at a stamp "\nHH:MM:SS - " of 12 characters. For
// example, "\n10:00:01 - A\n10:00:02 - B" gives "A" and "B". A newline not followed by a stamp
// stays inside its entry.
std::vector<std::string> GuiTest::LogEntries() const
{
    std::ifstream in(dir / kSessionLogName, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    // An entry opens with "\nHH:MM:SS - ".
    auto stampAt = [&](std::size_t pos) {
        // In kShape each '0' stands for any digit. sizeof counts the terminating NUL, which is why
        // the loop compares 12 characters.
        static constexpr char kShape[] = "\n00:00:00 - ";
        if (pos + sizeof kShape - 1 > text.size())
            return false;
        for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
            const char c = text[pos + i];
            if (kShape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i])
                return false;
        }
        return true;
    };
    constexpr std::size_t kStampLength = 12;
    std::vector<std::string> entries;
    // A non-empty log must begin with a stamp, which means its first byte is a newline.
    EXPECT_TRUE(text.empty() || stampAt(0)) << "log does not start with an entry";
    std::size_t begin = std::string::npos;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] != '\n' || !stampAt(pos))
            continue;
        if (begin != std::string::npos)
            entries.push_back(text.substr(begin, pos - begin));
        // The entry text starts after the stamp, and pos jumps over the rest of the stamp; the
        // loop's ++pos makes up the last step.
        begin = pos + kStampLength;
        pos += kStampLength - 1;
    }
    if (begin != std::string::npos)
        entries.push_back(text.substr(begin));
    return entries;
}

bool GuiTest::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    // qWaitFor keeps processing events while it polls done, and returns done's final value. The
    // timeout is passed as an int of milliseconds.
    return QTest::qWaitFor(done, static_cast<int>(timeout.count()));
}

bool GuiTest::WaitForLine(const std::string& text, int count, std::chrono::milliseconds timeout)
{
    // This succeeds once at least count exact copies of the line are present, not exactly count.
    return WaitUntil([&] { return CountLines(text) >= count; }, timeout);
}

void GuiTest::PressScan() { qobject_cast<QAbstractButton*>(Control(kScanButtonId))->click(); }

void GuiTest::Connect()
{
    PressScan();
    // connected() is checked straight after the click, with no event processing in between.
    ASSERT_TRUE(dialog->connected()) << "no reader connected; status lines:\n"
                                     << testing::PrintToString(StatusLines());
}

// Returns the index just past the first match of expected at or after from. For example, lines
// {a,b,c} with expected {b,c} from 0 gives 3. No match gives lines.size()+1, a value no match can
// produce.
std::size_t FindRun(const std::vector<std::string>& lines, const std::vector<std::string>& expected,
                    std::size_t from)
{
    for (std::size_t start = from; start + expected.size() <= lines.size(); ++start) {
        if (std::equal(expected.begin(), expected.end(), lines.begin() + static_cast<std::ptrdiff_t>(start)))
            return start + expected.size();
    }
    return lines.size() + 1;
}
