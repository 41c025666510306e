// The per-reader record of an update: what a reader was, what was done to it
// and how its turn ended. The report file and the system journal both write
// it from this one value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// How one reader's turn ended; NotUpdated: it never had one (the station
// stopped while the reader waited for a free job).
enum class RecordResult { Ok, Failed, AlreadyCurrent, Refused, NotUpdated };

// "ok", "failed", "already-current", "refused", "not-updated".
const char* ResultName(RecordResult result);

// Where and why a reader's update stopped.
struct RecordFailure {
    std::string step;    // the step that failed, such as "identify", "bootloader", "copy", "verify"
    std::string kind;    // what went wrong, such as "refused-open", "mismatch", "not-back"
    std::string detail;  // the particulars: the line that told it, the file, the OS error
};

// One image the update wrote into the reader, and its SHA-256 (lower-case hex).
struct RecordImage {
    std::string file;
    std::string sha256;
};

// The firmware bundle a reader was updated from.
struct RecordBundle {
    std::string sha256;     // of the bundle file
    std::string workOrder;  // empty: none
    std::string signer;     // the signing key's fingerprint; empty: not signed by a trusted key
};

struct ReaderRecord {
    std::string host;
    std::string port;
    std::string label;  // empty: none
    std::string serial;
    std::uint16_t productId = 0;
    std::string firmwareBefore, firmwareAfter;
    std::string bootloaderBefore, bootloaderAfter;
    std::vector<RecordImage> images;
    RecordResult result = RecordResult::Failed;
    std::optional<RecordFailure> failure;
    std::chrono::system_clock::time_point start, end;
    std::optional<RecordBundle> bundle;  // only a record of a bundle's update has it
};

// This machine's host name; "unknown" when it cannot be had.
std::string HostName();

// The SHA-256 of a file's bytes in lower-case hex; empty when it cannot be read.
std::string FileSha256(const std::string& path);
