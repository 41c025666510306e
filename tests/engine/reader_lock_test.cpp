// The per-reader lock: one holder at a time, named to whoever is refused, and
// free again once its holder lets go or ends.
#include "engine/reader_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

class ReaderLockTest : public testing::Test {
protected:
    void SetUp() override { ::setenv("PV_READER_LOCK_DIR", dir.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("PV_READER_LOCK_DIR"); }
    TempDir dir;
};

TEST_F(ReaderLockTest, OneHolderPerPortNamedToTheOthers)
{
    ReaderLock::Refusal refusal;
    std::optional<ReaderLock> first = ReaderLock::Take("1-2.4", refusal);
    ASSERT_TRUE(first);
    EXPECT_EQ(ReaderLock::FileFor("1-2.4"), dir / "pvreader-usb-1-2.4.lock");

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

TEST_F(ReaderLockTest, IsFreeOnceItsHolderDies)
{
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ReaderLock::Refusal r;
        std::optional<ReaderLock> held = ReaderLock::Take("1-1", r);
        const char byte = held ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    ReaderLock::Refusal refusal;
    EXPECT_FALSE(ReaderLock::Take("1-1", refusal));
    EXPECT_EQ(refusal.holder.rfind("pid " + std::to_string(child) + " (", 0), 0u) << refusal.holder;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(ReaderLock::Take("1-1", refusal));
    ::close(ready[0]);
    ::close(ready[1]);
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

}  // namespace
