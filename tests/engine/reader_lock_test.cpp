// The per-reader lock: one holder at a time, named to whoever is refused, and
// free again once its holder lets go or ends.
#include "engine/reader_lock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

UsbPort Port(const char* text) { return UsbPort::Parse(text).value(); }

class ReaderLockTest : public testing::Test {
protected:
    void SetUp() override { ::setenv("PV_READER_LOCK_DIR", dir.path().c_str(), 1); }
    void TearDown() override
    {
        KillHolder();
        ::unsetenv("PV_READER_LOCK_DIR");
    }

    // Another process that runs take (true: it holds the lock now), then
    // `then`, then waits to be killed. Returns its pid once take has run (-1
    // when take failed).
    pid_t StartHolder(const std::function<bool()>& take, const std::function<void()>& then = {})
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return -1;
        const pid_t child = ::fork();
        if (child == 0) {
            const char byte = take() ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            if (then)
                then();
            ::pause();
            ::_exit(0);
        }
        char byte = 0;
        const bool held = child > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
        holder_ = child;
        return held ? child : -1;
    }
    // Ends the holder, however it holds the lock.
    void KillHolder()
    {
        if (holder_ <= 0)
            return;
        ::kill(holder_, SIGKILL);
        ::waitpid(holder_, nullptr, 0);
        holder_ = -1;
    }

    TempDir dir;

private:
    pid_t holder_ = -1;
};

TEST_F(ReaderLockTest, OneHolderPerPortNamedToTheOthers)
{
    ReaderLock::Refusal refusal;
    std::optional<ReaderLock> first = ReaderLock::Take("1-2.4", refusal);
    ASSERT_TRUE(first);
    EXPECT_EQ(ReaderLock::FileFor(Port("1-2.4")), dir / "pvreader-usb-1-2.4.lock");

    // Another open of the file is another holder, as another program's is.
    EXPECT_FALSE(ReaderLock::Take("1-2.4", refusal));
    const std::string me = "pid " + std::to_string(::getpid()) + " (" + program_invocation_short_name + ")";
    EXPECT_EQ(refusal.holder, me);
    EXPECT_EQ(ReaderLock::RefusalText("1-2.4", refusal),
              "the reader on port 1-2.4 is being updated by " + me + "; it is left alone");

    // Other ports are other readers.
    EXPECT_TRUE(ReaderLock::Take("1-3", refusal));

    first.reset();
    EXPECT_TRUE(ReaderLock::Take("1-2.4", refusal));
}

// The same reader whether its port comes as a port or as its port path; a
// text that is no port path takes no lock and makes no file, wherever it
// would point.
TEST_F(ReaderLockTest, TakesPortsAndRefusesTextThatIsNoPortPath)
{
    ReaderLock::Refusal refusal;
    std::optional<ReaderLock> held = ReaderLock::Take(Port("1-2"), refusal);
    ASSERT_TRUE(held);
    EXPECT_FALSE(ReaderLock::Take("1-2", refusal));
    EXPECT_FALSE(refusal.holder.empty());

    const std::string hostile[] = {"", "..", "/", "../1-2", "1-2/../../x", "1-2\n", std::string(4096, '1')};
    for (const std::string& text : hostile) {
        SCOPED_TRACE(text.substr(0, 16));
        EXPECT_FALSE(ReaderLock::Take(text, refusal));
        EXPECT_EQ(refusal.error, "not a USB port path");
        EXPECT_TRUE(refusal.holder.empty());
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}), 1)
        << "only the lock of 1-2";
}

TEST_F(ReaderLockTest, IsFreeOnceItsHolderDies)
{
    std::optional<ReaderLock> held;
    const pid_t child = StartHolder([&] {
        ReaderLock::Refusal r;
        held = ReaderLock::Take("1-1", r);
        return held.has_value();
    });
    ASSERT_GT(child, 0);
    ReaderLock::Refusal refusal;
    EXPECT_FALSE(ReaderLock::Take("1-1", refusal));
    EXPECT_EQ(refusal.holder.rfind("pid " + std::to_string(child) + " (", 0), 0u) << refusal.holder;
    KillHolder();
    EXPECT_TRUE(ReaderLock::Take("1-1", refusal));
}

