// The umockdev testbed that simulated readers live on: a private sysfs, udev
// database and /dev tree, reached by the umockdev preload in this process and
// in its children (UMOCKDEV_DIR). Owns the device numbers of bus 1.
#pragma once

#include "base/clock.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace pvsim {

class Testbed {
public:
    static constexpr unsigned kBus = 1;

    // Throws std::runtime_error when not under the preload.
    //
    // workers: how many threads answer the devices' ioctls. A umockdev
    // testbed has one worker thread, which answers every ioctl of every
    // device attached to it in turn, and an ioctl costs it about 100 us; with
    // several readers busy at once that one thread is the bottleneck, which
    // no real USB stack has. Every worker beyond the first is a helper
    // testbed of its own, used only for its worker: a device's ioctl socket
    // is made there and linked into this testbed's tree, where the preload
    // looks for it.
    explicit Testbed(unsigned workers = 1);
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    UMockdevTestbed* get() const { return tb_; }
    const std::string& root() const { return root_; }
    // Serialises changes to the testbed; taken after a device's own lock.
    std::mutex& mutex() { return mu_; }
    // The clock the readers' timed refusals read (a test's own clock, or the
    // steady clock).
    base::Clock& clock() const { return *clock_; }
    void useClock(base::Clock& clock) { clock_ = &clock; }

    // Attaches handler to the device node devNode (/dev/...), to be served by
    // worker number `worker` (taken modulo the number of workers); throws
    // std::runtime_error. Detach with the same worker. Call with mutex() held.
    void attachIoctl(const std::string& devNode, UMockdevIoctlBase* handler, unsigned worker);
    void detachIoctl(const std::string& devNode, unsigned worker);

    // Device numbers are handed out like the kernel does: the next free one
    // after the last, so a re-enumerated reader gets a new number.
    // A number whose device's links are still in the testbed is in use.
    unsigned allocateDevnum();
    void releaseDevnum(unsigned n);
    // Removes what is left of a removed device's number: the
    // sys/dev/char/189:<minor> link of bus `bus`, number `devnum`.
    void removeCharLink(unsigned bus, unsigned devnum);

private:
    UMockdevTestbed* helperFor(unsigned worker) const;
    void releaseHelpers();

    std::vector<UMockdevTestbed*> helpers_;  // the workers beyond the first
    UMockdevTestbed* tb_ = nullptr;
    std::string root_;
    std::mutex mu_;
    base::Clock* clock_ = &base::SteadyClock();
    std::mutex numbersMu_;
    std::set<unsigned> used_;
    unsigned last_ = 1;  // 1 is the root hub's
};

bool PreloadActive();

}  // namespace pvsim
