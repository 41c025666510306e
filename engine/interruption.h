// SIGINT and SIGTERM while a reader is being written.
//
// A write step (the bootloader restore, the removal and copy of one file)
// that is cut in half can leave a reader that does not start. So while an
// update runs, the first signal only asks the update to stop: the step in
// progress finishes, and the update ends before the next one with a status
// line that says what the reader holds. A second signal says which step is
// still writing and that stopping now can leave the reader without firmware;
// a third stops the program at once, by the signal. Outside an update a
// signal ends the program by its default action. The handler is installed by
// the process's signal policy (process_signals.h), which also ignores SIGHUP
// and SIGPIPE.
#pragma once

#include <atomic>

namespace interruption {

// What a SIGINT or SIGTERM does; called by the process's signal handler
// (process_signals.cpp), async-signal-safe.
void OnSignal(int sig);

// An update starts (Arm) or ends (Disarm); several may run at once. While
// any runs, a signal waits for the step in progress.
void Arm();
void Disarm();

// The signal that asked the update to stop, 0 when none did.
int Requested();

// Set by the first signal, for waits that take a stop flag (the reader's
// restart): they end early, as there is no write step to finish.
const std::atomic<bool>* RequestedFlag();

// The write step in progress, for the second signal's message ("restoring the
// bootloader FW31479-01-03.bin"); null when none is. The text is copied.
void Writing(const char* step);

// Called, in the handler, right before a signal ends the program by its
// default action; must be async-signal-safe. Null: nothing.
using FatalCleanup = void (*)() noexcept;
void SetFatalCleanup(FatalCleanup cleanup);
void RunFatalCleanup();

// "SIGINT", "SIGTERM", or "signal N".
const char* SignalName(int sig);

// Back to no request and no step; for tests that run several updates.
void Reset();

}  // namespace interruption
