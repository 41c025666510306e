// Runs delayed work on a thread of its own, so that nothing the simulated
// reader does later (a late reply, leaving the bus, coming back) ever blocks
// the umockdev worker thread that answers the program's ioctls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace pvsim {

class Scheduler {
public:
    Scheduler();
    ~Scheduler();  // drops what has not run yet and joins the thread
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void post(std::chrono::milliseconds delay, std::function<void()> task);
    // Drops the waiting tasks and waits for a running one to finish; no task
    // runs after this returns.
    void stop();

private:
    void run();

    using Clock = std::chrono::steady_clock;
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace pvsim
