#include "sim/reader_device.h"

#include "base/unique_fd.h"
#include "sim/testbed.h"
#include "sim/wire.h"

#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

namespace pvsim {

namespace {

// The device node's permissions: none for a reader whose opens are refused
// for lack of permission, as udev leaves a node that no rule opened up.
mode_t NodeMode(int openRefusal) { return openRefusal == EACCES ? 0000 : 0666; }

// What our usbdevfs offers: one URB per transfer whatever its length, and
// reaping after a disconnect.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr int kMaxUrbBytes = 16 * 1024 * 1024;
constexpr std::size_t kSetupBytes = 8;
constexpr std::chrono::milliseconds kClaimRecheck{50};

// What a umockdev signal handler needs to find its device. The handler runs
// on the umockdev worker thread, and the link reaches it through GLib's signal
// machinery, whose locking ThreadSanitizer cannot see. The flag is that
// hand-off made explicit: written last here, read first there, so everything
// the creating thread did before (the device's shared_ptr included) is
// ordered before the handler's reads, and before the destruction that GLib
// may also run on the worker thread.
class Link {
public:
    Link(std::weak_ptr<ReaderDevice> dev, ReaderDevice::Attachment* at) : dev_(std::move(dev)), at_(at)
    {
        published_.store(true, std::memory_order_release);
    }
    ~Link() { static_cast<void>(published_.load(std::memory_order_acquire)); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    std::shared_ptr<ReaderDevice> device() const
    {
        return published_.load(std::memory_order_acquire) ? dev_.lock() : nullptr;
    }
    ReaderDevice::Attachment& attachment() const { return *at_; }

private:
    std::weak_ptr<ReaderDevice> dev_;
    ReaderDevice::Attachment* at_;
    std::atomic<bool> published_{false};
};

// Descriptor facts straight from the kernel. Other threads (umockdev's,
// libusb's, the program's) open and close descriptors while the simulator
// looks at them. The sanitizers' wrappers of fstat, poll, opendir and closedir
// count each look as a use of the descriptor number by this thread and report
// a race against those threads; worse, TSan symbolizes that report under the
// dynamic loader's lock, which the umockdev preload library also takes, and
// the process deadlocks. The raw system calls answer the same and are not
// wrapped.
bool InodeOf(int fd, ino_t& ino, bool& socket)
{
    struct statx st {};
    if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &st) != 0)
        return false;
    ino = static_cast<ino_t>(st.stx_ino);
    socket = S_ISSOCK(st.stx_mode);
    return true;
}

// The descriptors this process has open, listed as /proc/self/fd lists them;
// `self` is left out (the listing's own descriptor).
std::vector<int> OpenDescriptors()
{
    std::vector<int> fds;
    const int dir = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0)
        return fds;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
            std::uint16_t reclen = 0;
            std::memcpy(&reclen, buffer + at + 16, sizeof reclen);
            const char* name = buffer + at + 19;
            char* end = nullptr;
            const long fd = std::strtol(name, &end, 10);
            if (end != name && *end == '\0' && fd != dir)
                fds.push_back(static_cast<int>(fd));
            if (reclen == 0)
                break;
            at += reclen;
        }
    }
    ::syscall(SYS_close, dir);
    return fds;
}

// The sockets of this process that accepted a connection on the ioctl socket
// of `devNode` (whatever directory the testbed keeps it in): the server side of
// every program that has the node open.
std::vector<ClientSocket> AcceptedSocketsOf(const std::string& devNode)
{
    std::vector<ClientSocket> found;
    const std::string suffix = "/ioctl" + devNode;
    for (const int fd : OpenDescriptors()) {
        ino_t ino = 0;
        bool socket = false;
        if (!InodeOf(fd, ino, socket) || !socket)
            continue;
        sockaddr_un addr{};
        socklen_t len = sizeof addr;
        if (::syscall(SYS_getsockname, fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            addr.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path))
            continue;
        const std::string path(addr.sun_path, ::strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path)));
        int listening = 0;
        socklen_t optlen = sizeof listening;
        if (::syscall(SYS_getsockopt, fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || listening)
            continue;  // umockdev's listener has the same address
        if (path.ends_with(suffix))
            found.push_back({fd, ino});
    }
    return found;
}

