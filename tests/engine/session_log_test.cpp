#include "engine/session_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "test_support.h"

namespace {

class SessionLogFile : public testing::Test {
protected:
    std::filesystem::path file() const { return dir / kSessionLogName; }
    TempDir dir;
};

int SecondOfDayNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

TEST_F(SessionLogFile, EntryIsLineBreakLocalTimeDashText)
{
    OpenSessionLog(dir.path(), false);
    EnableSessionLog();
    const int before = SecondOfDayNow();
    LogLine("hello");
    const int after = SecondOfDayNow();

    const std::string content = ReadFile(file());
    const std::optional<int> written = StampAt(content, 0);
    ASSERT_TRUE(written) << content;
    EXPECT_EQ(content.substr(12), "hello");
    if (after >= before) {  // not across midnight
        EXPECT_GE(*written, before);
        EXPECT_LE(*written, after);
    }
}

TEST_F(SessionLogFile, NothingIsWrittenBeforeLoggingIsEnabled)
{
    OpenSessionLog(dir.path(), false);
    LogLine("dropped");
    EXPECT_FALSE(std::filesystem::exists(file()));
    EnableSessionLog();
    LogLine("kept");
    EXPECT_EQ(LogEntries(file()), std::vector<std::string>{"kept"});
}

TEST_F(SessionLogFile, TruncateEmptiesTheFileAndSwitchesLoggingOn)
{
    WriteFile(file(), "earlier run");
    OpenSessionLog(dir.path(), true);
    EXPECT_EQ(ReadFile(file()), "");
    LogLine("new");
    EXPECT_EQ(LogEntries(file()), std::vector<std::string>{"new"});
}

TEST_F(SessionLogFile, SecondRunAppendsAfterTheFirst)
{
    for (const char* run : {"first run", "second run"}) {
        OpenSessionLog(dir.path(), false);
        EnableSessionLog();
        LogLine(run);
    }
    EXPECT_EQ(LogEntries(file()), (std::vector<std::string>{"first run", "second run"}));
}

TEST_F(SessionLogFile, LineEndsInTheTextLeaveEmptyLinesBeforeTheNextEntry)
{
    OpenSessionLog(dir.path(), false);
    EnableSessionLog();
    LogLine("Session Start - Version X\n\n");
    LogLine("next");
    // Stamp, text with its two line ends, then the next entry's own line break.
    EXPECT_EQ(LogEntries(file()), (std::vector<std::string>{"Session Start - Version X\n\n", "next"}));
}

TEST_F(SessionLogFile, PercentSignsAreWrittenUnchanged)
{
    OpenSessionLog(dir.path(), false);
    EnableSessionLog();
    LogLine("100% %s %d %n %%");
    EXPECT_EQ(LogEntries(file()), std::vector<std::string>{"100% %s %d %n %%"});
}

TEST_F(SessionLogFile, UnopenableFileDropsTheEntrySilently)
{
    OpenSessionLog(dir / "no such directory", false);
    EnableSessionLog();
    LogLine("dropped");  // must neither crash nor create anything
    EXPECT_FALSE(std::filesystem::exists(dir / "no such directory"));

    OpenSessionLog(dir.path(), false);
    EnableSessionLog();
    LogLine("kept");
    EXPECT_EQ(LogEntries(file()), std::vector<std::string>{"kept"});
}

TEST_F(SessionLogFile, EntriesFromTwoThreadsNeverInterleave)
{
    OpenSessionLog(dir.path(), false);
    EnableSessionLog();
    constexpr int kEntries = 300;
    // Long texts, so that an unguarded append would be split across writes.
    const std::string a(3000, 'a'), b(3000, 'b');
    std::thread first([&] {
        for (int i = 0; i < kEntries; ++i)
            LogLine(a);
    });
    std::thread second([&] {
        for (int i = 0; i < kEntries; ++i)
            LogLine(b);
    });
    first.join();
    second.join();

    const std::vector<std::string> entries = LogEntries(file());
    ASSERT_EQ(entries.size(), 2u * kEntries);
    int as = 0;
    for (const std::string& entry : entries) {
        ASSERT_TRUE(entry == a || entry == b) << "torn entry of " << entry.size() << " characters";
        as += entry == a;
    }
    EXPECT_EQ(as, kEntries);
}

}  // namespace

namespace {

// A log named only once the reader's serial is known: what came before waits
// in memory and lands first in the file, after what earlier runs left there;
// a log that is still held writes nowhere.
TEST_F(SessionLogFile, HeldEntriesGoToTheFileNamedLaterBeforeTheLaterOnes)
{
    const std::filesystem::path named = dir / "PVSeriesFirmwareUpdaterLog_SN1_1-2.txt";
    WriteFile(named, "\n00:00:00 - earlier run");
    SessionLog log;
    SessionLog other;
    other.Hold();
    log.Hold();
    log.Line("before the name");
    other.Line("another reader");
    EXPECT_EQ(ReadFile(named), "\n00:00:00 - earlier run") << "nothing is written while held";
    log.Name(named);
    log.Line("after the name");

    EXPECT_EQ(LogEntries(named), (std::vector<std::string>{"earlier run", "before the name", "after the name"}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace

namespace {

// A log that cannot be written (open, write or close) is told once to its
// failure handler, naming the file and the error; later entries say nothing.
TEST(SessionLogFailure, IsToldOnceWithTheFileAndTheError)
{
    struct Case {
        const char* what;
        std::filesystem::path file;
        std::string error;
    };
    TempDir dir;
    const Case cases[] = {
        {"FullFileSystem", "/dev/full", std::strerror(ENOSPC)},  // the write fails only at the close
        {"NoSuchDirectory", dir / "gone" / kSessionLogName, std::strerror(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionLog log;
        std::vector<std::string> told;
        log.OnWriteFailure([&told](const std::string& message) { told.push_back(message); });
        log.OpenFile(c.file, false);
        log.Enable();
        log.Line("one");
        log.Line("two");
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], "cannot write the session log " + c.file.string() + ": " + c.error +
                               "; the update goes on without it");
    }
}

}  // namespace
