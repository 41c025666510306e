// The descriptor owner: each descriptor closed exactly once, by whoever owns
// it last, and never with errno changed for the caller.
#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose write end is handed to the test: the read end sees end of
// file exactly when every copy of the write end is closed.
class Pipe {
public:
    Pipe()
    {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_ = ends[0];
            write_ = ends[1];
        }
    }
    ~Pipe()
    {
        if (read_ >= 0)
            ::close(read_);
        if (write_ >= 0)
            ::close(write_);
    }
    // The write end, for the test to own from now on.
    int takeWriteEnd() { return std::exchange(write_, -1); }
    // True when the write end is closed: read gives end of file rather than
    // "nothing yet".
    bool writeEndClosed() const
    {
        char byte;
        return ::read(read_, &byte, 1) == 0;
    }
    bool ok() const { return read_ >= 0 && write_ >= 0; }

private:
    int read_ = -1;
    int write_ = -1;
};

TEST(UniqueFd, ClosesWhatItOwnsWhenItEnds)
{
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    {
        const UniqueFd fd(pipe.takeWriteEnd());
        EXPECT_TRUE(fd.isValid());
        EXPECT_FALSE(pipe.writeEndClosed());
    }
    EXPECT_TRUE(pipe.writeEndClosed());
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverOpen)
{
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    const int end = pipe.takeWriteEnd();
    int released = -1;
    {
        UniqueFd fd(end);
        released = fd.release();
        EXPECT_FALSE(fd.isValid());
        EXPECT_EQ(fd.get(), -1);
    }
    EXPECT_EQ(released, end);
    EXPECT_TRUE(IsOpen(released));
    EXPECT_FALSE(pipe.writeEndClosed());
    ::close(released);
    EXPECT_TRUE(pipe.writeEndClosed());
}

// Every way an owner gives up what it holds for something else closes the
// old descriptor at once and keeps the new one open.
TEST(UniqueFd, TakingAnotherClosesTheOneHeld)
{
    const struct {
        const char* how;
        std::function<void(UniqueFd&, int)> replace;
    } cases[] = {
        {"reset", [](UniqueFd& owner, int next) { owner.reset(next); }},
        {"move assignment", [](UniqueFd& owner, int next) { owner = UniqueFd(next); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Pipe first, second;
        ASSERT_TRUE(first.ok() && second.ok());
        UniqueFd owner(first.takeWriteEnd());
        const int next = second.takeWriteEnd();
        c.replace(owner, next);
        EXPECT_TRUE(first.writeEndClosed());
        EXPECT_EQ(owner.get(), next);
        EXPECT_FALSE(second.writeEndClosed());
        owner.reset();
        EXPECT_FALSE(owner.isValid());
        EXPECT_TRUE(second.writeEndClosed());
    }
}

// Moving hands the descriptor over: the one moved from closes nothing when
// it ends, the one moved to closes it once. Moving onto itself or being
// given what it holds leaves it open.
TEST(UniqueFd, MovingHandsTheDescriptorOverWithoutClosingIt)
{
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    const int end = pipe.takeWriteEnd();
    UniqueFd target;
    {
        UniqueFd source(end);
        UniqueFd middle(std::move(source));
        EXPECT_FALSE(source.isValid());
        target = std::move(middle);
        EXPECT_FALSE(middle.isValid());
    }
    EXPECT_EQ(target.get(), end);
    EXPECT_FALSE(pipe.writeEndClosed());

    UniqueFd& same = target;
    target = std::move(same);
    target.reset(end);
    EXPECT_EQ(target.get(), end);
    EXPECT_FALSE(pipe.writeEndClosed());

    UniqueFd other;
    other.swap(target);
    EXPECT_FALSE(target.isValid());
    EXPECT_EQ(other.get(), end);
    other.reset();
    EXPECT_TRUE(pipe.writeEndClosed());
}

// A close that fails (here a number that is no open descriptor, so close
// sets EBADF) still leaves errno as the caller had it: an owner that ends on
// an error path must not replace the errno about to be reported.
TEST(UniqueFd, ClosingLeavesErrnoAlone)
{
    constexpr int kNoDescriptor = INT_MAX;
    ASSERT_FALSE(IsOpen(kNoDescriptor));
    const struct {
        const char* how;
        std::function<void()> close;
    } cases[] = {
        {"end of scope", [] { UniqueFd fd(kNoDescriptor); }},
        {"reset", [] {
             UniqueFd fd(kNoDescriptor);
             fd.reset();
         }},
        {"reset to another", [] {
             UniqueFd fd(kNoDescriptor);
             fd.reset(kNoDescriptor - 1);
             static_cast<void>(fd.release());
         }},
        {"move assignment", [] {
             UniqueFd fd(kNoDescriptor);
             fd = UniqueFd();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        errno = ENOSPC;
        c.close();
        EXPECT_EQ(errno, ENOSPC);
    }
}

}  // namespace
