// MatchFirmware: which bootloader it chooses, when it asks, and in whose words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/update_engine.h"
#include "test_support.h"

namespace {

// Every expected question is a base message plus one of these two endings. The ending is picked by
// the case's policy: console questions end with kConsoleEnd and dialog questions end with
// kDialogEnd.
constexpr const char* kConsoleEnd = ". (Use -o command line param to override.)";
constexpr const char* kDialogEnd = ". Do you wish to continue?";

// A RecordingFrontEnd whose Policy() returns the policy it was built with. This lets one table
// drive both console and dialog behaviour through the same engine.
class FrontEndOf : public RecordingFrontEnd {
public:
    explicit FrontEndOf(const FrontEndPolicy& policy) : policy_(policy) {}
    const FrontEndPolicy& Policy() const override { return policy_; }

private:
    FrontEndPolicy policy_;
};

// One table row. bootString and firmwareString are what the reader reports. bootloader,
// bootloaderAlt and application are the settings' file names. goesOn is the expected proceed flag,
// selected is the expected bootloaderFile, and calls are the front-end calls expected in order.
struct MatchCase {
    const char* name;
    FrontEndPolicy kind;
    const char* bootString;
    const char* firmwareString;
    const char* bootloader;
    const char* bootloaderAlt;
    const char* application;
    bool answer;  // to every question
    bool goesOn;
    const char* selected;
    std::vector<std::string> calls;
};

// Test listings name a case by its name.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

// These build entries in the form the recording front end stores them: call name, colon, text. For
// example, Chosen("FW31463-01-00.bin") gives "ShowStatus:Bootloader File to be used -
// FW31463-01-00.bin".
std::string Ask(const std::string& text) { return "AskContinue:" + text; }
std::string Chosen(const std::string& file) { return "ShowStatus:Bootloader File to be used - " + file; }

// Short local names for the two policies so table rows stay readable.
constexpr FrontEndPolicy kConsole = kConsolePolicy;
constexpr FrontEndPolicy kDialog = kDialogPolicy;

// Matching here means the file name contains the reader string, case-sensitively, so "FW314" is
// found in "FW31484-01-03.bin" and "" in any name. Only the dialog policy announces the chosen
// bootloader. With answer false, nothing follows the first question; with true, the application
// question can come after the bootloader one, or after the dialog announcement.
const MatchCase kCases[] = {
    {"MatchingFilesDialogShowsTheChoice", kDialog, "FW31479-01-02", "FW31484-01-02", "FW31479-01-03.bin", "",
     "FW31484-01-03.bin", false, true, "FW31479-01-03.bin", {Chosen("FW31479-01-03.bin")}},
    {"MatchingFilesConsoleSaysNothing", kConsole, "FW31479-01-02", "FW31484-01-02", "FW31479-01-03.bin", "",
     "FW31484-01-03.bin", false, true, "FW31479-01-03.bin", {}},
    {"EmptyNamesPass", kConsole, "FW31479-01-02", "FW31484-01-02", "", "", "", false, true, "", {}},
    {"BootloaderMismatchConsoleStops", kConsole, "FW31492-01-00", "FW31484-01-02", "FW31479-01-03.bin", "",
     "FW31484-01-03.bin", false, false, "FW31479-01-03.bin",
     {Ask(std::string("Bootloader firmware FW31492-01-00 does not match file selected FW31479-01-03.bin") +
          kConsoleEnd)}},
    {"BootloaderMismatchDialogGoesOnWhenAsked", kDialog, "FW31492-01-00", "FW31484-01-02", "FW31479-01-03.bin", "",
     "FW31484-01-03.bin", true, true, "FW31479-01-03.bin",
     {Ask(std::string("Bootloader firmware FW31492-01-00 does not match file selected FW31479-01-03.bin") +
          kDialogEnd),
      Chosen("FW31479-01-03.bin")}},
    {"ContainmentIsCaseSensitive", kConsole, "FW31479-01-02", "FW31484-01-02", "fw31479-01-03.bin", "",
     "FW31484-01-03.bin", false, false, "fw31479-01-03.bin",
     {Ask(std::string("Bootloader firmware FW31479-01-02 does not match file selected fw31479-01-03.bin") +
          kConsoleEnd)}},
    {"Pv210TakesTheAlternativeThatFits", kDialog, "FW31422-01-00", "FW31458-01-00", "FW31513-01-00.bin",
     "FW31463-01-00.bin", "FW31441-01-00.bin", false, true, "FW31463-01-00.bin", {Chosen("FW31463-01-00.bin")}},
    {"Pv210PrefersTheAlternativeWhenBothFit", kConsole, "FW31422-01-00", "FW31458-01-00", "FW31463-01-00.bin",
     "FW31463-02-00.bin", "FW31441-01-00.bin", false, true, "FW31463-02-00.bin", {}},
    {"Pv210KeepsTheFileThatFits", kConsole, "FW31422-01-00", "FW31458-01-00", "FW31463-01-00.bin", "",
     "FW31441-01-00.bin", false, true, "FW31463-01-00.bin", {}},
    {"Pv210PartNumberEqualityIgnoresCase", kConsole, "fw31422-01-00", "FW31458-01-00", "FW31513-01-00.bin",
     "FW31463-01-00.bin", "FW31441-01-00.bin", false, true, "FW31463-01-00.bin", {}},
    {"Pv210BootloaderMismatch", kDialog, "FW31422-01-00", "FW31458-01-00", "FW31513-01-00.bin", "",
     "FW31441-01-00.bin", false, false, "FW31513-01-00.bin",
     {Ask(std::string("Bootloader PV210 firmware FW31422-01-00 does not match file selected FW31513-01-00.bin") +
          kDialogEnd)}},
    {"PairedBootloaderFoundInTheAlternative", kDialog, "FW31513-01-00", "FW31458-01-00", "FW31463-01-00.bin",
     "FW31513-01-00.bin", "FW31441-01-00.bin", false, true, "FW31513-01-00.bin", {Chosen("FW31513-01-00.bin")}},
    {"PairedBootloaderFoundInTheFirst", kConsole, "FW31513-01-00", "FW31458-01-00", "FW31513-01-00.bin",
     "FW31513-02-00.bin", "FW31441-01-00.bin", false, true, "FW31513-01-00.bin", {}},
    {"PairedBootloaderInNeitherAsksTheGeneralQuestion", kConsole, "FW31513-01-00", "FW31458-01-00",
     "FW31463-01-00.bin", "FW31463-02-00.bin", "FW31441-01-00.bin", false, false, "FW31463-01-00.bin",
     {Ask(std::string("Bootloader firmware FW31513-01-00 does not match file selected FW31463-01-00.bin") +
          kConsoleEnd)}},
    {"PairedBootloaderWithoutAlternativeFollowsTheGeneralRule", kConsole, "FW31513-01-00", "FW31458-01-00",
     "FW31463-01-00.bin", "", "FW31441-01-00.bin", false, false, "FW31463-01-00.bin",
     {Ask(std::string("Bootloader firmware FW31513-01-00 does not match file selected FW31463-01-00.bin") +
          kConsoleEnd)}},
    {"EmptyReaderStringsAreContainedInEveryName", kConsole, "", "", "FW31479-01-03.bin", "", "FW31484-01-03.bin",
     false, true, "FW31479-01-03.bin", {}},
    {"NotFoundIsSearchedForLikeAPartNumber", kDialog, "Not Found", "Not Found", "FW31479-01-03.bin", "", "", false,
     false, "FW31479-01-03.bin",
     {Ask(std::string("Bootloader firmware Not Found does not match file selected FW31479-01-03.bin") +
          kDialogEnd)}},
    {"ShortFirmwareStringIsComparedWhole", kConsole, "FW31479-01-02", "FW314", "FW31479-01-03.bin", "",
     "FW31484-01-03.bin", false, true, "FW31479-01-03.bin", {}},
    {"ApplicationMismatchConsoleStops", kConsole, "FW31479-01-02", "FW31505-01-00", "FW31479-01-03.bin", "",
     "FW31484-01-03.bin", false, false, "FW31479-01-03.bin",
     {Ask(std::string("Application firmware FW31505-01-00 does not match file selected FW31484-01-03.bin") +
          kConsoleEnd)}},
    {"Pv210ApplicationNeedsItsFile", kConsole, "FW31422-01-00", "FW31458-01-00", "FW31463-01-00.bin", "", "",
     false, false, "FW31463-01-00.bin",
     {Ask(std::string("Application PV210 firmware FW31458-01-00 does not match file selected ") + kConsoleEnd)}},
    {"Pv210ApplicationMismatchDialog", kDialog, "FW31422-01-00", "fw31458-01-00", "FW31463-01-00.bin", "",
     "FW31484-01-00.bin", true, true, "FW31463-01-00.bin",
     {Chosen("FW31463-01-00.bin"),
      Ask(std::string("Application PV210 firmware fw31458-01-00 does not match file selected FW31484-01-00.bin") +
          kDialogEnd)}},
    {"BothMismatchesAskedInTurn", kConsole, "FW31492-01-00", "FW31505-01-00", "FW31479-01-03.bin", "",
     "FW31484-01-03.bin", true, true, "FW31479-01-03.bin",
     {Ask(std::string("Bootloader firmware FW31492-01-00 does not match file selected FW31479-01-03.bin") +
          kConsoleEnd),
      Ask(std::string("Application firmware FW31505-01-00 does not match file selected FW31484-01-03.bin") +
          kConsoleEnd)}},
};

// Has no members of its own; it exists only to carry a MatchCase into each instance.
class MatchFirmwareTable : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchFirmwareTable, ChoosesAndAsks)
{
    const MatchCase& c = GetParam();
    FrontEndOf frontEnd(c.kind);
    UpdateEngine engine(frontEnd);
    ReaderIdentity identity;
    identity.boot = c.bootString;
    identity.firmware = c.firmwareString;
    // Both strings are marked as read, so every case exercises comparison rather than the unread
    // path.
    identity.bootRead = identity.firmwareRead = true;
    UpdateSettings settings;
    settings.m_BootloaderFile = c.bootloader;
    settings.m_BootloaderAltFile = c.bootloaderAlt;
    settings.m_ApplicationFile = c.application;
    // UseSettings is given the settings only after all three names are filled in, and before
    // MatchFirmware runs.
    engine.UseSettings(settings);
    // The answer must be set before the call, because any questions are asked inside
    // MatchFirmware.
    frontEnd.answer = c.answer;

