// A clock that moves only when the code under test waits on it: a sleep moves
// it by the pause, and every read moves it by a set step (zero unless asked),
// so a loop that polls the time without sleeping still reaches its deadline.
// Actions set for a moment run on the sleeping thread once the clock passes
// it: a reader plugged "2.5 s later" arrives during the wait that covers it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace test {

class ManualClock final : public base::Clock {
public:
    // Starts half-way through a second, as a wall clock usually is.
    explicit ManualClock(duration stepPerRead = duration::zero()) : stepPerRead_(stepPerRead) {}

    time_point Now() override
    {
        std::lock_guard lock(mu_);
        now_ += stepPerRead_;
        return now_;
    }
    void SleepFor(duration pause) override
    {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mu_);
            ++sleeps_;
            now_ += pause;
            auto firstLater = std::stable_partition(actions_.begin(), actions_.end(),
                                                    [&](const auto& a) { return a.first <= now_; });
            for (auto it = actions_.begin(); it != firstLater; ++it)
                due.push_back(std::move(it->second));
            actions_.erase(actions_.begin(), firstLater);
        }
        for (auto& action : due)
            action();
    }

    // Runs action once the clock has moved `after` past its start.
    void At(duration after, std::function<void()> action)
    {
        std::lock_guard lock(mu_);
        actions_.emplace_back(start_ + after, std::move(action));
    }
    duration Elapsed() const
    {
        std::lock_guard lock(mu_);
        return now_ - start_;
    }
    std::size_t Sleeps() const
    {
        std::lock_guard lock(mu_);
        return sleeps_;
    }

private:
    mutable std::mutex mu_;
    const duration stepPerRead_;
    const time_point start_{std::chrono::hours(1000) + std::chrono::milliseconds(500)};
    time_point now_{start_};
    std::size_t sleeps_ = 0;
    std::vector<std::pair<time_point, std::function<void()>>> actions_;
};

// Milliseconds as a plain count, for readable expectations.
inline long long Ms(base::Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace test
