// The "Processing" lock: taken by the scan and by the start of an update, with
// a bounded wait. Lockable and TimedLockable, so std::unique_lock works on it.
//
// Built on std::mutex and std::condition_variable rather than being a
// std::timed_mutex: libstdc++ implements try_lock_for on the steady clock with
// pthread_mutex_clocklock, which the thread sanitizer of our toolchain does not
// intercept, so every timed lock would look like an unlock of an unlocked mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class ProcessingMutex {
public:
    ProcessingMutex() = default;
    ProcessingMutex(const ProcessingMutex&) = delete;
    ProcessingMutex& operator=(const ProcessingMutex&) = delete;

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait)
    {
        std::unique_lock lock(mutex_);
        if (!released_.wait_for(lock, wait, [this] { return !held_; }))
            return false;
        held_ = true;
        return true;
    }

    bool try_lock()
    {
        std::lock_guard lock(mutex_);
        if (held_)
            return false;
        held_ = true;
        return true;
    }

    void lock()
    {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !held_; });
        held_ = true;
    }

    void unlock()
    {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};
