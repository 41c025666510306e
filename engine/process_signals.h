// The signal policy of every program of the updater, set at the start of
// main():
//
// - Output that goes away (a closed pipe such as "| head", an ended terminal
//   or ssh session) does not end the program: SIGPIPE and SIGHUP are ignored,
//   writes to the output then fail and are skipped, and the session logs
//   still get every line. A reader is never left half-written because nobody
//   reads the output any more.
// - SIGINT and SIGTERM follow the three-signal interruption of the updates
//   running in the process (interruption.h): the first asks them to stop
//   after the step in progress, the second names the step still writing, the
//   third stops the program at once. Outside an update they end the program
//   by the signal.
// - Or, for a program that waits in its own poll loop (the station), a stop
//   signal only writes its number to NotifyFd() and the program decides.
//
// Every stop signal's number is written to NotifyFd() in both modes.
#pragma once

namespace process_signals {

enum class StopSignals {
    InterruptUpdates,  // the three-signal interruption of interruption.h
    Notify,            // only the signal's number on NotifyFd()
};

// Sets the policy above; for the start of main(). Called again, it changes
// how the stop signals are handled and keeps the rest. False when the notify
// descriptor or a handler cannot be set up (errno tells why).
bool Install(StopSignals stops = StopSignals::InterruptUpdates);

// The read end of a non-blocking pipe: one byte, the signal's number, for
// each SIGINT or SIGTERM received since Install(); -1 before it.
int NotifyFd();

// A function the handler calls right before a stop signal ends the program
// (the third signal during an update, any outside one), and that a program
// which ends itself after a signal calls through RunFatalCleanup: such as
// removing private files. It must be async-signal-safe.
void AtFatalSignal(void (*cleanup)() noexcept);
void RunFatalCleanup();

// The exit status of a program whose run a signal ended: 128 + the signal,
// as a shell reports a program killed by it (130 for SIGINT, 143 for SIGTERM).
int ExitStatus(int signal);

}  // namespace process_signals