// The program at the other end has closed its file: it closed the node, or
// it died and the kernel closed it. Also true once umockdev has closed its
// side (the descriptor no longer names the socket).
bool PeerClosed(const ClientSocket& s)
{
    ino_t ino = 0;
    bool socket = false;
    if (!InodeOf(s.fd, ino, socket) || ino != s.ino)
        return true;
    pollfd p{s.fd, POLLRDHUP, 0};
    const timespec now{0, 0};
    return ::syscall(SYS_ppoll, &p, 1, &now, nullptr, 0) > 0 &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void FreeLink(gpointer link, GClosure*)
{
    delete static_cast<Link*>(link);
}

bool SameRequest(unsigned long a, unsigned long b)
{
    return static_cast<unsigned int>(a) == static_cast<unsigned int>(b);
}

// A resolved piece of the program's memory; umockdev writes it back when the
// ioctl completes.
class Resolved {
public:
    Resolved(UMockdevIoctlData* parent, std::size_t offset, std::size_t len)
    {
        GError* err = nullptr;
        d_ = umockdev_ioctl_data_resolve(parent, offset, len, &err);
        if (err)
            g_error_free(err);
    }
    ~Resolved()
    {
        if (d_)
            g_object_unref(d_);
    }
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    UMockdevIoctlData* release()
    {
        UMockdevIoctlData* d = d_;
        d_ = nullptr;
        return d;
    }
    explicit operator bool() const { return d_ != nullptr && d_->data != nullptr; }
    std::uint8_t* bytes() const { return d_->data; }
    UMockdevIoctlData* get() const { return d_; }

private:
    UMockdevIoctlData* d_ = nullptr;
};

}  // namespace

// One URB that a program submitted, from submit until it is reaped.
struct ReaderDevice::Urb {
    UMockdevIoctlClient* client = nullptr;  // ref held
    UMockdevIoctlData* data = nullptr;      // the program's usbdevfs_urb; ref held
    UMockdevIoctlData* buffer = nullptr;    // its buffer; ref held (may be null)
    unsigned long clientAddr = 0;           // the program's address of the URB
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    int length = 0;
    std::vector<std::uint8_t> in;  // bytes for the program (IN and control IN)
    int status = 0;
    int actual = 0;

    Urb() = default;
    Urb(const Urb&) = delete;
    Urb& operator=(const Urb&) = delete;
    ~Urb()
    {
        if (buffer)
            g_object_unref(buffer);
        if (data)
            g_object_unref(data);
        if (client)
            g_object_unref(client);
    }
};

struct ReaderDevice::Attachment {
    ReaderDevice* dev = nullptr;
    Identity id;
    BusAddress address;
    UMockdevIoctlBase* handler = nullptr;
    UniqueFd fifo;            // the /dev node: a FIFO that polls writable while URBs are reapable
    bool reapSignal = false;  // the FIFO is empty
    bool gone = false;        // left the bus
    bool inHalted = false;    // the endpoints answer STALL until a clear-halt
    bool outHalted = false;
    struct Client {
        bool claimed = false;
        ClientSocket socket;  // fd -1: not found; umockdev's word is all there is
    };
    std::map<UMockdevIoctlClient*, Client> clients;
    std::deque<std::unique_ptr<Urb>> pendingIn;  // IN URBs waiting for reply bytes, in order
    std::deque<std::unique_ptr<Urb>> reapable;   // completed URBs, in completion order
    std::deque<Packet> outQueue;                 // reply bytes on their way to the host

    ~Attachment()
    {
        pendingIn.clear();
        reapable.clear();
        for (auto& entry : clients)
            g_object_unref(entry.first);
        if (handler)
            g_object_unref(handler);
    }
};

ReaderDevice::ReaderDevice(Testbed& tb, int index, const ReaderConfig& cfg)
    : tb_(tb), index_(index), fw_(cfg), openRefusal_(cfg.openRefusal)
{
    last_.bus = Testbed::kBus;
    last_.port = static_cast<unsigned>(index) + 1;
}

std::shared_ptr<ReaderDevice> ReaderDevice::Create(Testbed& tb, int index, const ReaderConfig& cfg)
{
    std::shared_ptr<ReaderDevice> dev(new ReaderDevice(tb, index, cfg));
    dev->plug();
    return dev;
}

ReaderDevice::~ReaderDevice()
{
    shutdown();
    std::lock_guard lock(mu_);
    attachments_.clear();
}

void ReaderDevice::shutdown()
{
    scheduler_.stop();
    std::lock_guard lock(mu_);
    shutDown_ = true;
    if (current_)
        unplugLocked(*current_);
}

