#include "records/report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

std::string Iso8601(std::chrono::system_clock::time_point when)
{
    return Iso8601Ms(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
}

std::string Iso8601Ms(std::int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    const int millis = static_cast<int>((ms % 1000 + 1000) % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    const long offset = local.tm_gmtoff / 60;  // minutes east of UTC
    const long magnitude = offset < 0 ? -offset : offset;
    // The year with four digits, as ISO 8601 has it (strftime's %Y does not
    // pad years before 1000).
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis,
                  offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}

nlohmann::ordered_json ToJson(const ReaderRecord& r)
{
    // Texts that come from a reader may hold any bytes; the dump replaces
    // what is not UTF-8 rather than failing.
    auto orNull = [](const std::string& s) { return s.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s); };
    nlohmann::ordered_json images = nlohmann::ordered_json::array();
    for (const RecordImage& image : r.images)
        images.push_back({{"file", image.file}, {"sha256", image.sha256}});
    nlohmann::ordered_json failure = nullptr;
    if (r.failure)
        failure = {{"step", r.failure->step}, {"kind", r.failure->kind}, {"detail", r.failure->detail}};
    const double seconds = std::chrono::duration<double>(r.end - r.start).count();
    nlohmann::ordered_json record = {
        {"host", r.host},
        {"port", r.port},
        {"label", orNull(r.label)},
        {"serial", orNull(r.serial)},
        {"product_id", r.productId},
        {"firmware_before", orNull(r.firmwareBefore)},
        {"firmware_after", orNull(r.firmwareAfter)},
        {"bootloader_before", orNull(r.bootloaderBefore)},
        {"bootloader_after", orNull(r.bootloaderAfter)},
        {"images", images},
        {"result", ResultName(r.result)},
        {"failure", failure},
        {"start", Iso8601(r.start)},
        {"end", Iso8601(r.end)},
        {"duration_s", static_cast<double>(static_cast<long long>(seconds * 1000 + 0.5)) / 1000},
    };
    if (r.bundle)
        record["bundle"] = {{"sha256", r.bundle->sha256},
                            {"work_order", orNull(r.bundle->workOrder)},
                            {"signer", orNull(r.bundle->signer)}};
    return record;
}

ReportFile::~ReportFile()
{
    if (!fd_.isValid())
        return;
    if (!kept_.empty() && !Flush().empty())
        std::fprintf(stderr, "pvreader: %zu %s could not be written to the report %s\n", kept_.size(),
                     kept_.size() == 1 ? "record" : "records", path_.c_str());
}

std::string ReportFile::Open(const std::string& path)
{
    fd_.reset(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd_.isValid())
        return std::strerror(errno);
    path_ = path;
    return {};
}

std::string ReportFile::FollowPath()
{
    struct stat opened {}, named {};
    if (fstat(fd_.get(), &opened) != 0)
        return std::strerror(errno);
    const bool there = stat(path_.c_str(), &named) == 0;
    if (there && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
        return {};
    // The file open is gone from the path: another file took its place, it
    // was deleted (no link left), or it was moved away (log rotation), its
    // records staying readable under its new name.
    const char* what = there ? "replaced" : opened.st_nlink == 0 ? "deleted" : "moved";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::string("the report was ") + what + " and cannot be opened again: " + std::strerror(errno);
    fd_.reset(fd);
    std::fprintf(stderr, "pvreader: the report %s was %s; its next records go to the file now at that path\n",
                 path_.c_str(), what);
    return {};
}

std::string ReportFile::WriteLine(const std::string& line)
{
    struct stat before {};
    if (fstat(fd_.get(), &before) != 0)
        return std::strerror(errno);
    // One write: with O_APPEND the line lands whole at the end of the file,
    // even beside another program appending to the same report.
    const ssize_t written = write(fd_.get(), line.data(), line.size());
    if (written < 0)
        return std::strerror(errno);
    if (static_cast<std::size_t>(written) != line.size()) {
        // The part written is taken back, unless another writer appended
        // after it: cutting the file then would take its line too.
        struct stat after {};
        const bool alone = fstat(fd_.get(), &after) == 0 && after.st_size == before.st_size + written;
        if (!alone || ftruncate(fd_.get(), before.st_size) != 0)
            return "only " + std::to_string(written) + " of " + std::to_string(line.size()) +
                   " bytes written, and they could not be taken back";
        return "only " + std::to_string(written) + " of " + std::to_string(line.size()) +
               " bytes could be written (the file system is full?); they were taken back";
    }
    if (fdatasync(fd_.get()) != 0 && errno != EINVAL)
        return std::strerror(errno);
    return {};
}

std::string ReportFile::Flush()
{
    if (const std::string error = FollowPath(); !error.empty())
        return error + "; " + std::to_string(kept_.size()) + " kept for later";
    std::size_t done = 0;
    std::string error;
    for (; done < kept_.size(); ++done) {
        error = WriteLine(kept_[done]);
        if (!error.empty())
            break;
    }
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(done));
    if (!error.empty())
        error += "; " + std::to_string(kept_.size()) + (kept_.size() == 1 ? " record" : " records") +
                 " kept, to be written with the next";
    return error;
}

std::string ReportFile::Append(const ReaderRecord& record)
{
    kept_.push_back(ToJson(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
    return Flush();
}
