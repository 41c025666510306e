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

void SessionLog::Line(std::string_view text)
{
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(mutex_);
    if (!enabled_)
        return;
    const File file(std::fopen(path_.c_str(), "a"));
    if (!file)
        return;
    int hour = -1, minute = -1, second = -1;
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) {
        hour = local.tm_hour;
        minute = local.tm_min;
        second = local.tm_sec;
    }
    std::fprintf(file.get(), "\n%02d:%02d:%02d - ", hour, minute, second);
    std::fwrite(text.data(), 1, text.size(), file.get());
}

void OpenSessionLog(const std::filesystem::path& directory, bool truncate)
{
    SessionLog::Process().OpenFile(directory / kSessionLogName, truncate);
}

void EnableSessionLog() { SessionLog::Process().Enable(); }

void LogLine(std::string_view text) { SessionLog::Process().Line(text); }
