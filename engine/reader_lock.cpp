#include "engine/reader_lock.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

bool Writable(const std::filesystem::path& dir)
{
    return !dir.empty() && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// The holder writes its line just after it took the lock, so a program
// refused in between finds the file empty, half written, or still holding the
// line of a holder that was killed (a holder that ends normally empties the
// file). The line is taken once it is whole (its newline is there) and names
// a live process; a holder that never writes it (a full disk) leaves the name
// unknown after a short bounded wait.
std::string ReadHolder(int fd)
{
    constexpr int kAttempts = 20;
    constexpr auto kPause = std::chrono::milliseconds(5);
    std::string holder;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        char text[256] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        holder.assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (!holder.empty() && holder.back() == '\n') {
            holder.pop_back();
            char* end = nullptr;
            const long pid = std::strtol(holder.c_str(), &end, 10);
            if (pid > 0 && *end == ' ' && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
                return holder;
        }
        std::this_thread::sleep_for(kPause);
    }
    return {};
}

// "pid 1234 (name)" from the holder's line "1234 name"; "" when it has none.
std::string HolderText(const std::string& line)
{
    const std::size_t gap = line.find(' ');
    if (gap == std::string::npos || gap == 0)
        return {};
    return "pid " + line.substr(0, gap) + " (" + line.substr(gap + 1) + ")";
}

// Whether the kernel's table of locks has a flock on the file with this
// device and inode; nothing when the table cannot be read.
std::optional<bool> FlockedInTable(const struct stat& file)
{
    std::ifstream table("/proc/locks");
    if (!table)
        return std::nullopt;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    // "1: FLOCK  ADVISORY  WRITE 7501 fe:00:10960877 0 EOF"; waiters are
    // listed with "->" and hold nothing.
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, type, pid, where;
        if (!(fields >> number >> kind) || kind == "->")
            continue;
        if (kind == "FLOCK" && fields >> mode >> type >> pid >> where && where == id)
            return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> ReaderLock::Holder(const std::string& portText)
{
    const std::optional<UsbPort> port = UsbPort::Parse(portText);
    if (!port)
        return std::nullopt;  // no such port: nothing can hold it
    const std::filesystem::path file = FileFor(*port);
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.isValid())
        return std::nullopt;  // never taken on this bus
    struct stat st {};
    std::optional<bool> held = ::fstat(fd.get(), &st) == 0 ? FlockedInTable(st) : std::nullopt;
    std::string holder;
    if (held.value_or(true))
        holder = ReadHolder(fd.get());
    // Without the table, a line naming a live process is what tells.
    if (!held.has_value())
        held = !holder.empty();
    if (!*held)
        return std::nullopt;
    return HolderText(holder);
}

std::string ReaderLock::BeingUpdatedText(const std::string& holder)
{
    return "being updated by " + (holder.empty() ? std::string("another program") : holder);
}

std::filesystem::path ReaderLock::FileFor(const UsbPort& port)
{
    const std::string name = "pvreader-usb-" + port.fileSafe() + ".lock";
    if (const char* dir = std::getenv("PV_READER_LOCK_DIR"); dir && *dir)
        return std::filesystem::path(dir) / name;
    if (Writable("/run/lock"))
        return std::filesystem::path("/run/lock") / name;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir && Writable(dir))
        return std::filesystem::path(dir) / name;
    return std::filesystem::temp_directory_path() /
           ("pvreader-usb-" + std::to_string(::getuid()) + "-" + port.fileSafe() + ".lock");
}

std::optional<ReaderLock> ReaderLock::Take(const std::string& port, Refusal& refusal)
{
    if (const std::optional<UsbPort> parsed = UsbPort::Parse(port))
        return Take(*parsed, refusal);
    refusal = Refusal{};
    refusal.error = "not a USB port path";
    return std::nullopt;
}

std::optional<ReaderLock> ReaderLock::Take(const UsbPort& port, Refusal& refusal)
{
    refusal = Refusal{};
    const std::filesystem::path file = FileFor(port);
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.isValid()) {
        refusal.error = "cannot open " + file.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Anyone who may update the reader may take its lock.
    ::fchmod(fd.get(), 0666);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            refusal.holder = HolderText(ReadHolder(fd.get()));
        } else {
            refusal.error = "cannot lock " + file.string() + ": " + std::strerror(error);
        }
        return std::nullopt;
    }
    const std::string me = std::to_string(::getpid()) + " " + program_invocation_short_name + "\n";
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), me.data(), me.size(), 0) != static_cast<ssize_t>(me.size())) {
        // The lock holds all the same; only the name of its holder is missing.
    }
    return ReaderLock(std::move(fd));
}

std::string ReaderLock::RefusalText(const UsbPort& port, const Refusal& refusal)
{
    return RefusalText(port.str(), refusal);
}

std::string ReaderLock::RefusalText(const std::string& port, const Refusal& refusal)
{
    if (!refusal.error.empty())
        return "cannot take the lock of the reader on port " + port + ": " + refusal.error;
    return "the reader on port " + port + " is " + BeingUpdatedText(refusal.holder) + "; it is left alone";
}

ReaderLock::~ReaderLock()
{
    Release();
}

void ReaderLock::Release()
{
    if (!fd_.isValid())
        return;
    // Emptied while still held, so the next program refused by a later holder
    // never reads this process's line.
    if (::ftruncate(fd_.get(), 0) != 0) {
        // Nothing to undo: a stale line is checked against the live processes.
    }
    fd_.reset();
}

ReaderLock::ReaderLock(ReaderLock&& other) noexcept = default;

ReaderLock& ReaderLock::operator=(ReaderLock&& other) noexcept
{
    if (this != &other) {
        Release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}
