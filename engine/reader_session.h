// One reader's session: the handle of the reader (owned, closed with the
// session), the session log its helpers' failures go to, and the USB port the
// reader is followed by. Each helper that starts a piece of work closes the
// reader and opens it afresh, because the reader restarts during an update and
// comes back as a new device; the helpers that follow an opening use the
// handle it left.
//
// Failures are written to the session log ("<helper>::<call> - ...") and
// returned as outcomes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "engine/outcome.h"
#include "engine/reader_handle.h"

class SessionLog;
class UpdateFrontEnd;

// The result of a helper whose open failed (the restore's status line shows it).
inline constexpr int kReaderNotOpened = 21;

// How long an open retries a reader claimed by another program while this
// one holds the reader's lock (ReaderSession::TolerateBriefClaims).
inline constexpr std::chrono::milliseconds kBriefClaimLimit{2000};

// Size of the buffers the identity strings are read into.
inline constexpr std::size_t kIdentityBufferSize = 200;
using IdentityBuffer = std::array<char, kIdentityBufferSize>;

// The identity strings of a reader as one read found them, with whether each
// query succeeded: a string that is empty because its query failed is not the
// same as one that the reader legitimately does not have.
struct ReaderIdentity {
    // Why the first read's open failed (the open's outcome), else ok.
    Outcome open;
    std::string firmware;
    std::string boot;
    std::string serial;
    bool firmwareRead = false;
    bool bootRead = false;
    bool serialRead = false;
    // The result code of each query that failed, 0 for one that succeeded.
    std::uint32_t firmwareError = 0;
    std::uint32_t bootError = 0;
    std::uint32_t serialError = 0;
    // Where the reader was found: its port path and USB product id ("" and
    // 0 when they cannot be had).
    std::string port;
    std::uint16_t productId = 0;

    // The serial the reader answered with: only such a serial holds the
    // reopens of an update to the reader.
    bool serialKnown() const { return serialRead && !serial.empty(); }
};

// The outcome of copying one file into the reader's flash.
struct CopyResult {
    // What the copy returned: the bytes copied, or -1.
    int result = -1;
    // Ok when every byte of the local file was copied; else the cause, or
    // ShortCopy with the bytes copied as its offset. The file is the reader's
    // name without its drive.
    Outcome outcome;
};


// A session is moved, never copied, and used by one thread at a time. The
// console and the dialog each make one for whichever reader they find (port
// ""); an update of one of several readers makes one per reader, with its own
// log, for the reader on its port (such as "1-1.4"): the reader keeps its port
// when it restarts and comes back as a new device, so two readers restarting
// at the same time each find their own.
class ReaderSession {
public:
    // A session logging to the process's session log, for whichever reader
    // is found first.
    ReaderSession();
    // A session logging to log, for the reader on port ("" for whichever
    // reader is found first).
    ReaderSession(SessionLog& log, std::string port);
    ReaderSession(ReaderSession&&) noexcept = default;
    ReaderSession& operator=(ReaderSession&&) noexcept = default;
    ReaderSession(const ReaderSession&) = delete;
    ReaderSession& operator=(const ReaderSession&) = delete;

    // The handle of the reader, for library calls: null before the first
    // open, RDR_INVALID_HANDLE after a failed one, so that library calls on it
    // fail until the next successful Open.
    RdrHandle handle() const { return handle_.get(); }
    // Closes the reader; handle() is null afterwards.
    void Close() { handle_.Close(); }
    SessionLog& log() { return *log_; }
    // The USB port the session opens on: the one it was made for, else the
    // one a Pin chose ("" while none: whichever reader is found first).
    const std::string& port() const { return port_; }

    // Pins the session to one reader: from now on every Open is on port
    // (unless the session was made for a port) and, when serial is not
    // empty, succeeds only when the reader there answers with that serial.
    // A reader that does not is closed at once, before anything is sent to
    // it but the serial query; the open fails with OtherReader.
    void Pin(const std::string& port, const std::string& serial);
    // Back to the port the session was made for, with no serial expected.
    void Unpin();
    const std::string& pinnedSerial() const { return serial_; }

    // Writes one entry to the session's log.
    void Log(std::string_view text);

    // The front end told when Open finds an attached reader that the system
    // refuses to open (UpdateFrontEnd::ReaderOpenRefused, with
    // LastOpenRefusal's advice), on the thread of the open; null: nobody.
    // Set by the UpdateEngine that works on the session.
    void TellOpenRefusalsTo(UpdateFrontEnd* frontEnd) { refusalListener_ = frontEnd; }
    UpdateFrontEnd* openRefusalListener() const { return refusalListener_; }

