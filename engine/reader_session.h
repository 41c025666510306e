// The reader helpers of the update engine: open the attached reader, read its
// identity, soft-boot it, and test its link. Each helper that starts a piece
// of work closes whatever reader the engine had and opens the attached reader
// afresh, because the reader restarts during an update and comes back as a new
// device; the helpers that follow an opening use the handle it left.
//
// Failures are written to the session log only ("<helper>::<call> - ...").
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "rdr/core/handle.h"

// The one reader handle of the process. Empty (null) until the first RdrOpen;
// RDR_INVALID_HANDLE after a failed one, so that later library calls on it fail
// until the next successful RdrOpen. Not locked: the callers keep the helpers
// from running at the same time.
extern RdrHandle readerHandle;

// Engine results.
inline constexpr int kReaderNotOpened = 21;
inline constexpr int kNoReaderLocated = 28;

// Size of the buffers the identity strings are read into.
inline constexpr std::size_t kIdentityBufferSize = 200;
using IdentityBuffer = std::array<char, kIdentityBufferSize>;

// The seconds clock of the locate and the link test: a steady clock in whole
// seconds.
std::int64_t SecondsClock();

// Closes the engine's reader and opens the first attached one. 0 when a
// reader was opened, kReaderNotOpened when not.
int RdrOpen();

// Opens the reader afresh and soft-boots it; returns once it has restarted and
// left the bus. True when the soft boot was accepted. The handle stays as it
// is; the next RdrOpen closes it. stop, when given and set, ends the wait for
// the reader to leave at its next one-second step (false, and no log line:
// the caller is closing and has no use for the answer).
bool RdrSoftBoot(const std::atomic<bool>* stop = nullptr);

// Open the reader afresh and read its firmware name (serial string) into
// buffer. kReaderNotOpened when the open failed, else the library's result
// (non-zero success, 0 failure).
int RdrFirmwareString(IdentityBuffer& buffer);
int RdrSerialString(IdentityBuffer& buffer);

// Reads the boot and application headers of the reader the last RdrOpen left
// and, only when both queries succeed, writes the 13-character boot string
// into buffer (ending early where the header text is shorter).
void RdrBootString(IdentityBuffer& buffer);

// The boot string of a boot header area (zero-filled past the text): the
// characters at 17-23, "-", 51-52, "-", 54-55, cut at the first zero.
std::string BootStringFromHeader(std::string_view headerArea);

// Copies the local file localPath into the reader's flash file system as
// readerPath (such as "0:app.bin") on the handle the last RdrOpen left, without
// reopening the reader. The bytes copied, or -1 when the copy failed. A copy of
// 0 bytes writes "RdrCopyFile::F_cp() - ret = 0" to the session log.
int RdrCopyFile(const std::string& localPath, const std::string& readerPath);

// Dialog link test: the firmware and serial queries back to back for five
// seconds on the open reader. 0 when the link held, -1 when a query failed,
// -2 when no reader was ever opened (no library call then). stop, when given
// and set, ends the test before its next query with -1: the link was not
// seen to hold.
int CheckConnection(const std::atomic<bool>* stop = nullptr);

// True when hardwareId, upper-cased, names the reader vendor and productId
// ("VID_0B7E" and "PID_" with the id as four hexadecimal digits).
bool HardwareIdMatches(std::string_view hardwareId, std::int32_t productId);

// True when a present USB device matches productId. A device list that cannot
// be had counts as no hit.
bool ReaderPresent(std::int32_t productId);
