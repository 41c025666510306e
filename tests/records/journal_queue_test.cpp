// The journal queue: a journal that does not read its socket holds up only
// the queue's own thread; what it cannot take is counted, never waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "records/journal.h"

namespace {

using namespace std::chrono_literals;

// A journal the test holds: each send waits until the test opens it, and
// fails when the test says so. Shared with the queue's thread, which may
// outlive the queue.
struct HeldJournal {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool refuse = false;
    int inSend = 0;
    std::vector<std::string> taken;  // the first field of each entry taken

    JournalQueue::Sender Sender(const std::shared_ptr<HeldJournal>& self)
    {
        return [self](const std::vector<std::string>& fields) -> std::string {
            std::unique_lock lock(self->mutex);
            ++self->inSend;
            self->changed.notify_all();
            self->changed.wait(lock, [&] { return self->open; });
            --self->inSend;
            if (self->refuse)
                return "the journal refused it";
            self->taken.push_back(fields.at(0));
            self->changed.notify_all();
            return {};
        };
    }
    // Waits until a send is waiting on the journal.
    bool AwaitSend()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return inSend > 0; });
    }
    void Open(bool refusing = false)
    {
        std::lock_guard lock(mutex);
        open = true;
        refuse = refusing;
        changed.notify_all();
    }
    // Waits until count entries were taken.
    bool AwaitTaken(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return taken.size() >= count; });
    }
    std::vector<std::string> Taken()
    {
        std::lock_guard lock(mutex);
        return taken;
    }
};

std::vector<std::string> Entry(const std::string& name) { return {"MESSAGE=" + name, "PV_PORT=1-1"}; }

// With the journal stopped, posting never waits: the queue fills, the entry
// after that is turned away and counted, and once the journal reads again
// everything queued reaches it in order.
TEST(JournalQueue, AStoppedJournalHoldsUpNoPoster)
{
    const auto journal = std::make_shared<HeldJournal>();
    JournalQueue queue(journal->Sender(journal), 2);
    ASSERT_TRUE(queue.Post(Entry("a")));
    ASSERT_TRUE(journal->AwaitSend());  // "a" is in the send that waits
    EXPECT_TRUE(queue.Post(Entry("b")));
    EXPECT_TRUE(queue.Post(Entry("c")));
    EXPECT_FALSE(queue.Post(Entry("d")));
    EXPECT_EQ(queue.Undelivered(), 1u);
    EXPECT_EQ(queue.Pending(), 3u);
    EXPECT_NE(queue.LastError().find("queue is full"), std::string::npos);
    EXPECT_FALSE(queue.Flush(10ms));

    journal->Open();
    EXPECT_TRUE(queue.Flush(10s));
    EXPECT_EQ(journal->Taken(), (std::vector<std::string>{"MESSAGE=a", "MESSAGE=b", "MESSAGE=c"}));
    EXPECT_EQ(queue.Undelivered(), 1u);
    EXPECT_EQ(queue.Pending(), 0u);
}

// A send the journal refuses is counted with its reason.
TEST(JournalQueue, RefusedSendsAreCounted)
{
    const auto journal = std::make_shared<HeldJournal>();
    journal->Open(true);
    JournalQueue queue(journal->Sender(journal), 8);
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(queue.Post(Entry(name)));
    EXPECT_TRUE(queue.Flush(10s));
    EXPECT_EQ(queue.Undelivered(), 3u);
    EXPECT_EQ(queue.LastError(), "the journal refused it");
    EXPECT_TRUE(journal->Taken().empty());
}

// A program whose journal never reads again still ends: the queue's end
// gives its entries a bounded time, then leaves them to its thread.
TEST(JournalQueue, ItsEndDoesNotWaitForAStoppedJournal)
{
    const auto journal = std::make_shared<HeldJournal>();
    const auto started = std::chrono::steady_clock::now();
    {
        JournalQueue queue(journal->Sender(journal), 4);
        ASSERT_TRUE(queue.Post(Entry("a")));
        ASSERT_TRUE(journal->AwaitSend());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The thread, still in its send, ends once the journal reads again.
    journal->Open();
    JournalQueue after(journal->Sender(journal), 1);
    ASSERT_TRUE(after.Post(Entry("b")));
    EXPECT_TRUE(after.Flush(10s));
    EXPECT_TRUE(journal->AwaitTaken(2));
    std::vector<std::string> taken = journal->Taken();
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<std::string>{"MESSAGE=a", "MESSAGE=b"}));
}

}  // namespace