void ReaderDevice::refuseClaims(unsigned count)
{
    std::lock_guard lock(mu_);
    claimsToRefuse_ = count;
}

void ReaderDevice::refuseClaimsFor(std::chrono::milliseconds window)
{
    std::lock_guard lock(mu_);
    refuseClaimsUntil_ = tb_.clock().Now() + window;
}

void ReaderDevice::refuseOpens(int error)
{
    if (error != 0 && error != EACCES && error != EBUSY)
        throw std::invalid_argument("pvsim: an open can be refused with EACCES or EBUSY only");
    std::lock_guard lock(mu_);
    openRefusal_ = error;
    if (current_)
        ::chmod((tb_.root() + current_->address.devNode()).c_str(), NodeMode(error));
}

void ReaderDevice::ignoreCancels(unsigned count)
{
    std::lock_guard lock(mu_);
    cancelsToIgnore_ = count;
}

bool ReaderDevice::queueIn(const std::vector<std::uint8_t>& bytes)
{
    std::lock_guard lock(mu_);
    if (!current_)
        return false;
    enqueue(*current_, bytes, false);
    signal(*current_);
    return true;
}

bool ReaderDevice::queueZeroLengthPacket()
{
    std::lock_guard lock(mu_);
    if (!current_)
        return false;
    current_->outQueue.emplace_back();
    pumpIn(*current_);
    signal(*current_);
    return true;
}

std::uint32_t ReaderDevice::overflows() const
{
    std::lock_guard lock(mu_);
    return overflows_;
}

// One claim asked for refusal: uses up one of the counted refusals, or falls
// in the refusal window.
bool ReaderDevice::claimRefused()
{
    if (claimsToRefuse_ > 0) {
        --claimsToRefuse_;
        return true;
    }
    return tb_.clock().Now() < refuseClaimsUntil_;
}

ReaderDevice::Attachment* ReaderDevice::current() const
{
    return current_;
}

bool ReaderDevice::attached() const
{
    std::lock_guard lock(mu_);
    return current_ != nullptr;
}

BusAddress ReaderDevice::address() const
{
    std::lock_guard lock(mu_);
    return last_;
}

bool ReaderDevice::waitAttached(bool attached, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mu_);
    return busChanged_.wait_for(lock, timeout, [&] { return (current_ != nullptr) == attached; });
}

void ReaderDevice::plug()
{
    std::lock_guard lock(mu_);
    pulled_ = false;
    if (!current_ && !shutDown_)
        plugLocked();
}

void ReaderDevice::unplug()
{
    std::lock_guard lock(mu_);
    // Also while it is off the bus restarting: it stays off.
    pulled_ = true;
    if (current_)
        unplugLocked(*current_);
}

void ReaderDevice::replugAt(unsigned port)
{
    std::lock_guard lock(mu_);
    pulled_ = false;
    if (current_)
        unplugLocked(*current_);
    last_.port = port;
    if (!shutDown_)
        plugLocked();
}

void ReaderDevice::note(TraceEvent::Kind kind, std::uint32_t length, std::uint8_t command)
{
    TraceEvent ev;
    ev.kind = kind;
    ev.exchange = fw_.exchanges;
    ev.length = length;
    ev.command = command;
    fw_.trace.push_back(std::move(ev));
}

