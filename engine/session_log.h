// The session log: "PVSeriesFirmwareUpdaterLog.txt", appended to by every run.
//
// Each entry is written as "\n%02d:%02d:%02d - %s" (local time of day, then
// the text unchanged), so an entry starts a line and does not end one. The file
// is opened and closed for every entry, so it is complete on disk after each
// line; entries from different threads are serialised by one process-wide lock.
#pragma once

#include <filesystem>
#include <string_view>

inline constexpr const char* kSessionLogName = "PVSeriesFirmwareUpdaterLog.txt";

// Sets the log path to directory/PVSeriesFirmwareUpdaterLog.txt and the logging
// flag to truncate; with truncate, also creates or empties the file.
void OpenSessionLog(const std::filesystem::path& directory, bool truncate);

// Switches logging on.
void EnableSessionLog();

// Appends one entry. Does nothing while logging is off; an entry that cannot be
// written (the file cannot be opened) is dropped without a report.
void LogLine(std::string_view text);