    // While the caller holds the reader's lock (reader_lock.h), another
    // program that claims the reader does so only briefly: a reader of its
    // identity that looked at the lock before it was taken. Open then retries
    // a refused claim (EBUSY) with a short backoff, for up to
    // kBriefClaimLimit, before it fails.
    void TolerateBriefClaims(bool tolerate) { tolerateBriefClaims_ = tolerate; }
    // The clock of the link test and of the brief-claim backoff.
    void UseClock(base::Clock& clock) { clock_ = &clock; }
    base::Clock& clock() const { return *clock_; }

    // Closes the reader and opens it afresh (on the session's port, else the
    // first attached). Ok when a reader was opened; else, as a failure of
    // step: OtherReader when the reader on the pinned port answered with
    // another serial (a status line is the caller's), or the open's cause
    // (NotOpened for a cause the result code does not tell apart).
    Outcome Open(UpdateStep step = UpdateStep::Open);

    // Opens the reader afresh and soft-boots it; returns once it has restarted
    // and left the bus. Ok when the soft boot was accepted and the reader left
    // (also when it left before its answer was read); else, as a failure of
    // step: the open's failure, NeverLeft, or SoftBootRefused (or the
    // exchange's cause). The handle stays as it is; the next Open closes it.
    // stop, when given and set, ends the wait for the reader to leave at its
    // next one-second step (Cancelled, and no log line: the caller is closing
    // and has no use for the answer).
    Outcome SoftBoot(UpdateStep step, const std::atomic<bool>* stop = nullptr);

    // The reader's firmware, boot and serial strings, in that order. The
    // firmware and the serial query each open the reader afresh; the boot
    // string is read on the firmware read's handle. stop, when given and set,
    // ends the reads before the next one.
    ReaderIdentity ReadIdentity(const std::atomic<bool>* stop = nullptr);

    // Opens the reader afresh and reads its serial string; empty when the open
    // or the query failed.
    std::string ReadSerial();

    // Copies the local file localPath into the reader's flash file system as
    // readerPath (such as "0:app.bin") on the handle the last Open left,
    // without reopening the reader. A copy of 0 bytes writes
    // "RdrCopyFile::F_cp() - ret = 0" to the session log. progress, when
    // given, hears the bytes copied so far after every piece.
    CopyResult CopyFile(const std::string& localPath, const std::string& readerPath,
                        const std::function<void(std::uint64_t copied)>& progress = {});

    // Dialog link test: the firmware and serial queries back to back for five
    // seconds on the open reader. 0 when the link held, -1 when a query
    // failed, -2 when no reader was ever opened (no library call then). stop,
    // when given and set, ends the test before its next query with -1: the
    // link was not seen to hold.
    int CheckConnection(const std::atomic<bool>* stop = nullptr);

    // True when a present USB device on the session's port (any port when it
    // has none) matches productId. A device list that cannot be had counts as
    // no hit.
    bool ReaderPresent(std::int32_t productId);

private:
    // Opens afresh and runs one identity query; kReaderNotOpened when the
    // open failed, else the library's result (non-zero success).
    int Query(const char* name, int (*query)(RdrHandle, char*, int), IdentityBuffer& buffer);
    // Reads the boot and application headers of the reader the last Open left
    // and, only when both queries succeed, writes the 13-character boot string
    // into buffer (ending early where the header text is shorter).
    bool BootString(IdentityBuffer& buffer);

    ReaderHandle handle_;
    SessionLog* log_;
    std::string ownPort_;
    std::string port_;
    std::string serial_;
    UpdateFrontEnd* refusalListener_ = nullptr;
    bool tolerateBriefClaims_ = false;
    base::Clock* clock_ = &base::SteadyClock();
    Outcome lastOpen_;  // the outcome of the last Open
};

// The boot string of a boot header area (zero-filled past the text): the
// characters at 17-23, "-", 51-52, "-", 54-55, cut at the first zero.
std::string BootStringFromHeader(std::string_view headerArea);

// True when hardwareId, upper-cased, names the reader vendor and productId
// ("VID_0B7E" and "PID_" with the id as four hexadecimal digits).
bool HardwareIdMatches(std::string_view hardwareId, std::int32_t productId);

// The port of the first present USB device that matches one of productIds
// (0 entries skipped), in enumeration order; "" when there is none.
std::string FirstReaderPort(const std::int32_t* productIds, std::size_t count);

// The port paths of the present USB devices that match one of productIds (0
// entries are skipped), each once, in enumeration order. False when the device
// list cannot be had.
bool ReaderPorts(const std::int32_t* productIds, std::size_t count, std::vector<std::string>& ports);