void ReaderDevice::plugLocked()
{
    auto at = std::make_unique<Attachment>();
    at->dev = this;
    at->id = fw_.identity;
    at->address = last_;
    at->address.devnum = tb_.allocateDevnum();

    // The node is a FIFO rather than the regular file umockdev would make:
    // libusb polls it for POLLOUT, and a pipe of one page holding one byte
    // does not poll writable, so libusb sleeps until a URB can be reaped.
    const std::string node = tb_.root() + at->address.devNode();
    const std::string dir = node.substr(0, node.rfind('/'));
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0 || (::mkfifo(node.c_str(), 0666) != 0 && errno != EEXIST))
        throw std::runtime_error("pvsim: cannot make device node " + node + ": " + std::strerror(errno));
    at->fifo.reset(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!at->fifo.isValid())
        throw std::runtime_error("pvsim: cannot open device node " + node + ": " + std::strerror(errno));
    ::chmod(node.c_str(), NodeMode(openRefusal_));
    if (::fcntl(at->fifo.get(), F_SETPIPE_SZ, 4096) < 0)
        throw std::runtime_error("pvsim: cannot size device node pipe: " + std::string(std::strerror(errno)));
    const char byte = 0;
    if (::write(at->fifo.get(), &byte, 1) != 1)
        throw std::runtime_error("pvsim: cannot prime device node pipe");

    at->handler = umockdev_ioctl_base_new();
    g_signal_connect_data(at->handler, "handle-ioctl", G_CALLBACK(OnIoctl), new Link{weak_from_this(), at.get()},
                          FreeLink, GConnectFlags(0));
    g_signal_connect_data(at->handler, "client-connected", G_CALLBACK(OnClientConnected),
                          new Link{weak_from_this(), at.get()}, FreeLink, GConnectFlags(0));

    try {
        std::lock_guard tbLock(tb_.mutex());
        tb_.attachIoctl(at->address.devNode(), at->handler, static_cast<unsigned>(index_));
        GError* err = nullptr;
        // Sends the "add" uevents of the device and then of its interface.
        if (!umockdev_testbed_add_from_string(tb_.get(), DeviceRecord(at->id, at->address).c_str(), &err)) {
            std::string msg = err ? err->message : "unknown error";
            if (err)
                g_error_free(err);
            throw std::runtime_error("pvsim: cannot add device: " + msg);
        }
    } catch (...) {
        tb_.releaseDevnum(at->address.devnum);
        throw;
    }

    last_ = at->address;
    current_ = at.get();
    attachments_.push_back(std::move(at));
    fw_.resetLink();
    note(TraceEvent::Kind::Plug, last_.devnum);
    busChanged_.notify_all();
}

void ReaderDevice::unplugLocked(Attachment& at)
{
    at.gone = true;
    current_ = nullptr;
    // The program's fd never reports POLLERR here, so in-flight transfers end
    // the way the kernel ends them on a disconnect.
    while (!at.pendingIn.empty()) {
        std::unique_ptr<Urb> urb = std::move(at.pendingIn.front());
        at.pendingIn.pop_front();
        finish(at, std::move(urb), -ESHUTDOWN);
    }
    at.outQueue.clear();
    fw_.resetLink();
    signal(at);

    {
        std::lock_guard tbLock(tb_.mutex());
        const std::string sys = at.address.sysPath();
        const std::string iface = at.address.interfacePath();
        // The kernel's order: the interface goes first, then the device. This
        // umockdev sends no event of its own on removal, and leaves a child's
        // links behind unless the child is removed by itself.
        umockdev_testbed_uevent(tb_.get(), iface.c_str(), "remove");
        umockdev_testbed_uevent(tb_.get(), sys.c_str(), "remove");
        umockdev_testbed_remove_device(tb_.get(), iface.c_str());
        umockdev_testbed_remove_device(tb_.get(), sys.c_str());
        tb_.detachIoctl(at.address.devNode(), static_cast<unsigned>(index_));
        // A later open of the old path must fail as it does for a vanished device.
        ::unlink((tb_.root() + at.address.devNode()).c_str());
        // umockdev leaves the device's "dev" link (sys/dev/char/189:N) behind;
        // the device that gets this number next could not be added.
        tb_.removeCharLink(at.address.bus, at.address.devnum);
    }
    tb_.releaseDevnum(at.address.devnum);
    note(TraceEvent::Kind::Unplug, at.address.devnum);
    busChanged_.notify_all();
}

int ReaderDevice::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* p)
{
    const Link* link = static_cast<const Link*>(p);
    std::shared_ptr<ReaderDevice> dev = link->device();
    if (!dev) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    return dev->handleIoctl(link->attachment(), client);
}

void ReaderDevice::OnClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* p)
{
    const Link* link = static_cast<const Link*>(p);
    std::shared_ptr<ReaderDevice> dev = link->device();
    if (!dev)
        return;
    std::lock_guard lock(dev->mu_);
    g_object_ref(client);
    // umockdev has just accepted this client's connection on this thread, so
    // its socket is the one on the node's path that no known client has and
    // whose program is there. (umockdev may keep the socket of a program that
    // died open for good: its peer is closed.)
    Attachment::Client entry;
    for (const ClientSocket& s : AcceptedSocketsOf(link->attachment().address.devNode())) {
        const bool known = std::any_of(dev->attachments_.begin(), dev->attachments_.end(), [&](const auto& at) {
            return std::any_of(at->clients.begin(), at->clients.end(),
                               [&](const auto& c) { return c.second.socket.ino == s.ino; });
        });
        if (!known && !PeerClosed(s))
            entry.socket = s;
    }
    link->attachment().clients.emplace(client, entry);
}

