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
#include <sys/stat.h>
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

// What another user may leave at a lock path: each is refused by a program
// about to write the reader and reported, naming the file and its owner, by
// one that only looks; none is waited on (a FIFO would stall a plain open)
// and none is believed (no "being updated by pid 1 (systemd)"). The alarm
// ends the test should anything block.
TEST_F(ReaderLockTest, ALockFileNobodyTrustedMadeIsReportedAndNeverBelieved)
{
    const std::filesystem::path file = ReaderLock::FileFor(Port("1-1"));
    const std::filesystem::path elsewhere = dir / "elsewhere";
    WriteFile(elsewhere, "");
    const uid_t me = ::getuid();
    constexpr uid_t kNobody = 65534;
    // Makes what is at the lock path; false when it needs root.
    const struct {
        const char* name;
        std::function<bool()> make;
        const char* why;  // in the report
        uid_t owner;      // named in the report
    } cases[] = {
        {"a FIFO", [&] { return ::mkfifo(file.c_str(), 0666) == 0; }, "it is a FIFO", me},
        {"a symbolic link", [&] { return ::symlink(elsewhere.c_str(), file.c_str()) == 0; },
         "it is a symbolic link", me},
        {"a link to another file", [&] { return ::link(elsewhere.c_str(), file.c_str()) == 0; }, "it has 2 links",
         me},
        {"a directory", [&] { return ::mkdir(file.c_str(), 0755) == 0; }, "it is a directory", me},
        {"a file of another user", [&] {
             WriteFile(file, "");
             return me == 0 && ::chown(file.c_str(), kNobody, kNobody) == 0 && ::chmod(file.c_str(), 0644) == 0;
         },
         "its owner may not update readers", kNobody},
        {"a file anyone may write", [&] {
             WriteFile(file, "");
             return me == 0 && ::chown(file.c_str(), kNobody, kNobody) == 0 && ::chmod(file.c_str(), 0666) == 0;
         },
         "anyone may write it", kNobody},
    };
    ::alarm(30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (!c.make()) {
            std::printf("skipped %s: making another user's file needs root\n", c.name);
            continue;
        }
        ReaderLock::Refusal refusal;
        EXPECT_FALSE(ReaderLock::Take("1-1", refusal));
        EXPECT_EQ(refusal.holder, "");
        const std::string owner = "(owner uid " + std::to_string(c.owner);
        EXPECT_EQ(refusal.error.rfind("the lock file " + file.string() + " " + owner, 0), 0u) << refusal.error;
        EXPECT_TRUE(refusal.error.ends_with(std::string(") is not trusted: ") + c.why)) << refusal.error;

        const ReaderLock::Look look = ReaderLock::Inspect("1-1");
        EXPECT_EQ(look.state, ReaderLock::Look::State::Untrusted);
        EXPECT_EQ(look.text, refusal.error);
        EXPECT_EQ(ReaderLock::Holder("1-1"), std::nullopt);
    }
    std::filesystem::remove(file);
    ::alarm(0);
}

