// One running copy per user: an exclusive flock on a lock file named after the
// program, in a folder only the user may change. The lock lives as long as
// this object (and ends with the process in any case, so a crashed copy never
// blocks the next start). The file is opened without following a symbolic
// link and used only when it is a regular file of the user's: what another
// user placed neither blocks the start nor is written through.
#pragma once

#include <filesystem>
#include <string>

#include "base/unique_fd.h"

class SingleInstanceLock {
public:
    // Tries to take the lock of programName without waiting.
    explicit SingleInstanceLock(const std::string& programName);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // Gives the lock up now, before this object ends (the program's window
    // has closed and a new copy may start while this one finishes).
    void Release();

    // True when another holder has the lock: another copy is running.
    bool heldElsewhere() const { return heldElsewhere_; }
    // True when this object holds the lock.
    bool acquired() const { return fd_.isValid(); }
    // Why the lock is not held when the lock file could not be opened or
    // locked for another reason than a second copy (then neither flag is
    // set, and the program runs without the guard).
    const std::string& error() const { return error_; }

    // $XDG_RUNTIME_DIR/<name>.lock when that is the user's own folder closed
    // to others, else <temp dir>/<name>-<uid>/<name>.lock, in a folder made
    // 0700 and checked to be the user's.
    static std::filesystem::path LockPath(const std::string& programName);

private:
    UniqueFd fd_;
    bool heldElsewhere_ = false;
    std::string error_;
};
