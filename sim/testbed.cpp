#include "sim/testbed.h"

#include <umockdev.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
// The same list as sim/tsan.supp, built into every program that can own a
// testbed, so that it needs no TSAN_OPTIONS of its own.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libumockdev.so.0\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libudev.so.1\n";
}
#endif

// umockdev 0.17 sends each uevent to every listener's socket and aborts the
// whole process when a send fails, even when the listener only closed its
// socket between the sender's connect() and sendmsg() (ECONNREFUSED), or its
// queue is full for a moment (EAGAIN); later umockdev releases drop such a
// send instead. The kernel's multicast never fails the sender either: a
// listener that has gone simply misses the event. This process owns the
// testbed and so runs the sender; its sends to a listener's event socket are
// given that outcome here, every other send is left as it is.
namespace {

bool ToUeventListener(const struct msghdr* msg)
{
    // The sender names the socket's path in msg_name, with msg_namelen left 0.
    if (msg == nullptr || msg->msg_name == nullptr)
        return false;
    const auto* addr = static_cast<const sockaddr_un*>(msg->msg_name);
    if (addr->sun_family != AF_UNIX)
        return false;
    const std::string path(addr->sun_path, strnlen(addr->sun_path, sizeof addr->sun_path));
    const std::size_t slash = path.rfind('/');
    return slash != std::string::npos && path.compare(slash + 1, 5, "event") == 0 && slash + 6 < path.size() &&
           path[slash + 6] >= '0' && path[slash + 6] <= '9';
}

}  // namespace

extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags)
{
    using SendMsg = ssize_t (*)(int, const struct msghdr*, int);
    static const auto next = reinterpret_cast<SendMsg>(dlsym(RTLD_NEXT, "sendmsg"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const ssize_t sent = next(fd, msg, flags);
    if (sent >= 0 || (errno != ECONNREFUSED && errno != EAGAIN && errno != EWOULDBLOCK) || !ToUeventListener(msg))
        return sent;
    std::size_t size = 0;
    for (std::size_t i = 0; i < msg->msg_iovlen; ++i)
        size += msg->msg_iov[i].iov_len;
    return static_cast<ssize_t>(size);
}

namespace pvsim {

namespace {

// The testbed's sys/dev/char link of a USB device: major 189, minor from its
// bus and device number, as the kernel numbers usbfs nodes.
std::string CharLink(const std::string& root, unsigned bus, unsigned devnum)
{
    return root + "/sys/dev/char/189:" + std::to_string((bus - 1) * 128 + (devnum - 1));
}

}  // namespace

// Programs started from here on get their own copy of each uevent, as from
// the kernel, rather than taking one another's (see uevent_socket_shim.c).
// This process needs none: its descriptors cannot collide with each other.
static void PreloadUeventShimInPrograms()
{
    const std::string shim = PVSIM_UEVENT_SHIM;
    const char* old = std::getenv("LD_PRELOAD");
    std::string list = old ? old : "";
    if (list.find(shim) != std::string::npos)
        return;
    list = list.empty() ? shim : shim + ":" + list;
    setenv("LD_PRELOAD", list.c_str(), 1);
}

bool PreloadActive()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libumockdev-preload") != std::string::npos)
            return true;
    }
    return false;
}

Testbed::Testbed(unsigned workers)
{
    if (!PreloadActive())
        throw std::runtime_error(
            "pvsim: this process must run under the umockdev preload "
            "(LD_PRELOAD=libumockdev-preload.so.0, as umockdev-wrapper sets it)");
    // Forwarded ioctls wake several threads each; a small timer slack makes
    // every exchange markedly faster. Threads made from here on inherit it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Every testbed points UMOCKDEV_DIR at itself when it is made, so the
    // helpers come first and the testbed the programs see comes last. Nothing
    // else runs in the simulator yet that could read the variable meanwhile.
    for (unsigned i = 1; i < workers; ++i) {
        UMockdevTestbed* helper = umockdev_testbed_new();
        if (!helper) {
            releaseHelpers();
            throw std::runtime_error("pvsim: umockdev_testbed_new failed");
        }
        helpers_.push_back(helper);
    }
    tb_ = umockdev_testbed_new();
    if (!tb_) {
        releaseHelpers();
        throw std::runtime_error("pvsim: umockdev_testbed_new failed");
    }
    gchar* root = umockdev_testbed_get_root_dir(tb_);
    root_ = root;
    g_free(root);
    PreloadUeventShimInPrograms();
}

Testbed::~Testbed()
{
    // A testbed clears UMOCKDEV_DIR when it goes, so the main testbed goes
    // last: that clearing is the one that stays.
    releaseHelpers();
    g_object_unref(tb_);
}

void Testbed::releaseHelpers()
{
    for (UMockdevTestbed* h : helpers_)
        g_object_unref(h);
    helpers_.clear();
}

UMockdevTestbed* Testbed::helperFor(unsigned worker) const
{
    const unsigned n = worker % (static_cast<unsigned>(helpers_.size()) + 1);
    return n == 0 ? nullptr : helpers_[n - 1];
}

void Testbed::attachIoctl(const std::string& devNode, UMockdevIoctlBase* handler, unsigned worker)
{
    UMockdevTestbed* helper = helperFor(worker);
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(helper ? helper : tb_, devNode.c_str(), handler, &err)) {
        std::string msg = err ? err->message : "unknown error";
        if (err)
            g_error_free(err);
        throw std::runtime_error("pvsim: cannot attach ioctl handler: " + msg);
    }
    if (!helper)
        return;
    // The preload connects to <UMOCKDEV_DIR>/ioctl/<node>; connect() follows
    // a symbolic link to the helper's socket.
    gchar* helperRoot = umockdev_testbed_get_root_dir(helper);
    const std::string target = std::string(helperRoot) + "/ioctl" + devNode;
    g_free(helperRoot);
    const std::string link = root_ + "/ioctl" + devNode;
    const std::string dir = link.substr(0, link.rfind('/'));
    ::unlink(link.c_str());
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0 || ::symlink(target.c_str(), link.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        umockdev_testbed_detach_ioctl(helper, devNode.c_str(), nullptr);
        throw std::runtime_error("pvsim: cannot link the ioctl socket " + link + ": " + why);
    }
}

void Testbed::detachIoctl(const std::string& devNode, unsigned worker)
{
    UMockdevTestbed* helper = helperFor(worker);
    GError* err = nullptr;
    umockdev_testbed_detach_ioctl(helper ? helper : tb_, devNode.c_str(), &err);
    if (err)
        g_error_free(err);
    if (helper)
        ::unlink((root_ + "/ioctl" + devNode).c_str());
}

unsigned Testbed::allocateDevnum()
{
    std::lock_guard lock(numbersMu_);
    for (unsigned i = 0; i < 126; ++i) {
        unsigned n = (last_ - 2 + 1 + i) % 126 + 2;  // 2..127
        struct stat link {};
        if (!used_.count(n) && ::lstat(CharLink(root_, 1, n).c_str(), &link) != 0) {
            used_.insert(n);
            last_ = n;
            return n;
        }
    }
    throw std::runtime_error("pvsim: no free device number on bus 1");
}

void Testbed::removeCharLink(unsigned bus, unsigned devnum)
{
    ::unlink(CharLink(root_, bus, devnum).c_str());
}

void Testbed::releaseDevnum(unsigned n)
{
    std::lock_guard lock(numbersMu_);
    used_.erase(n);
}

}  // namespace pvsim
