#include "engine/reader_lock.h"

#include <algorithm>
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
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "records/printable.h"

namespace {

constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// "uid 65534 (nobody)", or "uid 4242" for a user without a name.
std::string OwnerText(uid_t uid)
{
    std::string text = "uid " + std::to_string(uid);
    struct passwd entry {}, *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        text += std::string(" (") + found->pw_name + ")";
    return text;
}

std::optional<gid_t> ReadersGid()
{
    struct group entry {}, *found = nullptr;
    char buffer[16384];
    if (::getgrnam_r(ReaderLock::kReadersGroup, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->gr_gid;
    return std::nullopt;
}

bool InReadersGroup(uid_t uid)
{
    const std::optional<gid_t> readers = ReadersGid();
    if (!readers)
        return false;
    struct passwd entry {}, *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return false;
    if (found->pw_gid == *readers)
        return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    return std::find(groups.begin(), groups.end(), *readers) != groups.end();
}

const char* KindText(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFDIR: return "a directory";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return "not a regular file";
    }
}

std::string Untrusted(const std::filesystem::path& file, uid_t owner, const std::string& why)
{
    return "the lock file " + file.string() + " (owner " + OwnerText(owner) + ") is not trusted: " + why;
}

// Why the lock file opened as `st` is not to be believed; "" when it is.
std::string Distrust(const std::filesystem::path& file, const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return Untrusted(file, st.st_uid, std::string("it is ") + KindText(st.st_mode));
    if (st.st_nlink != 1)
        return Untrusted(file, st.st_uid, "it has " + std::to_string(st.st_nlink) + " links");
    if (st.st_mode & S_IWOTH)
        return Untrusted(file, st.st_uid, "anyone may write it");
    const bool ownerTrusted = st.st_uid == 0 || st.st_uid == ::getuid() || InReadersGroup(st.st_uid);
    if (!ownerTrusted)
        return Untrusted(file, st.st_uid, "its owner may not update readers");
    if ((st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != ReadersGid())
        return Untrusted(file, st.st_uid, "its group " + std::to_string(st.st_gid) + " may write it");
    return {};
}

// The lock file at `file` could not be opened: why, in a line that names
// it and, when there is something at the path, its owner.
std::string OpenFailure(const std::filesystem::path& file, int error)
{
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return Untrusted(file, st.st_uid, std::string("it is ") + KindText(st.st_mode));
    return "cannot open " + file.string() + ": " + std::strerror(error);
}

// A folder for lock files that only its owner may change: a directory (not
// a link to one) owned by this user and closed to everyone else.
bool PrivateFolder(const std::filesystem::path& dir)
{
    struct stat st {};
    return !dir.empty() && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

// The shared folder as the package makes it: root's, with nobody outside
// root and its group allowed to write, and open to this user.
bool SharedFolderUsable()
{
    struct stat st {};
    return ::lstat(ReaderLock::kSharedFolder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & S_IWOTH) == 0 && ::access(ReaderLock::kSharedFolder, W_OK | X_OK) == 0;
}

std::filesystem::path TempFolder()
{
    std::error_code ignored;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ignored);
    if (dir.empty())
        dir = "/tmp";
    return dir / ("pvreader-" + std::to_string(::getuid()));
}

std::filesystem::path Folder()
{
    if (const char* dir = std::getenv("PV_READER_LOCK_DIR"); dir && *dir)
        return dir;
    if (SharedFolderUsable())
        return ReaderLock::kSharedFolder;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir && PrivateFolder(dir))
        return dir;
    return TempFolder();
}

// The folder, made when it is the user's folder in the temp directory;
// "" and why in error when it cannot be used.
std::filesystem::path MakeFolder(std::string& error)
{
    const std::filesystem::path dir = Folder();
    if (dir != TempFolder())
        return dir;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make the lock folder " + dir.string() + ": " + std::strerror(errno);
        return {};
    }
    if (!PrivateFolder(dir)) {
        struct stat st {};
        const bool there = ::lstat(dir.c_str(), &st) == 0;
        error = "the lock folder " + dir.string() + " is not trusted: " +
                (there ? "it is owned by " + OwnerText(st.st_uid) + " with mode " +
                             (std::ostringstream() << std::oct << (st.st_mode & 07777)).str() +
                             (S_ISDIR(st.st_mode) ? "" : std::string(", ") + KindText(st.st_mode))
                       : std::string("it is gone"));
        return {};
    }
    return dir;
}

// The holder writes its line just after it took the lock, so a program
// refused in between finds the file empty, half written, or still holding the
// line of a holder that was killed (a holder that ends normally empties the
// file). The line is taken once it is whole (its newline is there) and names
// the process that holds the lock (`holder`, from the kernel's table) or,
// without the table, a live process; a holder that never writes it (a full
// disk) leaves the name unknown after a short bounded wait. Only a regular
// file is ever read.
std::string ReadHolder(int fd, pid_t holder)
{
    constexpr int kAttempts = 20;
    constexpr auto kPause = std::chrono::milliseconds(5);
    std::string line;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        char text[256] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        line.assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1) {
            line.pop_back();
            char* end = nullptr;
            const long pid = std::strtol(line.c_str(), &end, 10);
            const bool named = pid > 0 && *end == ' ' && end[1] != '\0';
            if (named && (holder > 0 ? pid == holder : ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
                return line;
        }
        std::this_thread::sleep_for(kPause);
    }
    return {};
}

// "pid 1234 (name)" from the holder's line "1234 name"; "pid 1234" when
// only the table names the holder; "" when nothing does.
std::string HolderText(const std::string& line, pid_t holder)
{
    const std::size_t gap = line.find(' ');
    if (gap == std::string::npos || gap == 0)
        return holder > 0 ? "pid " + std::to_string(holder) : std::string();
    return "pid " + line.substr(0, gap) + " (" + Printable(line.substr(gap + 1)) + ")";
}

// Whether the kernel's table of locks has a flock on the file with this
// device and inode, and the process that took it; nothing when the table
// cannot be read.
struct TableEntry {
    bool held = false;
    pid_t pid = 0;  // 0: not known
};
std::optional<TableEntry> FlockedInTable(const struct stat& file)
{
    std::ifstream table("/proc/locks");
    if (!table)
        return std::nullopt;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    // "1: FLOCK  ADVISORY  WRITE 7501 fe:00:10960877 0 EOF"; waiters are
    // listed with "->" and hold nothing. A holder in another pid namespace
    // shows as pid 0 or -1.
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, type, where;
        long pid = 0;
        if (!(fields >> number >> kind) || kind == "->")
            continue;
        if (kind == "FLOCK" && fields >> mode >> type >> pid >> where && where == id) {
            return TableEntry{true, pid > 0 ? static_cast<pid_t>(pid) : 0};
        }
    }
    return TableEntry{};
}

