#include "console/console_updater.h"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/session_log.h"
#include "test_support.h"

namespace {

struct ArgsCase {
    std::vector<std::string> args;  // after the program name
    bool override;
};

void PrintTo(const ArgsCase& c, std::ostream* os)
{
    *os << "args:";
    for (const std::string& arg : c.args)
        *os << " '" << arg << "'";
}

class OverrideOption : public testing::TestWithParam<ArgsCase> {};

TEST_P(OverrideOption, OnlyAnExactFirstArgumentCounts)
{
    std::vector<const char*> argv{"PVSeriesFirmwareUpdaterConsole"};
    for (const std::string& arg : GetParam().args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    EXPECT_EQ(OverrideRequested(static_cast<int>(argv.size() - 1), argv.data()), GetParam().override);
}

INSTANTIATE_TEST_SUITE_P(Table, OverrideOption,
                         testing::Values(ArgsCase{{}, false},
                                         ArgsCase{{"-o"}, true},
                                         ArgsCase{{"-o", "extra"}, true},
                                         ArgsCase{{"-O"}, false},
                                         ArgsCase{{"-o1"}, false},
                                         ArgsCase{{"-override"}, false},
                                         ArgsCase{{"/o"}, false},
                                         ArgsCase{{"-"}, false},
                                         ArgsCase{{""}, false},
                                         ArgsCase{{" -o"}, false},
                                         ArgsCase{{"x", "-o"}, false}));

struct AskCase {
    bool overrideMismatch;
    bool goesOn;
    std::string output;
};

void PrintTo(const AskCase& c, std::ostream* os) { *os << (c.overrideMismatch ? "with -o" : "without -o"); }

class ConsoleAsk : public testing::TestWithParam<AskCase> {};

TEST_P(ConsoleAsk, PrintsTheQuestionAndDecidesByTheOverride)
{
    TempDir dir;
    OpenSessionLog(dir.path(), true);
    ConsoleUpdater console(GetParam().overrideMismatch);

    testing::internal::CaptureStdout();
    const bool goesOn = console.AskContinue("Firmware 100% wrong?");
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(goesOn, GetParam().goesOn);
    EXPECT_EQ(output, GetParam().output);
    std::vector<std::string> logged;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        logged.push_back(line);
    EXPECT_EQ(LogEntries(dir / kSessionLogName), logged);
}

INSTANTIATE_TEST_SUITE_P(Table, ConsoleAsk,
                         testing::Values(AskCase{false, false, "Firmware 100% wrong?\n"},
                                         AskCase{true, true, "Firmware 100% wrong?\nOverride option selected\n"}));

// The console program itself, run in a directory of its own.
class ConsoleProgram : public testing::Test {
protected:
    ProgramResult Run(const std::vector<std::string>& args = {})
    {
        return RunProgram(PV_CONSOLE_PATH, args, dir.path());
    }
    TempDir dir;
};

const std::string kSessionStart =
    "Session Start - Version PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G\n\n";

TEST_F(ConsoleProgram, WithoutSettingsReportsTheUnrecognisedFile)
{
    const ProgramResult result = Run();
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, kSessionStart + "\n" +
                                 "Mismatch or unrecognized firmware in the ./PVSeriesFirmwareUpdater.ini file\n");
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(LogEntries(dir / kSessionLogName),
              (std::vector<std::string>{
                  kSessionStart, "Mismatch or unrecognized firmware in the ./PVSeriesFirmwareUpdater.ini file"}));
}

// "--help" and "--version" answer and end, only as the exact first argument;
// anything else is a run, which opens the log.
struct InformationCase {
    std::vector<std::string> args;
    std::string outputStart;  // of standard output
    bool runs;                // a run: the log exists afterwards
};

class ConsoleInformation : public ConsoleProgram, public testing::WithParamInterface<InformationCase> {};

TEST_P(ConsoleInformation, AnswersWithoutTouchingReaderOrLog)
{
    const InformationCase& c = GetParam();
    const ProgramResult result = Run(c.args);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.output.starts_with(c.outputStart)) << result.output;
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(std::filesystem::exists(dir / kSessionLogName), c.runs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleInformation,
    testing::Values(
        InformationCase{{"--version"}, "PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G\n", false},
        InformationCase{{"--version", "-o"}, "PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G\n", false},
        InformationCase{{"--help"}, "Usage: PVSeriesFirmwareUpdaterConsole [-o]\n", false},
        InformationCase{{"-o", "--help"}, kSessionStart, true},
        InformationCase{{"--HELP"}, kSessionStart, true},
        InformationCase{{"-version"}, kSessionStart, true}));

TEST(ConsoleVersion, IsTheVersionLineAlone)
{
    TempDir dir;
    EXPECT_EQ(RunProgram(PV_CONSOLE_PATH, {"--version"}, dir.path()).output,
              "PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G\n");
}

TEST_F(ConsoleProgram, SecondRunAppendsToTheLog)
{
    Run();
    Run({"-o"});
    EXPECT_EQ(LogEntries(dir / kSessionLogName).size(), 4u);
}

}  // namespace
