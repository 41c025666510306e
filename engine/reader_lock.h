// One update per reader across programs: an advisory lock per reader, keyed by
// the USB port it is plugged into (a reader keeps its port across its
// restarts, where its device number changes). Every program that writes a
// reader (the console, the dialog, pvreader update, station, put and rm)
// holds it for the whole of its work on the reader, and a program that does
// not get it leaves the reader alone and says who holds it.
//
// The lock is a flock on "pvreader-usb-<port>.lock" in the lock folder:
// - $PV_READER_LOCK_DIR when set (a test bench's simulated bus has a lock
//   space of its own);
// - else /run/lock/pvreader, which the package makes (tmpfiles.d) owned by
//   root, group plugdev (the readers' group the udev rule names), mode 3770:
//   only root and the readers' group may make files there, the sticky bit
//   keeps one member from removing another's file, and the set-group-id bit
//   gives every file the readers' group. It is used when it is such a folder
//   and this user may write in it;
// - else the user's own runtime folder ($XDG_RUNTIME_DIR, owned by the user
//   and closed to others), else <temp>/pvreader-<uid>, made 0700 and checked
//   to be the user's own.
// The holder writes "<pid> <program name>" into the file; the kernel lets go
// of the lock when the holder's process ends, however it ends.
//
// A lock file is opened without following a symbolic link and without
// waiting (a FIFO at the path cannot stall anyone), and believed only when it
// is a regular file with one link that nobody outside the readers' group can
// write: owned by root, this user or a member of the readers' group,
// writable by others never, by its group only when that is the readers'
// group or root's. A file that fails is reported, naming it and its owner,
// and neither taken nor believed: its reader is left alone by programs that
// write and not said to be busy by programs that only look. The holder named
// is the process the kernel's table of locks names; a line in the file that
// names another process is not believed.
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

    // The group allowed to update readers, whose members' lock files are
    // believed.
    static constexpr const char* kReadersGroup = "plugdev";
    // The folder the package makes for the locks of every user.
    static constexpr const char* kSharedFolder = "/run/lock/pvreader";

    struct Refusal {
        std::string holder;  // "pid 1234 (PVSeriesFirmwareUpdaterConsole)"; empty when unknown
        std::string error;   // set when the lock itself could not be used (the file, the directory)
    };

    // What a look at a reader's lock finds, without taking it or waiting.
    struct Look {
        enum class State { Free, Held, Untrusted };
        State state = State::Free;
        // Held: the holder ("pid 1234 (name)", "" when it did not name
        // itself); Untrusted: why the lock file is not believed, naming it
        // and its owner.
        std::string text;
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
    // The same look, which also tells a lock file that is not believed.
    static Look Inspect(const std::string& port);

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
