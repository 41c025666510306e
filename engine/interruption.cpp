#include "engine/interruption.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

#include <errno.h>
#include <unistd.h>

namespace interruption {
namespace {

std::atomic<int> armed{0};  // updates running
std::atomic<int> requested{0};
std::atomic<bool> requestedFlag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
std::atomic<int> count{0};

// The step's text lives in one of two buffers; the handler reads the one the
// index names, and a new text goes into the other before the index flips.
constexpr std::size_t kStepBytes = 200;
char steps[2][kStepBytes];
std::atomic<int> current{-1};  // -1: no step writing
std::atomic<FatalCleanup> fatalCleanup{nullptr};

void Say(const char* text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void OnSignal(int sig)
{
    const int saved = errno;
    if (armed.load() == 0) {
        RunFatalCleanup();
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        errno = saved;
        return;
    }
    const int n = count.fetch_add(1) + 1;
    if (n == 1) {
        int none = 0;
        requested.compare_exchange_strong(none, sig);
        requestedFlag.store(true);
    } else if (n == 2) {
        Say(program_invocation_short_name);
        const int at = current.load();
        if (at >= 0) {
            Say(": still ");
            Say(steps[at]);
            Say("; stopping now can leave the reader without firmware. The update stops after this step;"
                " a third signal stops it at once.\n");
        } else {
            Say(": the update stops before its next step; a third signal stops it at once.\n");
        }
    } else {
        RunFatalCleanup();
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
    errno = saved;
}

void SetFatalCleanup(FatalCleanup cleanup) { fatalCleanup.store(cleanup); }

void RunFatalCleanup()
{
    if (const FatalCleanup cleanup = fatalCleanup.load())
        cleanup();
}

void Arm() { armed.fetch_add(1); }
void Disarm() { armed.fetch_sub(1); }
int Requested() { return requested.load(); }
const std::atomic<bool>* RequestedFlag() { return &requestedFlag; }

void Writing(const char* step)
{
    // Updates run side by side (pvreader's jobs): one writer at a time fills
    // the buffer the handler is not reading. The handler never takes this
    // lock; it reads whichever buffer the index names.
    static std::mutex writers;
    std::lock_guard lock(writers);
    if (step == nullptr) {
        current.store(-1);
        return;
    }
    const int next = current.load() == 0 ? 1 : 0;
    std::strncpy(steps[next], step, kStepBytes - 1);
    steps[next][kStepBytes - 1] = '\0';
    current.store(next);
}

const char* SignalName(int sig)
{
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
    }
}

void Reset()
{
    requested.store(0);
    requestedFlag.store(false);
    count.store(0);
    current.store(-1);
}

}  // namespace interruption
