/*
 * Sets up the process's signal handling. SIGPIPE and SIGHUP are ignored, and SIGINT and SIGTERM go
 * to one handler. The handler writes the signal number to a non-blocking pipe and, when the stored
 * mode asks for it, passes the signal to interruption::OnSignal. The mode is an atomic the handler
 * reads on each signal, so a later Install changes the behaviour without reinstalling anything.
 */
#include "engine/process_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "engine/interruption.h"

namespace process_signals {
namespace {

int notifyPipe[2] = {-1, -1};
std::atomic<int> stopMode{static_cast<int>(StopSignals::InterruptUpdates)};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

// May run on any thread of the process (the USB library's among them): only
// async-signal-safe calls.
extern "C" void OnStopSignal(int sig)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    // A full pipe holds enough unread signals already.
    (void)!::write(notifyPipe[1], &number, 1);
    errno = saved;
    // The mode is read on every signal, so an Install that changes it takes effect at the next
    // signal.
    if (stopMode.load() == static_cast<int>(StopSignals::InterruptUpdates))
        interruption::OnSignal(sig);
}

}  // namespace

bool Install(StopSignals stops)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    stopMode.store(static_cast<int>(stops));
    // The pipe is made only once, so a repeated Install keeps the descriptor callers already poll.
    // If it cannot be made, no handler is installed.
    if (notifyPipe[0] < 0 && ::pipe2(notifyPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Blocking calls interrupted by the handler resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

int NotifyFd() { return notifyPipe[0]; }

void AtFatalSignal(void (*cleanup)() noexcept) { interruption::SetFatalCleanup(cleanup); }

void RunFatalCleanup() { interruption::RunFatalCleanup(); }

// SIGINT (2) gives 130 and SIGTERM (15) gives 143.
int ExitStatus(int signal) { return 128 + signal; }

}  // namespace process_signals
