#include "engine/session_log.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Path and flag are set before any worker thread starts, but they sit under the
// same lock as the appends, so a late OpenSessionLog cannot race a LogLine.
struct SessionLog {
    std::mutex mutex;
    std::string path;
    bool enabled = false;
};

SessionLog& Log()
{
    static SessionLog log;
    return log;
}

}  // namespace

void OpenSessionLog(const std::filesystem::path& directory, bool truncate)
{
    SessionLog& log = Log();
    std::lock_guard lock(log.mutex);
    log.path = (directory / kSessionLogName).string();
    log.enabled = truncate;
    if (truncate) {
        const File emptied(std::fopen(log.path.c_str(), "w"));  // closed again at once
    }
}

void EnableSessionLog()
{
    SessionLog& log = Log();
    std::lock_guard lock(log.mutex);
    log.enabled = true;
}

void LogLine(std::string_view text)
{
    const std::time_t now = std::time(nullptr);
    SessionLog& log = Log();
    std::lock_guard lock(log.mutex);
    if (!log.enabled)
        return;
    const File file(std::fopen(log.path.c_str(), "a"));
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