// The program closed its fd, or died: the kernel releases its interface and
// throws away its URBs. This umockdev notifies nobody of a closed client, and
// it never notices one that died while an answer to it was on its way (its
// stream stays open), so look at the client's socket too, whenever the answer
// could depend on it.
void ReaderDevice::pruneClients(Attachment& at)
{
    for (auto it = at.clients.begin(); it != at.clients.end();) {
        UMockdevIoctlClient* client = it->first;
        const ClientSocket& socket = it->second.socket;
        if (umockdev_ioctl_client_get_connected(client) && (socket.fd < 0 || !PeerClosed(socket))) {
            ++it;
            continue;
        }
        auto mine = [client](const std::unique_ptr<Urb>& u) { return u->client == client; };
        std::erase_if(at.pendingIn, mine);
        std::erase_if(at.reapable, mine);
        it = at.clients.erase(it);
        g_object_unref(client);
    }
    signal(at);
}

bool ReaderDevice::claimedByOther(const Attachment& at, UMockdevIoctlClient* client)
{
    return std::any_of(at.clients.begin(), at.clients.end(),
                       [client](const auto& c) { return c.first != client && c.second.claimed; });
}

int ReaderDevice::handleIoctl(Attachment& at, UMockdevIoctlClient* client)
{
    std::lock_guard lock(mu_);
    const unsigned long req = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto done = [client](long result, int err) {
        umockdev_ioctl_client_complete(client, result, err);
        return TRUE;
    };

    pruneClients(at);
    if (SameRequest(req, USBDEVFS_REAPURBNDELAY) || SameRequest(req, USBDEVFS_REAPURB))
        return reap(at, client, arg);
    if (SameRequest(req, USBDEVFS_DISCARDURB))
        return discard(at, client, arg);
    if (at.gone)
        return done(-1, ENODEV);

    if (SameRequest(req, USBDEVFS_SUBMITURB))
        return submit(at, client, arg);
    if (SameRequest(req, USBDEVFS_GET_CAPABILITIES)) {
        Resolved caps(arg, 0, sizeof(std::uint32_t));
        if (!caps)
            return done(-1, EFAULT);
        std::memcpy(caps.bytes(), &kCapabilities, sizeof kCapabilities);
        return done(0, 0);
    }
    if (SameRequest(req, USBDEVFS_CLAIMINTERFACE) || SameRequest(req, USBDEVFS_DISCONNECT_CLAIM) ||
        SameRequest(req, USBDEVFS_RELEASEINTERFACE)) {
        Resolved iface(arg, 0, sizeof(unsigned int));
        if (!iface)
            return done(-1, EFAULT);
        unsigned int number;
        std::memcpy(&number, iface.bytes(), sizeof number);
        if (number != 0)
            return done(-1, ENOENT);
        auto self = at.clients.find(client);
        if (self == at.clients.end())
            return done(-1, ENODEV);
        if (SameRequest(req, USBDEVFS_RELEASEINTERFACE)) {
            if (!self->second.claimed)
                return done(-1, EINVAL);
            self->second.claimed = false;
            return done(0, 0);
        }
        if (openRefusal_ == EBUSY)
            return done(-1, EBUSY);
        if (claimRefused())
            return done(-1, EBUSY);
        if (!claimedByOther(at, client)) {
            self->second.claimed = true;
            return done(0, 0);
        }
        // Another open file holds the interface. The kernel would know at once
        // whether that file is still open; here its close reaches the worker
        // thread a moment after the program returned from close(), so look
        // again a little later before answering EBUSY.
        Attachment* atp = &at;
        g_object_ref(client);
        scheduler_.post(kClaimRecheck, [this, atp, client] {
            std::lock_guard relock(mu_);
            pruneClients(*atp);
            auto me = atp->clients.find(client);
            if (atp->gone || me == atp->clients.end()) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
            } else if (claimedByOther(*atp, client)) {
                umockdev_ioctl_client_complete(client, -1, EBUSY);
            } else {
                me->second.claimed = true;
                umockdev_ioctl_client_complete(client, 0, 0);
            }
            g_object_unref(client);
        });
        return TRUE;
    }
    if (SameRequest(req, USBDEVFS_GETDRIVER) || SameRequest(req, USBDEVFS_IOCTL))
        return done(-1, ENODATA);  // no kernel driver is bound to the interface
    if (SameRequest(req, USBDEVFS_CLEAR_HALT) || SameRequest(req, USBDEVFS_RESETEP)) {
        Resolved ep(arg, 0, sizeof(unsigned int));
        if (!ep)
            return done(-1, EFAULT);
        unsigned int endpoint;
        std::memcpy(&endpoint, ep.bytes(), sizeof endpoint);
        if (endpoint != at.id.inEndpoint && endpoint != at.id.outEndpoint)
            return done(-1, ENOENT);
        if (SameRequest(req, USBDEVFS_CLEAR_HALT)) {
            note(TraceEvent::Kind::ClearHalt, 0, static_cast<std::uint8_t>(endpoint));
            (endpoint & 0x80 ? at.inHalted : at.outHalted) = false;
        }
        return done(0, 0);
    }
    if (SameRequest(req, USBDEVFS_SETCONFIGURATION) || SameRequest(req, USBDEVFS_SETINTERFACE) ||
        SameRequest(req, USBDEVFS_RESET))
        return done(0, 0);
    if (SameRequest(req, USBDEVFS_CONNECTINFO)) {
        Resolved info(arg, 0, sizeof(usbdevfs_connectinfo));
        if (!info)
            return done(-1, EFAULT);
        usbdevfs_connectinfo ci{};
        ci.devnum = at.address.devnum;
        ci.slow = 0;
        std::memcpy(info.bytes(), &ci, sizeof ci);
        return done(0, 0);
    }
    if (SameRequest(req, USBDEVFS_GET_SPEED))
        return done(at.id.maxPacketSize > 512 ? USB_SPEED_SUPER : at.id.maxPacketSize > 64 ? USB_SPEED_HIGH : USB_SPEED_FULL, 0);
    return done(-1, ENOTTY);
}

