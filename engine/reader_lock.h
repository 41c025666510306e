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

    // "the reader on port 1-1 is being updated by pid 1234
    // (PVSeriesFirmwareUpdaterConsole)": one line for the user.
    static std::string RefusalText(const UsbPort& port, const Refusal& refusal);
    static std::string RefusalText(const std::string& port, const Refusal& refusal);

    bool held() const { return fd_ >= 0; }

private:
    explicit ReaderLock(int fd) : fd_(fd) {}
    void Release();
    int fd_ = -1;
};
