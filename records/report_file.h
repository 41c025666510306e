// The per-reader record of the update report: one JSON object per line
// (JSON Lines), appended to the report file and flushed reader by reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/unique_fd.h"

#include "records/record.h"

// The record as a JSON object, its fields in ReaderRecord's order; "bundle"
// (sha256, work_order, signer) only when the record has one.
nlohmann::ordered_json ToJson(const ReaderRecord& record);

// "2026-12-17T01:50:03.123+01:00": local time with milliseconds and its zone.
std::string Iso8601(std::chrono::system_clock::time_point when);
// The same for milliseconds since 1970 (UTC), which reach the years a
// record file may name (0000 to 9999) where the clock's nanoseconds do not.
std::string Iso8601Ms(std::int64_t ms);

// A report file opened for appending; what it held stays. Each record is one
// write of a whole line, then synced, so a record is either all there or not:
// a write that stopped short (a full file system) is undone, the file
// truncated back to its size before it, and the line is kept and written
// again before the next record. A report deleted, moved away or replaced at
// its path while it is open is noticed before each write and opened afresh
// at the path, which is said once on standard error.
class ReportFile {
public:
    ReportFile() = default;
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Opens (creates) path; the OS error's text when it cannot.
    std::string Open(const std::string& path);
    bool IsOpen() const { return fd_.isValid(); }
    // Appends the lines kept from earlier appends, then the record's line.
    // "" when all are in the file; else why not, and the lines not written
    // are kept for the next Append or Flush.
    std::string Append(const ReaderRecord& record);
    // Writes the lines kept; "" when none is left.
    std::string Flush();
    // The records not yet in the file.
    std::size_t Kept() const { return kept_.size(); }

private:
    // Opens the file at the path afresh when the one open is no longer
    // there; "" when the open file is the one at the path.
    std::string FollowPath();
    std::string WriteLine(const std::string& line);

    UniqueFd fd_;
    std::string path_;
    std::vector<std::string> kept_;
};