// A holder named in the lock file is believed only when it is the process
// the kernel says holds the lock: another user who holds it and writes
// "1 systemd" into the file is not trusted at all, and a line naming another
// process than the holder names the holder, not the line's process.
TEST_F(ReaderLockTest, AForgedHolderIsNeverNamed)
{
    const std::filesystem::path file = ReaderLock::FileFor(Port("1-1"));
    const struct {
        const char* name;
        bool foreign;  // the holder is another user, whose file it is
    } cases[] = {{"a holder of this user", false}, {"another user", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign && ::getuid() != 0) {
            std::printf("skipped %s: running as another user needs root\n", c.name);
            continue;
        }
        std::filesystem::remove(file);
        WriteFile(file, "");
        if (c.foreign) {
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
        }
        const pid_t child = StartHolder([&] {
            const int fd = ::open(file.c_str(), O_RDWR);
            if (c.foreign && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                return false;
            const std::string forged = "1 systemd\n";
            return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                   ::pwrite(fd, forged.data(), forged.size(), 0) == static_cast<ssize_t>(forged.size());
        });
        ASSERT_GT(child, 0);
        ReaderLock::Refusal refusal;
        EXPECT_FALSE(ReaderLock::Take("1-1", refusal));
        const std::string text = ReaderLock::RefusalText("1-1", refusal);
        EXPECT_EQ(text.find("systemd"), std::string::npos) << text;
        const ReaderLock::Look look = ReaderLock::Inspect("1-1");
        if (c.foreign) {
            EXPECT_NE(refusal.error.find("is not trusted: anyone may write it"), std::string::npos) << text;
            EXPECT_EQ(look.state, ReaderLock::Look::State::Untrusted);
        } else {
            EXPECT_EQ(refusal.holder, "pid " + std::to_string(child));
            EXPECT_EQ(look.state, ReaderLock::Look::State::Held);
            EXPECT_EQ(look.text, "pid " + std::to_string(child));
        }
        KillHolder();
    }
}

// Without a lock folder of the test bench's, locks go to the user's own
// folder: the runtime folder when it is the user's and closed to others,
// else pvreader-<uid> in the temp folder, made 0700. A folder there that is
// not the user's own (another user's, a link, open to others) is refused,
// never written into.
TEST_F(ReaderLockTest, WithoutTheSharedFolderLocksGoToAFolderOfTheUsersOwn)
{
    if (std::filesystem::exists(ReaderLock::kSharedFolder))
        GTEST_SKIP() << ReaderLock::kSharedFolder << " exists on this machine: it is the folder used";
    ::unsetenv("PV_READER_LOCK_DIR");
    const char* oldTmp = std::getenv("TMPDIR");
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedTmp = oldTmp ? oldTmp : "", savedRuntime = oldRuntime ? oldRuntime : "";
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    const std::filesystem::path runtime = dir / "runtime";
    const std::filesystem::path own = dir / ("pvreader-" + std::to_string(::getuid()));
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    const struct {
        const char* name;
        std::function<bool()> prepare;  // false when it needs root
        std::filesystem::path folder;   // where the lock goes; empty: refused
    } cases[] = {
        {"the runtime folder", [&] { return ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1) == 0; }, runtime},
        {"a runtime folder open to others",
         [&] { return ::chmod(runtime.c_str(), 0777) == 0; }, own},
        {"no runtime folder", [&] { return ::unsetenv("XDG_RUNTIME_DIR") == 0; }, own},
        {"a folder open to others", [&] { return ::chmod(own.c_str(), 0777) == 0; }, {}},
        {"a link to a folder",
         [&] {
             std::filesystem::remove_all(own);
             return ::symlink(runtime.c_str(), own.c_str()) == 0;
         },
         {}},
        {"another user's folder",
         [&] {
             std::filesystem::remove_all(own);
             return ::getuid() == 0 && ::mkdir(own.c_str(), 0700) == 0 && ::chown(own.c_str(), 65534, 65534) == 0;
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.prepare()) {
            std::printf("skipped %s: needs root\n", c.name);
            continue;
        }
        ReaderLock::Refusal refusal;
        std::optional<ReaderLock> lock = ReaderLock::Take("1-1", refusal);
        if (c.folder.empty()) {
            EXPECT_FALSE(lock);
            EXPECT_EQ(refusal.error.rfind("the lock folder " + own.string() + " is not trusted: ", 0), 0u)
                << refusal.error;
            continue;
        }
        ASSERT_TRUE(lock) << refusal.error;
        EXPECT_EQ(ReaderLock::FileFor(Port("1-1")), c.folder / "pvreader-usb-1-1.lock");
        EXPECT_TRUE(ReaderLock::Holder("1-1"));
        struct stat st {};
        ASSERT_EQ(::lstat(c.folder.c_str(), &st), 0);
        if (c.folder == own) {
            EXPECT_EQ(st.st_mode & 07777, 0700u) << "the folder made in the temp folder is closed to others";
        }
    }
    if (oldTmp)
        ::setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    if (oldRuntime)
        ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
