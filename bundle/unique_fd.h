// A file descriptor owned by one scope: closed when the scope ends, whichever
// way it ends, so that no early return of the bundle code leaks one.
#pragma once

#include <unistd.h>

namespace pvbundle::detail {

struct UniqueFd {
    int fd = -1;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace pvbundle::detail