// Who holds the lock on the open file `fd`: "" when it did not name itself.
std::string DescribeHolder(int fd, const struct stat& st)
{
    const std::optional<TableEntry> entry = FlockedInTable(st);
    const pid_t pid = entry ? entry->pid : 0;
    return HolderText(ReadHolder(fd, pid), pid);
}

}  // namespace

ReaderLock::Look ReaderLock::Inspect(const std::string& portText)
{
    const std::optional<UsbPort> port = UsbPort::Parse(portText);
    if (!port)
        return {};  // no such port: nothing can hold it
    const std::filesystem::path file = FileFor(*port);
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | kOpenFlags));
    if (!fd.isValid()) {
        if (errno == ENOENT)
            return {};  // never taken on this bus
        return {Look::State::Untrusted, OpenFailure(file, errno)};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return {Look::State::Untrusted, "cannot read " + file.string() + ": " + std::strerror(errno)};
    if (std::string why = Distrust(file, st); !why.empty())
        return {Look::State::Untrusted, std::move(why)};
    const std::optional<TableEntry> entry = FlockedInTable(st);
    if (entry && !entry->held)
        return {};
    const pid_t pid = entry ? entry->pid : 0;
    const std::string line = ReadHolder(fd.get(), pid);
    // Without the table, a line naming a live process is what tells.
    if (!entry && line.empty())
        return {};
    return {Look::State::Held, HolderText(line, pid)};
}

std::optional<std::string> ReaderLock::Holder(const std::string& port)
{
    Look look = Inspect(port);
    if (look.state != Look::State::Held)
        return std::nullopt;
    return std::move(look.text);
}

std::string ReaderLock::BeingUpdatedText(const std::string& holder)
{
    return "being updated by " + (holder.empty() ? std::string("another program") : holder);
}

std::filesystem::path ReaderLock::FileFor(const UsbPort& port)
{
    return Folder() / ("pvreader-usb-" + port.fileSafe() + ".lock");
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
    const std::filesystem::path dir = MakeFolder(refusal.error);
    if (dir.empty())
        return std::nullopt;
    const std::filesystem::path file = dir / ("pvreader-usb-" + port.fileSafe() + ".lock");
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0644));
    // A lock file another member of the readers' group made and did not
    // open to the group is locked all the same; only the line naming this
    // process is missing.
    if (!fd.isValid() && errno == EACCES)
        fd.reset(::open(file.c_str(), O_RDONLY | kOpenFlags));
    if (!fd.isValid()) {
        refusal.error = OpenFailure(file, errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        refusal.error = "cannot read " + file.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // A file of this user's is given the mode it should have: open to the
    // readers' group where that is its group (the shared folder), to nobody
    // else anywhere.
    if (S_ISREG(st.st_mode) && st.st_uid == ::getuid()) {
        const mode_t mode = st.st_gid == ReadersGid() ? 0664 : 0644;
        if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) == 0)
            st.st_mode = (st.st_mode & ~07777) | mode;
    }
    if (std::string why = Distrust(file, st); !why.empty()) {
        refusal.error = std::move(why);
        return std::nullopt;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            refusal.holder = DescribeHolder(fd.get(), st);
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
