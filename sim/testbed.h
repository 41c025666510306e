// The umockdev testbed that simulated readers live on: a private sysfs, udev
// database and /dev tree, reached by the umockdev preload in this process and
// in its children (UMOCKDEV_DIR). Owns the device numbers of bus 1.
#pragma once

#include <mutex>
#include <set>
#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace pvsim {

class Testbed {
public:
    static constexpr unsigned kBus = 1;

    Testbed();  // throws std::runtime_error when not under the preload
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    UMockdevTestbed* get() const { return tb_; }
    const std::string& root() const { return root_; }
    // Serialises changes to the testbed; taken after a device's own lock.
    std::mutex& mutex() { return mu_; }

    // Device numbers are handed out like the kernel does: the next free one
    // after the last, so a re-enumerated reader gets a new number.
    unsigned allocateDevnum();
    void releaseDevnum(unsigned n);

private:
    UMockdevTestbed* tb_ = nullptr;
    std::string root_;
    std::mutex mu_;
    std::mutex numbersMu_;
    std::set<unsigned> used_;
    unsigned last_ = 1;  // 1 is the root hub's
};

bool PreloadActive();

}  // namespace pvsim
