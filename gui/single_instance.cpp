#include "gui/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// A folder only this user may change: a directory (not a link to one) owned
// by the user and closed to everyone else.
bool OwnFolder(const std::filesystem::path& dir)
{
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::filesystem::path SingleInstanceLock::LockPath(const std::string& programName)
{
    if (const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
        runtimeDir != nullptr && *runtimeDir != '\0' && OwnFolder(runtimeDir))
        return std::filesystem::path(runtimeDir) / (programName + ".lock");
    // The temp directory is shared by all users: the lock goes into a folder
    // of this user's own there, so another user can neither refuse this
    // user's start nor point the lock somewhere else.
    std::error_code ignored;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ignored);
    if (dir.empty())
        dir = "/tmp";
    return dir / (programName + "-" + std::to_string(getuid())) / (programName + ".lock");
}

SingleInstanceLock::SingleInstanceLock(const std::string& programName)
{
    const std::filesystem::path path = LockPath(programName);
    const std::filesystem::path dir = path.parent_path();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error_ = "cannot make " + dir.string() + ": " + std::strerror(errno);
        return;
    }
    if (!OwnFolder(dir)) {
        struct stat st {};
        error_ = dir.string() + " is not this user's own folder" +
                 (::lstat(dir.c_str(), &st) == 0
                      ? " (owner uid " + std::to_string(st.st_uid) + ", mode " + ModeText(st.st_mode) +
                            (S_ISLNK(st.st_mode) ? ", a symbolic link" : S_ISDIR(st.st_mode) ? "" : ", not a folder") + ")"
                      : std::string());
        return;
    }
    // Never through a link, and never waiting on what is not a file.
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (!fd.isValid()) {
        const int openError = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            error_ = "the lock " + path.string() + " is a symbolic link (owner uid " + std::to_string(st.st_uid) +
                     "); it is not followed";
        else
            error_ = "cannot open " + path.string() + ": " + std::strerror(openError);
        return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        error_ = "the lock " + path.string() + " is not a file of this user's (owner uid " +
                 std::to_string(st.st_uid) + ", mode " + ModeText(st.st_mode) + ")";
        return;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int lockError = errno;
        heldElsewhere_ = lockError == EWOULDBLOCK;
        if (!heldElsewhere_)
            error_ = "cannot lock " + path.string() + ": " + std::strerror(lockError);
        return;
    }
    fd_ = std::move(fd);
}

SingleInstanceLock::~SingleInstanceLock() { Release(); }

void SingleInstanceLock::Release()
{
    // Closing the descriptor releases the lock. The file stays: removing it
    // would race with a copy that has just opened it.
    fd_.reset();
}
