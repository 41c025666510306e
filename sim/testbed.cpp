#include "sim/testbed.h"

#include <umockdev.h>

#include <fstream>
#include <stdexcept>
#include <sys/prctl.h>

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

namespace pvsim {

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

Testbed::Testbed()
{
    if (!PreloadActive())
        throw std::runtime_error(
            "pvsim: this process must run under the umockdev preload "
            "(LD_PRELOAD=libumockdev-preload.so.0, as umockdev-wrapper sets it)");
    // Forwarded ioctls wake several threads each; a small timer slack makes
    // every exchange markedly faster. Threads made from here on inherit it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    tb_ = umockdev_testbed_new();
    if (!tb_)
        throw std::runtime_error("pvsim: umockdev_testbed_new failed");
    gchar* root = umockdev_testbed_get_root_dir(tb_);
    root_ = root;
    g_free(root);
}

Testbed::~Testbed()
{
    g_object_unref(tb_);
}

unsigned Testbed::allocateDevnum()
{
    std::lock_guard lock(numbersMu_);
    for (unsigned i = 0; i < 126; ++i) {
        unsigned n = (last_ - 2 + 1 + i) % 126 + 2;  // 2..127
        if (!used_.count(n)) {
            used_.insert(n);
            last_ = n;
            return n;
        }
    }
    throw std::runtime_error("pvsim: no free device number on bus 1");
}

void Testbed::releaseDevnum(unsigned n)
{
    std::lock_guard lock(numbersMu_);
    used_.erase(n);
}

}  // namespace pvsim
