#include "sim/scheduler.h"

#include <cstdio>
#include <exception>

namespace pvsim {

Scheduler::Scheduler() : thread_([this] { run(); }) {}

Scheduler::~Scheduler()
{
    stop();
}

void Scheduler::post(std::chrono::milliseconds delay, std::function<void()> task)
{
    std::lock_guard lock(mu_);
    if (stopping_)
        return;
    tasks_.emplace(Clock::now() + delay, std::move(task));
    cv_.notify_all();
}

void Scheduler::stop()
{
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        tasks_.clear();
        cv_.notify_all();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void Scheduler::run()
{
    std::unique_lock lock(mu_);
    while (!stopping_) {
        if (tasks_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto first = tasks_.begin();
        if (first->first > Clock::now()) {
            // Copy the due time: stop() may free the node while we wait.
            const auto due = first->first;
            cv_.wait_until(lock, due);
            continue;
        }
        std::function<void()> task = std::move(first->second);
        tasks_.erase(first);
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            // A bus change that failed (say, the testbed could not take the
            // device back): say so; the reader stays as the failure left it.
            std::fprintf(stderr, "pvsim: delayed reader action failed: %s\n", e.what());
        }
        lock.lock();
    }
}

}  // namespace pvsim
