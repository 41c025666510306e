// What a step of an update came to, as a value: the step, the kind of ending
// and its detail (the OS error or result code, the reader's flash status, the
// file, the byte offset, the serials of a reader that is not the one
// identified). Front ends print their status lines from their own steps and
// take the cause of a failure from here (outcome_text.h), never from a status
// line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

enum class UpdateStep {
    None,
    Settings,     // the settings file
    Files,        // the configured files are there
    Locate,       // waiting for a reader
    Identify,     // reading firmware, boot and serial strings
    Match,        // the firmware match
    Open,         // opening the reader for the update
    Bootloader,   // the bootloader restore
    Restart,      // soft boot after the bootloader, and the wait for the return
    Copy,         // a file copied into the reader's flash
    FinalReboot,  // the last soft boot
    Return,       // the wait for the reader after the final reboot
    Verify,       // the read-back of the copied files
};

enum class OutcomeKind {
    Ok,
    Unrecognized,      // the settings fit no series
    FileMissing,       // a configured file is not there (file)
    NotFound,          // no reader of the series appeared in time
    RefusedOpen,       // the system refused to open the reader (error: EACCES, EPERM, EBUSY)
    Disabled,          // the reader is de-authorised
    NotOpened,         // the reader could not be opened for another reason (error)
    Disconnected,      // the reader left the bus during the step (error)
    Timeout,           // the reader did not answer in time (error)
    FlashStatus,       // the reader reported a flash status (flashStatus)
    Failed,            // another library failure (error: result code)
    ImageFile,         // a file the update would send cannot be used (file, role, detail or error)
    ShortCopy,         // a copy ended with fewer bytes than the file has (offset)
    Mismatch,          // the firmware does not fit the files and nobody overrode it
    IdentityUnread,    // an identity string could not be read (error)
    OtherReader,       // the reader on the port is not the one identified (expected, found)
    SoftBootRefused,   // the reader did not accept the soft boot
    NeverLeft,         // the reader did not leave the bus after its soft boot
    VerifyDifference,  // the reader's copy differs (file, detail)
    Cancelled,         // the program was asked to close
    InUse,             // another program is updating the reader (detail: who)
    LockUnusable,      // the reader's lock cannot be taken or is not trusted (detail: why)
    Interrupted,       // a signal stopped the update between two steps (error: the signal)
};

struct Outcome {
    UpdateStep step = UpdateStep::None;
    OutcomeKind kind = OutcomeKind::Ok;
    std::uint32_t error = 0;  // errno value or the library's result code; 0: none
    int flashStatus = 0;      // the reader's flash status (FlashStatus)
    std::string file;         // the file the step worked on, if any
    std::string role;         // ImageFile: what the file is to the update ("application image")
    long long offset = -1;    // byte offset, -1: none
    std::string expected;     // OtherReader: the serial identified
    std::string found;        // OtherReader: the serial now on the port
    std::string detail;       // VerifyDifference: why the copy differs

    bool ok() const { return kind == OutcomeKind::Ok; }
};

inline Outcome Succeeded(UpdateStep step)
{
    Outcome outcome;
    outcome.step = step;
    return outcome;
}
inline Outcome FailedWith(UpdateStep step, OutcomeKind kind, std::uint32_t error = 0, std::string file = {})
{
    Outcome outcome;
    outcome.step = step;
    outcome.kind = kind;
    outcome.error = error;
    outcome.file = std::move(file);
    return outcome;
}

// The outcome of a library call that failed with result code (RDRGetLastError
// or an OS error): a left reader, a timeout, a flash status, a refused open or
// a de-authorised reader are told apart; anything else is Failed.
Outcome FromResultCode(UpdateStep step, std::uint32_t code, std::string file = {});

// A value or the outcome that kept it from being had: Identify gives the
// reader's identity, or why there is none.
template <class T>
class OrOutcome {
public:
    OrOutcome(T value) : value_(std::move(value)) {}
    OrOutcome(Outcome failure) : failure_(std::move(failure)) {}

    bool ok() const { return value_.has_value(); }
    const T& value() const { return *value_; }
    T& value() { return *value_; }
    // The failure; only when !ok().
    const Outcome& outcome() const { return failure_; }

private:
    std::optional<T> value_;
    Outcome failure_;
};
