/*
 * Writes time-stamped entries to a log file under one mutex, opening the file in append mode for
 * each write so that each entry is on disk once it is written. OpenFile and Name set the path and
 * Enable, Hold and Name switch logging on. Hold keeps stamped entries in memory until Name writes
 * them all to the named file in one append. Write failures are reported once per log, to the
 * handler given to OnWriteFailure or else to standard error.
 */
#include "engine/session_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;  // for the emptying open only

}  // namespace

SessionLog& SessionLog::Process()
{
    // A function-local static, built on the first call; every caller shares this one log for the
    // life of the process.
    static SessionLog log;
    return log;
}

void SessionLog::OpenFile(const std::filesystem::path& file, bool truncate)
{
    std::lock_guard lock(mutex_);
    path_ = file.string();
    // Without truncate, logging stays off until Enable, Hold or Name turns it on, and the file is
    // neither created nor emptied.
    enabled_ = truncate;
    if (truncate) {
        const File emptied(std::fopen(path_.c_str(), "w"));  // closed again at once
    }
}

void SessionLog::Enable()
{
    std::lock_guard lock(mutex_);
    enabled_ = true;
}

namespace {

// "\nHH:MM:SS - " for the local time of now; a field that cannot be had is -1.
std::string EntryStamp(std::time_t now)
{
    int hour = -1, minute = -1, second = -1;
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) {
        hour = local.tm_hour;
        minute = local.tm_min;
        second = local.tm_sec;
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "\n%02d:%02d:%02d - ", hour, minute, second);
    return stamp;
}

}  // namespace

void SessionLog::Line(std::string_view text)
{
    // The time is read before the lock is taken, so an entry is stamped with when Line was called
    // rather than when it got the lock.
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(mutex_);
    if (!enabled_)
        return;
    std::string entry = EntryStamp(now);
    entry.append(text);
    if (held_)
        heldEntries_ += entry;
    else
        WriteLocked(entry);
}

void SessionLog::WriteLocked(std::string_view entries)
{
    std::FILE* file = std::fopen(path_.c_str(), "a");
    if (!file) {
        FailedLocked(errno);
        return;
    }
    // Cleared so that a short fwrite that leaves errno at 0 is reported as EIO below.
    errno = 0;
    const bool written = std::fwrite(entries.data(), 1, entries.size(), file) == entries.size();
    int error = written ? 0 : errno;
    // A full file system often shows only here, when the buffer is written out.
    if (std::fclose(file) != 0 && error == 0)
        error = errno;
    if (!written || error != 0)
        FailedLocked(error != 0 ? error : EIO);
}

void SessionLog::FailedLocked(int error)
{
    // failureTold_ is never reset, so every later failure of this log stays silent, even after a
    // write that succeeded.
    if (failureTold_)
        return;
    failureTold_ = true;
    const std::string message =
        "cannot write the session log " + path_ + ": " + std::strerror(error) + "; the update goes on without it";
    if (onFailure_) {
        onFailure_(message);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    std::fflush(stderr);
}

void SessionLog::OnWriteFailure(FailureHandler handler)
{
    std::lock_guard lock(mutex_);
    onFailure_ = std::move(handler);
}

void SessionLog::Hold()
{
    std::lock_guard lock(mutex_);
    enabled_ = true;
    held_ = true;
}

void SessionLog::Name(const std::filesystem::path& file)
{
    std::lock_guard lock(mutex_);
    path_ = file.string();
    enabled_ = true;
    held_ = false;
    // The held entries go out in one append; if it fails they are all dropped and the buffer is
    // cleared anyway.
    if (!heldEntries_.empty())
        WriteLocked(heldEntries_);
    heldEntries_.clear();
}

void OpenSessionLog(const std::filesystem::path& directory, bool truncate)
{
    SessionLog::Process().OpenFile(directory / kSessionLogName, truncate);
}

void EnableSessionLog() { SessionLog::Process().Enable(); }

void LogLine(std::string_view text) { SessionLog::Process().Line(text); }