int ReaderDevice::submit(Attachment& at, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    Resolved data(arg, 0, sizeof(usbdevfs_urb));
    if (!data) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    usbdevfs_urb kurb;
    std::memcpy(&kurb, data.bytes(), sizeof kurb);
    if (kurb.buffer_length < 0 || kurb.buffer_length > kMaxUrbBytes) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }
    auto urb = std::make_unique<Urb>();
    urb->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    urb->type = kurb.type;
    urb->endpoint = kurb.endpoint;
    urb->length = kurb.buffer_length;
    if (kurb.buffer_length > 0) {
        Resolved buf(data.get(), offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(kurb.buffer_length));
        if (!buf) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        urb->buffer = buf.release();
    }
    urb->clientAddr = data.get()->client_addr;
    urb->data = data.release();

    int err = 0;
    if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == at.id.outEndpoint) {
        note(TraceEvent::Kind::OutTransfer, static_cast<std::uint32_t>(urb->length));
        if (at.outHalted) {
            note(TraceEvent::Kind::Stall, static_cast<std::uint32_t>(urb->length), at.id.outEndpoint);
            finish(at, std::move(urb), -EPIPE);
        } else {
            std::vector<Firmware::Outcome> outcomes =
                fw_.receive(urb->buffer ? urb->buffer->data : nullptr, static_cast<std::size_t>(urb->length));
            const bool refused = std::any_of(outcomes.begin(), outcomes.end(),
                                             [](const Firmware::Outcome& o) { return o.stallOut; });
            if (refused) {
                // The reader answered the packet that completed the request with
                // STALL: the transfer fails, and so does every later one until
                // the host clears the halt.
                at.outHalted = true;
                note(TraceEvent::Kind::Stall, static_cast<std::uint32_t>(urb->length), at.id.outEndpoint);
                finish(at, std::move(urb), -EPIPE);
            } else {
                urb->actual = urb->length;
                finish(at, std::move(urb), 0);
            }
            for (auto& o : outcomes)
                deliver(at, std::move(o));
        }
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == at.id.inEndpoint) {
        note(TraceEvent::Kind::InTransfer, static_cast<std::uint32_t>(urb->length));
        at.pendingIn.push_back(std::move(urb));
        pumpIn(at);
    } else if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->length >= static_cast<int>(kSetupBytes)) {
        control(at, *urb);
        const int status = urb->status;
        finish(at, std::move(urb), status);
    } else {
        err = urb->type == USBDEVFS_URB_TYPE_BULK ? ENOENT : EINVAL;
    }
    signal(at);
    umockdev_ioctl_client_complete(client, err ? -1 : 0, err);
    return TRUE;
}

