// Where pvreader report reads its records: JSON Lines files (what update and
// station --report write) and the system journal (its local journal or
// journal files), each streamed record by record into a RecordSink.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report_summary.h"

// The records counted: those whose turn ended at or after since and before
// until (milliseconds since the epoch; none: no bound). A record that
// started or ended more than a day after now is a bad line: no clock is that
// far off, and one such time would stretch the report's span (and empty its
// pace) to the year it names.
struct TimeWindow {
    std::optional<std::int64_t> since, until;
    std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    bool Holds(std::int64_t ms) const { return (!since || ms >= *since) && (!until || ms < *until); }
    bool Future(std::int64_t ms) const { return ms > now + kFutureSlackMs; }
    static constexpr std::int64_t kFutureSlackMs = 24 * 60 * 60 * 1000;
};

// A line longer than this is a bad line; it is skipped, not read into memory.
inline constexpr std::size_t kMaxRecordLine = 64 * 1024;

// "2026-12-17T01:50:03.123+01:00" (what a record's start and end hold; the
// fraction and the zone are optional, "Z" is UTC, no zone is local time) as
// milliseconds since the epoch; nullopt when it is not such a time. Also
// "2026-12-17" and "2026-12-17 10:00[:05]", as --since and --until take them.
std::optional<std::int64_t> ParseTime(std::string_view text);

// Reads the JSON Lines file at path ("-": standard input) into summary.
// Every line that is not a record (not JSON, too long, without a result or
// an end time) is counted as bad with its FILE:LINE. "" when the file was
// read to its end; else why not (what was read before stays counted).
std::string ReadRecordFile(const std::string& path, const TimeWindow& window, RecordSink& summary);

// Reads the entries with a PV_RESULT field from the local journal (files
// empty) or from the journal files given, in the window; with matches
// ("PV_WORK_ORDER=WO-1"), only the entries that have each of them. "" when
// read; else why not.
std::string ReadJournal(const std::vector<std::string>& files, const TimeWindow& window, RecordSink& summary,
                        const std::vector<std::string>& matches = {});
