// The one line of progress the console draws on a terminal while a long
// transfer runs (the bootloader restore, a file copy): percent, bytes, rate
// and time left, redrawn in place and erased before anything else is printed.
// On anything but a terminal it draws nothing, so redirected output and logs
// never hold it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    // Draws on stream when fd (the stream's descriptor) is a terminal.
    ProgressLine(std::FILE* stream, int fd);

    // done of total bytes. done 0 starts a new transfer (its rate is measured
    // from here). Redrawn at most every 100 ms, and always at the end.
    void Update(std::uint64_t done, std::uint64_t total);
    // Erases the line when one is drawn.
    void Clear();

    bool drawing() const { return enabled_; }

    // The text of the line, without the terminal controls around it.
    static std::string Format(std::uint64_t done, std::uint64_t total, Clock::duration elapsed);

private:
    std::FILE* stream_;
    bool enabled_;
    bool drawn_ = false;
    Clock::time_point start_{};
    Clock::time_point lastDraw_{};
};