// Standard requests on endpoint 0: the descriptors and little else.
void ReaderDevice::control(Attachment& at, Urb& urb)
{
    const std::uint8_t* setup = urb.buffer->data;
    const std::uint8_t requestType = setup[0];
    const std::uint8_t request = setup[1];
    const std::uint16_t value = Get16(setup + 2);
    const std::uint16_t length = Get16(setup + 6);
    std::vector<std::uint8_t> answer;
    urb.status = 0;
    if (requestType == 0x80 && request == USB_REQ_GET_DESCRIPTOR) {
        const std::uint8_t type = static_cast<std::uint8_t>(value >> 8);
        if (type == USB_DT_DEVICE)
            answer = Descriptors(at.id), answer.resize(18);
        else if (type == USB_DT_CONFIG)
            answer = ConfigDescriptor(at.id);
        else if (type == USB_DT_STRING)
            answer = StringDescriptor(at.id, static_cast<std::uint8_t>(value));
        if (answer.empty())
            urb.status = -EPIPE;
    } else if ((requestType & 0x80) && request == USB_REQ_GET_STATUS) {
        answer = {0, 0};
    } else if ((requestType & 0x80) || request == USB_REQ_GET_DESCRIPTOR) {
        urb.status = -EPIPE;  // stall what the reader does not know
    }
    const std::size_t n = std::min<std::size_t>({answer.size(), length, urb.length - kSetupBytes});
    urb.in.assign(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(n));
    urb.actual = static_cast<int>(n);
}

void ReaderDevice::deliver(Attachment& at, Firmware::Outcome&& o)
{
    Attachment* target = &at;
    if (o.leaveBus) {
        scheduler_.post(std::chrono::milliseconds(0), [this, target] {
            std::lock_guard lock(mu_);
            if (current_ == target)
                unplugLocked(*target);
        });
        return;
    }
    if (o.stallIn)
        halt(at, at.id.inEndpoint);
    if (o.wire) {
        if (o.delay.count() > 0) {
            scheduler_.post(o.delay, [this, target, wire = std::move(*o.wire)] {
                std::lock_guard lock(mu_);
                if (current_ == target) {
                    enqueue(*target, wire, true);
                    signal(*target);
                }
            });
        } else {
            enqueue(at, *o.wire, true);
        }
    }
    if (o.softBoot && fw_.softBoot.leavesBus) {
        const SoftBootConfig boot = fw_.softBoot;
        scheduler_.post(boot.leaveDelay, [this, target, boot] {
            std::lock_guard lock(mu_);
            if (current_ != target)
                return;
            unplugLocked(*target);
            if (!boot.comesBack)
                return;
            scheduler_.post(boot.returnDelay, [this, boot] {
                std::lock_guard lock(mu_);
                if (current_ || shutDown_ || pulled_)
                    return;
                if (boot.returnProductId)
                    fw_.identity.productId = *boot.returnProductId;
                fw_.restarted();
                plugLocked();
            });
        });
    }
}

void ReaderDevice::enqueue(Attachment& at, const std::vector<std::uint8_t>& wire, bool reply)
{
    const std::size_t mps = std::max<std::size_t>(at.id.maxPacketSize, 8);
    for (std::size_t off = 0; off < wire.size(); off += mps)
        at.outQueue.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(off),
                                 wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), off + mps)));
    if (reply && at.id.zeroLengthPacket && !wire.empty() && wire.size() % mps == 0)
        at.outQueue.emplace_back();
    pumpIn(at);
}

// Moves queued packets into waiting IN URBs as a host controller does under
// usbfs. A URB takes whole packets until it is full or a short packet ends
// it. A packet larger than the room left is babble: the URB completes with
// -EOVERFLOW holding what fit, and the rest of that packet is lost. A halted
// endpoint fails every URB with -EPIPE.
void ReaderDevice::pumpIn(Attachment& at)
{
    const std::size_t mps = std::max<std::size_t>(at.id.maxPacketSize, 8);
    while (!at.pendingIn.empty()) {
        Urb& urb = *at.pendingIn.front();
        const std::size_t want = static_cast<std::size_t>(urb.length);
        int status = 0;
        bool complete = want == 0;
        if (at.inHalted) {
            note(TraceEvent::Kind::Stall, static_cast<std::uint32_t>(want), at.id.inEndpoint);
            status = -EPIPE;
            complete = true;
        }
        while (!complete && !at.outQueue.empty()) {
            Packet p = std::move(at.outQueue.front());
            at.outQueue.pop_front();
            const std::size_t room = want - urb.in.size();
            if (p.size() > room) {
                urb.in.insert(urb.in.end(), p.begin(), p.begin() + static_cast<std::ptrdiff_t>(room));
                note(TraceEvent::Kind::Overflow, static_cast<std::uint32_t>(want));
                fw_.trace.back().lost = static_cast<std::uint32_t>(p.size() - room);
                ++overflows_;
                status = -EOVERFLOW;
                complete = true;
                break;
            }
            urb.in.insert(urb.in.end(), p.begin(), p.end());
            complete = p.size() < mps || urb.in.size() == want;
        }
        if (!complete)
            return;  // more packets must come
        std::unique_ptr<Urb> done = std::move(at.pendingIn.front());
        at.pendingIn.pop_front();
        finish(at, std::move(done), status);
    }
}

