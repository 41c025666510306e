// Calls from worker threads into the dialog's thread.
//
// Widgets may only be touched on the thread that owns them. A worker hands a
// call to that thread with Post (queued, returns at once: a posted window
// message) or Send (returns once the call has run there: a sent message).
//
// The calls travel through a queue of our own, guarded by a std::mutex, and Qt
// is only asked to wake the owning thread. Qt's event queue synchronises with
// futexes that thread sanitizers cannot see, so data handed over inside a Qt
// event would look racy to them; the mutex here makes the hand-over visible.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include <QObject>

class UiThreadCalls : public QObject {
    Q_OBJECT

public:
    // The calls run on the thread this object belongs to (the creating thread).
    explicit UiThreadCalls(QObject* parent = nullptr);
    ~UiThreadCalls() override;

    // Queues call for the owning thread; calls run in the order posted.
    void Post(std::function<void()> call);

    // Runs call on the owning thread and returns after it has run. On the
    // owning thread itself the call runs at once.
    void Send(std::function<void()> call);

    // True on the thread the calls run on.
    bool OnOwningThread() const;

private slots:
    void RunQueued();

private:
    struct Pending {
        std::function<void()> call;
        bool* done = nullptr;  // set (under mutex_) once the call has run; null for posts
    };

    void Enqueue(Pending pending);

    std::mutex mutex_;
    std::condition_variable ran_;
    std::deque<Pending> queue_;
};