// A program refused just after another took the lock finds the file empty,
// half written, or holding the line of a holder that was killed; it waits
// for the new holder's line rather than naming nobody or the dead.
TEST_F(ReaderLockTest, TheHolderIsNamedOnceItsLineIsWritten)
{
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string before[] = {"", "12", std::to_string(dead) + " PVSeriesFirmwareUpdaterConsole\n"};
    for (const std::string& text : before) {
        SCOPED_TRACE("file before: \"" + text + "\"");
        const std::filesystem::path file = ReaderLock::FileFor(Port("1-1"));
        std::ofstream(file, std::ios::trunc) << text;
        // Takes the lock as a holder does, but is slow to name itself.
        int fd = -1;
        const pid_t child = StartHolder(
            [&] {
                fd = ::open(file.c_str(), O_RDWR);
                return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            },
            [&] {
                ::usleep(30000);
                const std::string me = std::to_string(::getpid()) + " slow-holder\n";
                (void)!::ftruncate(fd, 0);
                (void)!::pwrite(fd, me.data(), me.size(), 0);
            });
        ASSERT_GT(child, 0);
        ReaderLock::Refusal refusal;
        EXPECT_FALSE(ReaderLock::Take("1-1", refusal));
        EXPECT_EQ(refusal.holder, "pid " + std::to_string(child) + " (slow-holder)");
        KillHolder();
    }
}

// A holder that lets go empties the file, so nobody is ever named for a lock
// it no longer holds.
TEST_F(ReaderLockTest, LettingGoLeavesNoName)
{
    ReaderLock::Refusal refusal;
    std::optional<ReaderLock> held = ReaderLock::Take("1-1", refusal);
    ASSERT_TRUE(held);
    held.reset();
    EXPECT_EQ(std::filesystem::file_size(ReaderLock::FileFor(Port("1-1"))), 0u);
}

// A lock moved to another owner stays held and is let go of once, by its last
// owner; an owner given another lock lets go of its own first, emptying its
// file as any holder that lets go does.
TEST_F(ReaderLockTest, MovingALockHandsItOver)
{
    ReaderLock::Refusal refusal;
    std::optional<ReaderLock> first = ReaderLock::Take("1-1", refusal);
    ASSERT_TRUE(first);
    ReaderLock owner(std::move(*first));
    EXPECT_FALSE(first->held());
    EXPECT_TRUE(owner.held());
    first.reset();
    EXPECT_FALSE(ReaderLock::Take("1-1", refusal)) << "a lock moved from let go of the lock it handed over";

    std::optional<ReaderLock> second = ReaderLock::Take("1-2", refusal);
    ASSERT_TRUE(second);
    owner = std::move(*second);
    EXPECT_TRUE(owner.held());
    EXPECT_EQ(std::filesystem::file_size(ReaderLock::FileFor(Port("1-1"))), 0u);
    EXPECT_TRUE(ReaderLock::Take("1-1", refusal));
    second.reset();
    EXPECT_FALSE(ReaderLock::Take("1-2", refusal));
}

TEST_F(ReaderLockTest, ALockFileThatCannotBeMadeIsSaid)
{
    ::setenv("PV_READER_LOCK_DIR", (dir / "missing").c_str(), 1);
    ReaderLock::Refusal refusal;
    EXPECT_FALSE(ReaderLock::Take("1-1", refusal));
    EXPECT_EQ(ReaderLock::RefusalText("1-1", refusal),
              "cannot take the lock of the reader on port 1-1: cannot open " +
                  (dir / "missing" / "pvreader-usb-1-1.lock").string() + ": No such file or directory");
}

// Asking who holds a reader names the holder while it holds the lock, and
// nobody before, after it lets go, or after it was killed with its line left
// in the file. Asking never takes the lock: a program that takes it right
// after (or while another asks) gets it.
TEST_F(ReaderLockTest, WhoHoldsItIsToldWithoutTakingIt)
{
    EXPECT_EQ(ReaderLock::Holder("1-1"), std::nullopt) << "never taken";
    const pid_t child = StartHolder([] {
        ReaderLock::Refusal r;
        static std::optional<ReaderLock> held;
        held = ReaderLock::Take("1-1", r);
        return held.has_value();
    });
    ASSERT_GT(child, 0);
    const std::optional<std::string> holder = ReaderLock::Holder("1-1");
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->rfind("pid " + std::to_string(child) + " (", 0), 0u) << *holder;
    EXPECT_EQ(ReaderLock::BeingUpdatedText(*holder), "being updated by " + *holder);
    EXPECT_EQ(ReaderLock::Holder("1-2"), std::nullopt) << "another port";
    KillHolder();
    EXPECT_NE(std::filesystem::file_size(ReaderLock::FileFor(*UsbPort::Parse("1-1"))), 0u) << "the killed holder's line stays";
    EXPECT_EQ(ReaderLock::Holder("1-1"), std::nullopt);

    ReaderLock::Refusal refusal;
    std::optional<ReaderLock> mine = ReaderLock::Take("1-1", refusal);
    ASSERT_TRUE(mine);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ReaderLock::Holder("1-1"));
    mine.reset();
    EXPECT_EQ(ReaderLock::Holder("1-1"), std::nullopt);
    EXPECT_TRUE(ReaderLock::Take("1-1", refusal)) << "asking left the lock free";
}

}  // namespace
