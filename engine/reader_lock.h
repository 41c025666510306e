// One update per reader across programs: an advisory lock per reader, keyed by
// the USB port it is plugged into (a reader keeps its port across its
// restarts, where its device number changes). Every program that writes a
// reader (the console, the dialog, pvreader update, station, put and rm)
// holds it for the whole of its work on the reader, and a program that does
// not get it leaves the reader alone and says who holds it.
//
// The lock is a flock on "pvreader-usb-<port>.lock" in the lock directory:
// $PV_READER_LOCK_DIR when set (a test bench's simulated bus has a lock space
// of its own), else /run/lock when it is writable, else the user's runtime
// directory ($XDG_RUNTIME_DIR), else the temp directory with the user id in
// the file name. The holder writes "<pid> <program name>" into the file; the
// kernel lets go of the lock when the holder's process ends, however it ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "rdr/usb/usb_port.h"

class ReaderLock {
public:
    ReaderLock() = default;
    ~ReaderLock();
    ReaderLock(ReaderLock&& other) noexcept;
    ReaderLock& operator=(ReaderLock&& other) noexcept;
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

    struct Refusal {
        std::string holder;  // "pid 1234 (PVSeriesFirmwareUpdaterConsole)"; empty when unknown
        std::string error;   // set when the lock itself could not be used (the file, the directory)
    };

    // Takes the lock of the reader on `port` without waiting. On refusal the
    // lock is not held and `refusal` says why.
    static std::optional<ReaderLock> Take(const UsbPort& port, Refusal& refusal);
    // The same for a port given as its port path; a text that is no port
    // path is refused with the reason in refusal.error.
    static std::optional<ReaderLock> Take(const std::string& port, Refusal& refusal);

    // The file of the lock for `port`.
    static std::filesystem::path FileFor(const UsbPort& port);

    // Who holds the lock of the reader on `port`, without taking it or
    // waiting for it: nothing when nobody does; else "pid 1234
    // (PVSeriesFirmwareUpdaterConsole)", or "" when the holder did not name
    // itself. Programs that only read a reader (list, ls, get, the dialog's
    // monitor) ask this and leave a held reader alone: a reader being updated
    // must not be claimed by anyone else, even briefly. Asking never disturbs
    // the holder or a program about to take the lock (the kernel's table of
    // locks is read; the lock file is not locked).
    static std::optional<std::string> Holder(const std::string& port);

    // "being updated by pid 1234 (PVSeriesFirmwareUpdaterConsole)", or "being
    // updated by another program" for a holder that did not name itself.
    static std::string BeingUpdatedText(const std::string& holder);

    // "the reader on port 1-1 is being updated by pid 1234
    // (PVSeriesFirmwareUpdaterConsole)": one line for the user.
    static std::string RefusalText(const UsbPort& port, const Refusal& refusal);
    static std::string RefusalText(const std::string& port, const Refusal& refusal);

    bool held() const { return fd_.isValid(); }

private:
    explicit ReaderLock(UniqueFd fd) : fd_(std::move(fd)) {}
    void Release();
    UniqueFd fd_;
};
