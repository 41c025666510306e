// The session log: "PVSeriesFirmwareUpdaterLog.txt", appended to by every run.
//
// Each entry is written as "\n%02d:%02d:%02d - %s" (local time of day, then
// the text unchanged), so an entry starts a line and does not end one. The file
// is opened and closed for every entry, so it is complete on disk after each
// line; entries from different threads are serialised by the log's lock.
//
// A program has one process-wide log (the free functions below act on it). An
// update of one of several readers keeps a log of its own, in a file of its
// own, so that each reader's story can be read by itself.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

inline constexpr const char* kSessionLogName = "PVSeriesFirmwareUpdaterLog.txt";

class SessionLog {
public:
    SessionLog() = default;
    SessionLog(const SessionLog&) = delete;
    SessionLog& operator=(const SessionLog&) = delete;

    // The log of the process, the one the console and the dialog write.
    static SessionLog& Process();

    // Sets the log path to file and the logging flag to truncate; with
    // truncate, also creates or empties the file.
    void OpenFile(const std::filesystem::path& file, bool truncate);
    // Switches logging on.
    void Enable();
    // Appends one entry. Does nothing while logging is off. An entry that
    // cannot be written (the file cannot be opened, written or closed) is
    // dropped and the run goes on; the first such failure of this log is told
    // to the failure handler, once.
    void Line(std::string_view text);

    // Who hears that the log could not be written: one line that names the
    // file and the error. By default it goes to standard error, behind the
    // program's name (the console, pvreader); the dialog shows it. Called on
    // the thread that logged, with the log's lock held: it must not log.
    using FailureHandler = std::function<void(const std::string& message)>;
    void OnWriteFailure(FailureHandler handler);

    // For a log named after something learnt during the run (a reader's
    // serial): switches logging on and keeps the entries in memory, each
    // stamped when it was made, until Name gives the log its file.
    void Hold();
    // Appends the entries held so far to file and goes on appending there.
    void Name(const std::filesystem::path& file);

private:
    void WriteLocked(std::string_view entries);
    void FailedLocked(int error);

    // Path and flag are set before any worker thread starts, but they sit under
    // the same lock as the appends, so a late open cannot race an append.
    std::mutex mutex_;
    std::string path_;
    bool enabled_ = false;
    bool held_ = false;
    std::string heldEntries_;
    FailureHandler onFailure_;
    bool failureTold_ = false;
};

// Sets the process log's path to directory/PVSeriesFirmwareUpdaterLog.txt and
// its logging flag to truncate; with truncate, also creates or empties the file.
void OpenSessionLog(const std::filesystem::path& directory, bool truncate);

// Switches the process log on.
void EnableSessionLog();

// Appends one entry to the process log (see SessionLog::Line).
void LogLine(std::string_view text);
