/*
 * Draws the transfer progress as one line on a terminal, erasing it on request. Update throttles
 * redraws. Format computes the rate and time left from the start time, which Update resets
 * whenever done is 0.
 */
#include "console/progress_line.h"

#include <unistd.h>

#include "engine/string_printf.h"

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Below this the rate says more about the first piece than the transfer.
constexpr auto kRateAfter = std::chrono::milliseconds(200);

// Carriage return, then "erase to the end of the line".
constexpr const char* kEraseLine = "\r\033[K";

// Minutes and seconds, with minutes uncapped: 125 gives "2:05".
std::string Duration(std::uint64_t seconds)
{
    return StringPrintf("%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                        static_cast<unsigned long long>(seconds % 60));
}

}  // namespace

ProgressLine::ProgressLine(std::FILE* stream, int fd) : stream_(stream), enabled_(::isatty(fd) == 1) {}

std::string ProgressLine::Format(std::uint64_t done, std::uint64_t total, Clock::duration elapsed)
{
    // A total of 0 reads as 100% rather than dividing by zero.
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    std::string line = StringPrintf("%3d%%  %llu of %llu bytes", percent, static_cast<unsigned long long>(done),
                                    static_cast<unsigned long long>(total));
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (elapsed < kRateAfter || done == 0)
        return line + "  -- KiB/s  --:-- left";
    const double rate = static_cast<double>(done) / seconds;
    // The remaining bytes are divided by the average rate and rounded. 1 MiB done of 2 MiB after 2
    // s gives 512.0 KiB/s and 0:02 left.
    const auto left = static_cast<std::uint64_t>(static_cast<double>(total > done ? total - done : 0) / rate + 0.5);
    return line + StringPrintf("  %.1f KiB/s  ", rate / 1024.0) + Duration(left) + " left";
}

void ProgressLine::Update(std::uint64_t done, std::uint64_t total)
{
    if (!enabled_)
        return;
    const Clock::time_point now = Clock::now();
    if (done == 0)
        start_ = now;
    // The first draw and the final one always pass, as does any draw 100 ms after the last; others
    // are skipped.
    if (drawn_ && done < total && now - lastDraw_ < kRedrawInterval)
        return;
    lastDraw_ = now;
    drawn_ = true;
    const std::string line = Format(done, total, now - start_);
    std::fprintf(stream_, "\r%s\033[K", line.c_str());
    std::fflush(stream_);
}

void ProgressLine::Clear()
{
    // Nothing is written when no line is shown, so redirected output never gets control codes.
    if (!drawn_)
        return;
    drawn_ = false;
    std::fputs(kEraseLine, stream_);
    std::fflush(stream_);
}
