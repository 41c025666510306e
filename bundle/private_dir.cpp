// The private directory a bundle's files are written into, and the registry
// that lets a signal handler remove every such directory.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"
#include "bundle/bundle.h"

namespace pvbundle {

namespace {

// Each live PrivateDir holds one slot. The path is written before the slot is
// marked in use, so a signal handler sees either no slot or a whole path.
enum SlotState : int { kFree = 0, kClaimed = 1, kInUse = 2 };
constexpr int kSlots = 16;
struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX];
};
Slot g_slots[kSlots];

int ClaimSlot(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kClaimed)) {
            std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
            g_slots[i].state.store(kInUse, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

void ReleaseSlot(int slot)
{
    if (slot >= 0)
        g_slots[slot].state.store(kFree, std::memory_order_release);
}

constexpr char kPrefixText[] = "pvbundle-";
constexpr char kOwnedSuffix[] = ".owned";

// Unlinks every entry of the open directory fd (a private directory holds
// plain files only; a link is removed, never followed). System calls only.
void UnlinkEntries(int fd) noexcept
{
    alignas(8) char buffer[4096];
    // Each pass lists what is left; entries removed during a pass do not
    // come back, so this ends when the directory is empty or unreadable.
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            ::unlinkat(fd, name, 0);
        }
    }
}

// Unlinks every entry of the directory at path, then the directory itself
// when removeDirectory is set. Uses system calls only, so a signal handler
// may run it.
void RemoveContents(const char* path, bool removeDirectory) noexcept
{
    if (const UniqueFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); dir.isValid())
        UnlinkEntries(dir.get());
    if (removeDirectory)
        ::rmdir(path);
}

// Whether name is one Make gives a directory once it is locked.
bool IsOwnedName(const char* name)
{
    const std::size_t length = std::strlen(name);
    constexpr std::size_t kPrefix = sizeof kPrefixText - 1, kSuffix = sizeof kOwnedSuffix - 1;
    return length == kPrefix + 6 + kSuffix && std::strncmp(name, kPrefixText, kPrefix) == 0 &&
           std::strcmp(name + kPrefix + 6, kOwnedSuffix) == 0;
}

std::filesystem::path ParentOr(const std::filesystem::path& parent)
{
    if (!parent.empty())
        return parent;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

std::size_t SweepAbandoned(const std::filesystem::path& parentPath)
{
    const std::filesystem::path base = ParentOr(parentPath);
    const UniqueFd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.isValid())
        return 0;
    std::vector<std::string> names;
    {
        // fdopendir takes the descriptor it is given; it gets a copy.
        DIR* listing = ::fdopendir(::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0));
        if (listing == nullptr)
            return 0;
        while (const struct dirent* entry = ::readdir(listing))
            if (IsOwnedName(entry->d_name))
                names.emplace_back(entry->d_name);
        ::closedir(listing);
    }
    std::size_t removed = 0;
    for (const std::string& name : names) {
        struct stat named {};
        if (::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) ||
            named.st_uid != ::geteuid())
            continue;
        const UniqueFd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!dir.isValid() || ::fstat(dir.get(), &opened) != 0 || opened.st_ino != named.st_ino ||
            opened.st_dev != named.st_dev || opened.st_uid != ::geteuid())
            continue;
        // A live owner holds the lock; a free one was let go by the kernel
        // when its owner ended.
        if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        UnlinkEntries(dir.get());
        if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0)
            ++removed;
    }
    return removed;
}

Result<PrivateDir> PrivateDir::Make(const std::filesystem::path& parent)
{
    const std::filesystem::path base = ParentOr(parent);
    SweepAbandoned(base);
    std::string made = (base / (std::string(kPrefixText) + "XXXXXX")).string();
    if (::mkdtemp(made.data()) == nullptr)
        return Error{base.string(), "cannot make a private directory in it: " +
                                        std::generic_category().message(errno)};
    UniqueFd lock(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.isValid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::rmdir(made.c_str());
        return Error{made, "cannot lock the private directory: " + std::generic_category().message(error)};
    }
    const std::string name = made + kOwnedSuffix;
    if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::rmdir(made.c_str());
        return Error{made, "cannot name the private directory: " + std::generic_category().message(error)};
    }
    const int slot = ClaimSlot(name);
    if (slot < 0) {
        ::rmdir(name.c_str());
        return Error{name, "too many private directories at once (at most " + std::to_string(kSlots) + ")"};
    }
    return PrivateDir(name, slot, std::move(lock));
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::move(other.path_)), slot_(std::exchange(other.slot_, -1)), lock_(std::move(other.lock_))
{
    other.path_.clear();
}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept
{
    if (this != &other) {
        Remove();
        path_ = std::move(other.path_);
        slot_ = std::exchange(other.slot_, -1);
        lock_ = std::move(other.lock_);
        other.path_.clear();
    }
    return *this;
}

PrivateDir::~PrivateDir()
{
    Remove();
}

void PrivateDir::Empty() const
{
    if (!path_.empty())
        RemoveContents(path_.c_str(), false);
}

void PrivateDir::Remove()
{
    if (path_.empty())
        return;
    // Removed while still registered: a signal in between finds it.
    RemoveContents(path_.c_str(), true);
    ReleaseSlot(slot_);
    slot_ = -1;
    path_.clear();
    lock_.reset();
}

void RemovePrivateDirectoriesNow() noexcept
{
    for (Slot& slot : g_slots)
        if (slot.state.load(std::memory_order_acquire) == kInUse)
            RemoveContents(slot.path, true);
}

}  // namespace pvbundle
