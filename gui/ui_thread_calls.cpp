#include "gui/ui_thread_calls.h"

#include <QThread>
#include <utility>

UiThreadCalls::UiThreadCalls(QObject* parent) : QObject(parent) {}

UiThreadCalls::~UiThreadCalls() = default;

bool UiThreadCalls::OnOwningThread() const { return QThread::currentThread() == thread(); }

void UiThreadCalls::Post(std::function<void()> call) { Enqueue({std::move(call), nullptr}); }

void UiThreadCalls::Send(std::function<void()> call)
{
    if (OnOwningThread()) {
        call();
        return;
    }
    bool done = false;
    Enqueue({std::move(call), &done});
    std::unique_lock lock(mutex_);
    ran_.wait(lock, [&] { return done; });
}

void UiThreadCalls::Enqueue(Pending pending)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(pending));
    }
    // One wake-up per call, each running the oldest call: the order holds, and
    // a call that opens a nested event loop (a message box) does not hold up
    // the calls queued behind it.
    QMetaObject::invokeMethod(this, "RunQueued", Qt::QueuedConnection);
}

void UiThreadCalls::RunQueued()
{
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty())
            return;
        pending = std::move(queue_.front());
        queue_.pop_front();
    }
    pending.call();
    if (pending.done != nullptr) {
        std::lock_guard lock(mutex_);
        *pending.done = true;
        ran_.notify_all();
    }
}
