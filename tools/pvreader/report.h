// The per-reader record of the update report: one JSON object per line
// (JSON Lines), appended to the report file and flushed reader by reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// How one reader's turn ended.
enum class RecordResult { Ok, Failed, AlreadyCurrent, Refused };

// "ok", "failed", "already-current", "refused".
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

// The record as a JSON object, its fields in the order above; "bundle"
// (sha256, work_order, signer) only when the record has one.
nlohmann::ordered_json ToJson(const ReaderRecord& record);

// "2026-12-17T01:50:03.123+01:00": local time with milliseconds and its zone.
std::string Iso8601(std::chrono::system_clock::time_point when);

// The SHA-256 of a file's bytes in lower-case hex; empty when it cannot be read.
std::string FileSha256(const std::string& path);

// This machine's host name; "unknown" when it cannot be had.
std::string HostName();

// A report file opened for appending; what it held stays. Each record is one
// write of a whole line, then synced, so a record is either all there or not.
class ReportFile {
public:
    ReportFile() = default;
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Opens (creates) path; the OS error's text when it cannot.
    std::string Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    // Appends the record's line; the OS error's text when it could not.
    std::string Append(const ReaderRecord& record);

private:
    int fd_ = -1;
    std::string path_;
};
