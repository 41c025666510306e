#include "engine/session_log.h"

#include <cstdio>
#include <ctime>
#include <memory>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

SessionLog& SessionLog::Process()
{
    static SessionLog log;
    return log;
}

void SessionLog::OpenFile(const std::filesystem::path& file, bool truncate)
{
    std::lock_guard lock(mutex_);
    path_ = file.string();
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
    const File file(std::fopen(path_.c_str(), "a"));
    if (!file)
        return;
    std::fwrite(entries.data(), 1, entries.size(), file.get());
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
