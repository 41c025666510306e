// The bootloader restore: writes a bootloader image into the reader's raw
// bootloader area with raw sector commands, below the flash file system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/outcome.h"

class ReaderSession;

// Results of N5RestoreFlash besides 0 (success) and kReaderNotOpened (21).
inline constexpr int kImageFileProblem = 19;
inline constexpr int kFlashWriteFailed = 32;
inline constexpr int kFlashEraseFailed = 33;

// True for an image size the restore takes: at most 512 whole KiB, or exactly
// 2048 whole KiB (2097152 to 2098175 bytes).
bool BootloaderImageSizeAccepted(std::uintmax_t bytes);

// Opens the reader afresh, erases the bootloader area from sector 0 upwards in
// 64-sector blocks (every erase before the first write), then writes the image
// at path in 1024-byte sectors from sector 0, the last one filled up with
// 0xFF. The image is read one sector at a time. On success the reader is
// closed (the session's handle is null); after a failure the reader stays open and
// the area holds whatever was erased or written so far.
//
// The result is 0 on success; kImageFileProblem when the file is missing, of a size not
// taken, not a regular file, cannot be opened, or cannot be read in full (a
// read error, or fewer or more bytes than its length when the restore began:
// the restore then stops before writing the sector it could not read);
// kReaderNotOpened; kFlashEraseFailed or kFlashWriteFailed for the first
// command that failed. Each failure writes one line to the session log.
//
// progress, when given, hears the image bytes written so far and the image's
// length: 0 before the first erase, then after every sector written.
struct RestoreResult {
    // 0, kImageFileProblem, kReaderNotOpened, kFlashEraseFailed or
    // kFlashWriteFailed: the number the status line shows.
    int result = 0;
    // Ok, or the failure with the image as its file: ImageFile with the OS
    // error of the image, the refused open, or the failed command's cause
    // (its result code, or the one the reader's flash status translates to).
    Outcome outcome;
};
RestoreResult N5RestoreFlash(ReaderSession& session, const std::string& path,
                             const std::function<void(std::uint64_t written, std::uint64_t total)>& progress = {});
