// The private directory a bundle's files are written into, and the registry
// that lets a signal handler remove every such directory.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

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

// Unlinks every entry of the directory at path (the directory holds plain
// files only), then the directory itself when removeDirectory is set. Uses
// system calls only, so a signal handler may run it.
void RemoveContents(const char* path, bool removeDirectory) noexcept
{
    if (const UniqueFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); dir.isValid()) {
        const int fd = dir.get();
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
    if (removeDirectory)
        ::rmdir(path);
}

}  // namespace

Result<PrivateDir> PrivateDir::Make(const std::filesystem::path& parent)
{
    std::filesystem::path base = parent;
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string name = (base / "pvbundle-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
        return Error{base.string(), "cannot make a private directory in it: " +
                                        std::generic_category().message(errno)};
    const int slot = ClaimSlot(name);
    if (slot < 0) {
        ::rmdir(name.c_str());
        return Error{name, "too many private directories at once (at most " + std::to_string(kSlots) + ")"};
    }
    return PrivateDir(name, slot);
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::move(other.path_)), slot_(std::exchange(other.slot_, -1))
{
    other.path_.clear();
}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept
{
    if (this != &other) {
        Remove();
        path_ = std::move(other.path_);
        slot_ = std::exchange(other.slot_, -1);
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
}

void RemovePrivateDirectoriesNow() noexcept
{
    for (Slot& slot : g_slots)
        if (slot.state.load(std::memory_order_acquire) == kInUse)
            RemoveContents(slot.path, true);
}

}  // namespace pvbundle