    const FirmwareMatch match = engine.MatchFirmware(identity);
    EXPECT_EQ(match.proceed, c.goesOn);
    EXPECT_EQ(match.bootloaderFile, c.selected);
    // The whole call list is compared. Order and count both matter, and an empty list means no
    // front-end call at all.
    EXPECT_EQ(frontEnd.calls, c.calls);
}

// Each instance is named by the case's name, so names in kCases must be unique and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MatchFirmwareTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

// VerifyFiles looks at three names in a fixed order and stops at the first
// that is missing; a directory counts as present.
class VerifyFilesTest : public testing::Test {
protected:
    // Relative names in the settings resolve against the current directory, so it is moved into
    // the temporary directory. The destructor moves it back before the members, and thus dir, are
    // destroyed.
    VerifyFilesTest() { std::filesystem::current_path(dir.path()); }
    ~VerifyFilesTest() override { std::filesystem::current_path(previous); }

    // Captured when the members are initialised, which happens before the constructor body changes
    // the directory.
    std::filesystem::path previous = std::filesystem::current_path();
    TempDir dir;
    FrontEndOf frontEnd{kConsolePolicy};
    UpdateSettings settings;
    // Declared after frontEnd so that frontEnd exists when the engine is built from it.
    UpdateEngine engine{frontEnd};
};

