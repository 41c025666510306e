#include "gui/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

std::filesystem::path SingleInstanceLock::LockPath(const std::string& programName)
{
    if (const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR"); runtimeDir != nullptr && *runtimeDir != '\0')
        return std::filesystem::path(runtimeDir) / (programName + ".lock");
    // The temp directory is shared by all users: the user id keeps one user's
    // lock from refusing another user's start.
    std::error_code ignored;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ignored);
    if (dir.empty())
        dir = "/tmp";
    return dir / (programName + "-" + std::to_string(getuid()) + ".lock");
}

SingleInstanceLock::SingleInstanceLock(const std::string& programName)
{
    const std::filesystem::path path = LockPath(programName);
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.isValid()) {
        error_ = "cannot open " + path.string() + ": " + std::strerror(errno);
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
