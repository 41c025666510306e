// The time a waiting loop reads and the pause it takes. Code that waits on
// time takes a Clock so that a test can run its waits on a clock of its own;
// SteadyClock() is the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace base {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point Now() = 0;
    virtual void SleepFor(duration pause) = 0;

    // Whole seconds since the clock's start, as a one-second tick counter.
    std::int64_t Seconds() { return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count(); }
};

class SystemSteadyClock final : public Clock {
public:
    time_point Now() override { return std::chrono::steady_clock::now(); }
    void SleepFor(duration pause) override { std::this_thread::sleep_for(pause); }
};

inline Clock& SteadyClock()
{
    static SystemSteadyClock clock;
    return clock;
}

}  // namespace base
