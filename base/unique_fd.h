// A file descriptor with one owner. The owner closes it when it ends or is
// given another, whichever way its scope is left, so that no early return
// leaks one and none is closed twice. It moves and is never copied.
//
// Closing never changes errno: an owner that ends on an error path leaves
// the errno of the failure the caller is about to report.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // The descriptor, still owned here; -1 when none is held.
    int get() const { return fd_; }
    bool isValid() const { return fd_ >= 0; }

    // Gives the descriptor up unclosed: whoever takes it closes it.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    // Closes the descriptor held, if any, and owns fd from now on. Being
    // given the descriptor already held keeps it open.
    void reset(int fd = -1)
    {
        if (fd == fd_)
            return;
        const int old = std::exchange(fd_, fd);
        if (old >= 0) {
            const int error = errno;
            ::close(old);
            errno = error;
        }
    }

    void swap(UniqueFd& other) { std::swap(fd_, other.fd_); }

private:
    int fd_ = -1;
};