// Files are created one at a time in the checked order. Each failing call therefore reports a
// different name, and the list ends up with exactly one line per call.
TEST_F(VerifyFilesTest, ReportsTheFirstMissingFileOnly)
{
    settings.m_BootloaderFile = "boot.bin";
    settings.m_ApplicationFile = "app.bin";
    settings.m_BootIniFile = "boot.ini";
    engine.UseSettings(settings);
    EXPECT_FALSE(engine.VerifyFiles());
    WriteFile(dir / "boot.bin", "b");
    EXPECT_FALSE(engine.VerifyFiles());
    WriteFile(dir / "app.bin", "a");
    EXPECT_FALSE(engine.VerifyFiles());
    // A directory satisfies the check for boot.ini, and the successful call adds no status line.
    std::filesystem::create_directory(dir / "boot.ini");
    EXPECT_TRUE(engine.VerifyFiles());
    EXPECT_EQ(frontEnd.calls, (std::vector<std::string>{"ShowStatus:Bootloader File missing - boot.bin",
                                                        "ShowStatus:Application File missing - app.bin",
                                                        "ShowStatus:BootIni File missing - boot.ini"}));
}

TEST_F(VerifyFilesTest, LeavesTheOtherNamesAlone)
{
    // Only these names are set, each naming something absent, yet the check passes and reports
    // nothing.
    settings.m_BootloaderAltFile = "missing-alt.bin";
    settings.m_N5OSFile = "missing-os.xml";
    settings.m_N5AppFile = "missing-app.xml";
    engine.UseSettings(settings);
    EXPECT_TRUE(engine.VerifyFiles());
    EXPECT_TRUE(frontEnd.calls.empty());
}

}  // namespace