// The reader halts an endpoint: an IN halt fails the URBs waiting there and
// drops what the reader had queued for them.
void ReaderDevice::halt(Attachment& at, std::uint8_t endpoint)
{
    if (endpoint & 0x80) {
        at.inHalted = true;
        at.outQueue.clear();
        pumpIn(at);
    } else {
        at.outHalted = true;
    }
}

void ReaderDevice::finish(Attachment& at, std::unique_ptr<Urb> urb, int status)
{
    urb->status = status;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL || (urb->endpoint & 0x80))
        urb->actual = static_cast<int>(urb->in.size());
    at.reapable.push_back(std::move(urb));
}

int ReaderDevice::reap(Attachment& at, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    auto it = std::find_if(at.reapable.begin(), at.reapable.end(),
                           [client](const std::unique_ptr<Urb>& u) { return u->client == client; });
    if (it == at.reapable.end()) {
        umockdev_ioctl_client_complete(client, -1, at.gone ? ENODEV : EAGAIN);
        return TRUE;
    }
    std::unique_ptr<Urb> urb = std::move(*it);
    at.reapable.erase(it);

    auto* k = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
    k->status = urb->status;
    k->actual_length = urb->actual;
    if (!urb->in.empty() && urb->buffer) {
        const std::size_t at0 = urb->type == USBDEVFS_URB_TYPE_CONTROL ? kSetupBytes : 0;
        const std::size_t room = static_cast<std::size_t>(urb->buffer->data_len) - at0;
        std::memcpy(urb->buffer->data + at0, urb->in.data(), std::min(room, urb->in.size()));
    }
    // Point the program's URB pointer at its own URB, which umockdev writes
    // back with its status, length and data when the ioctl completes.
    Resolved slot(arg, 0, sizeof(void*));
    if (!slot) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    umockdev_ioctl_data_set_ptr(slot.get(), 0, urb->data);
    signal(at);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

int ReaderDevice::discard(Attachment& at, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    unsigned long addr = 0;
    std::memcpy(&addr, arg->data, std::min<std::size_t>(sizeof addr, static_cast<std::size_t>(arg->data_len)));
    auto it = std::find_if(at.pendingIn.begin(), at.pendingIn.end(), [&](const std::unique_ptr<Urb>& u) {
        return u->client == client && u->clientAddr == addr;
    });
    if (it == at.pendingIn.end()) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);  // already completed
        return TRUE;
    }
    if (cancelsToIgnore_ > 0) {
        // Accepted, but the transfer stays where it is, still taking bytes.
        --cancelsToIgnore_;
        note(TraceEvent::Kind::Cancel, static_cast<std::uint32_t>((*it)->in.size()));
        fw_.trace.back().fault = "cancel-ignored";
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    // A cancelled URB keeps the whole packets it took; they go back to the
    // program with the cancellation, and are lost to any later read.
    std::unique_ptr<Urb> urb = std::move(*it);
    at.pendingIn.erase(it);
    note(TraceEvent::Kind::Cancel, static_cast<std::uint32_t>(urb->in.size()));
    finish(at, std::move(urb), -ENOENT);
    pumpIn(at);
    signal(at);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

// Keeps the FIFO empty (POLLOUT) exactly while some URB can be reaped.
void ReaderDevice::signal(Attachment& at)
{
    const bool want = !at.reapable.empty();
    if (want == at.reapSignal)
        return;
    char byte = 0;
    const ssize_t n = want ? ::read(at.fifo.get(), &byte, 1) : ::write(at.fifo.get(), &byte, 1);
    if (n == 1)
        at.reapSignal = want;
}

}  // namespace pvsim
