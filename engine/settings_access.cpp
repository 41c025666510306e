#include "engine/settings_access.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string SettingsFileProblem(const std::string& path)
{
    int error = 0;
    // Non-blocking, so that a FIFO in its place does not wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
    } else {
        // A directory opens for reading but has no bytes to read.
        struct stat st {};
        if (fstat(fd, &st) != 0)
            error = errno;
        else if (S_ISDIR(st.st_mode))
            error = EISDIR;
        close(fd);
    }
    return error == 0 ? std::string() : path + ": " + std::strerror(error);
}
