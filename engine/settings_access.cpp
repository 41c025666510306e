#include "engine/settings_access.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

std::string SettingsFileProblem(const std::string& path)
{
    int error = 0;
    // Non-blocking, so that a FIFO in its place does not wait for a writer.
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.isValid()) {
        error = errno;
    } else {
        // A directory opens for reading but has no bytes to read.
        struct stat st {};
        if (fstat(fd.get(), &st) != 0)
            error = errno;
        else if (S_ISDIR(st.st_mode))
            error = EISDIR;
    }
    return error == 0 ? std::string() : path + ": " + std::strerror(error);
}
