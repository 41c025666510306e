/*
 * Tests the core's reader handles: which records the core accepts as handles, the call frame that
 * holds a handle's lock from the outermost entry to its exit, where an error code is recorded, how
 * close works, and how operations reach a reader's transport table. Each test builds a bare
 * ReaderHead with the right signature in place of a real transport's record. Tests record
 * kEarlierCode first so that a later check shows whether a call overwrote the thread's and the
 * library's last error. Close and transport tests fill only the entries of a static
 * ReaderTransport they need, and count calls through file-level globals.
 */
#include "rdr/core/handle.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "rdr/core/control.h"
#include "rdr/core/result_codes.h"
#include "rdr/core/transport.h"

namespace {

// A reader record with only the common head, as a transport would begin its own.
struct TestReader {
    // With READER_SIGNATURE in place the core treats this record as a reader handle; other fields
    // keep their default values.
    TestReader() { head.signature = READER_SIGNATURE; }
    RdrHandle handle() { return &head; }
    ReaderHead head;
};

// Marks the thread's and the library's last error, so that a test sees whether
// a call recorded anything.
constexpr std::uint32_t kEarlierCode = 0x1234;

class RefusedHandle : public testing::TestWithParam<std::uint32_t> {};

// Records that start like a reader handle but carry another signature (0 is
// what a released record holds) are refused without being written.
TEST_P(RefusedHandle, IsRefusedAndItsRecordIsNeverWritten)
{
    // Sized and aligned as a ReaderHead and filled with 0x5A, so any write the core made into it
    // would change the comparison at the end.
    alignas(ReaderHead) std::array<unsigned char, sizeof(ReaderHead)> record;
    record.fill(0x5A);
    const std::uint32_t signature = GetParam();
    // The parameter goes into the first four bytes, where each test case expects a wrong signature
    // to sit.
    std::memcpy(record.data(), &signature, sizeof signature);
    // Kept unchanged to compare against after all the calls, including RDRSetError with this
    // handle.
    const auto before = record;
    RdrHandle vhdl = record.data();

    RDRSetError(kEarlierCode, nullptr);
    // A refused handle makes FrameEnter return 0 and replace kEarlierCode with RDR_ERR_BAD_PARAM
    // in both the thread's and the library's value.
    EXPECT_EQ(FrameEnter(vhdl), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    EXPECT_EQ(RDRLibraryLastError(), RDR_ERR_BAD_PARAM);

    RDRSetError(kEarlierCode, nullptr);
    EXPECT_EQ(FrameExit(vhdl, 1), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);

    RDRSetError(kEarlierCode, nullptr);
    EXPECT_EQ(RDRClose(vhdl), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);

    RDRSetError(kEarlierCode, nullptr);
    const MessageHeader request{0, CMD_GET_INFO, 0};
    MessageHeader reply{0, 0, 0};
    EXPECT_EQ(RDRSendReceive(vhdl, &request, nullptr, &reply, nullptr), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);

    // Recording a code against a refused handle must leave the record alone, since writing
    // lastError there would change its bytes.
    RDRSetError(RDR_ERR_TIMEOUT, vhdl);
    EXPECT_EQ(record, before);
}

// 0 is what a released record holds; the others are three further values that are not
// READER_SIGNATURE.
INSTANTIATE_TEST_SUITE_P(Signatures, RefusedHandle,
                         testing::Values(0u, 0xA1B2C3D3u, 0xD2C3B2A1u, 0xFFFFFFFFu));

class MarkerHandle : public testing::TestWithParam<RdrHandle> {};

TEST_P(MarkerHandle, IsRefusedWithBadParam)
{
    RDRSetError(kEarlierCode, nullptr);
    EXPECT_EQ(FrameEnter(GetParam()), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    EXPECT_EQ(RDRLibraryLastError(), RDR_ERR_BAD_PARAM);

    RDRSetError(kEarlierCode, nullptr);
    EXPECT_EQ(RDRClose(GetParam()), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);

    RDRSetError(kEarlierCode, nullptr);
    const MessageHeader request{0, CMD_GET_INFO, 0};
    MessageHeader reply{0, 0, 0};
    EXPECT_EQ(RDRSendReceive(GetParam(), &request, nullptr, &reply, nullptr), 0);
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_BAD_PARAM);
    EXPECT_EQ(RDRLibraryLastError(), RDR_ERR_BAD_PARAM);
}

// Null and RDR_INVALID_HANDLE are each refused with RDR_ERR_BAD_PARAM by every entry point tried
// here.
INSTANTIATE_TEST_SUITE_P(NullAndInvalid, MarkerHandle, testing::Values(nullptr, RDR_INVALID_HANDLE));

TEST(CallFrame, HoldsTheLockFromOutermostEntryToItsExit)
{
    TestReader reader;
    RdrHandle vhdl = reader.handle();

    // The outermost entry takes the lock and returns 1.
    ASSERT_EQ(FrameEnter(vhdl), 1);
    EXPECT_TRUE(reader.head.lock.heldByCurrentThread());
    // An operation that calls three others on the same handle.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(FrameEnter(vhdl), 1);  // would deadlock if the lock were taken again
        // A nested entry raises the depth to 2 without locking again; the following exit lowers it
        // to 1 and keeps the lock.
        EXPECT_EQ(reader.head.callDepth, 2);
        EXPECT_EQ(FrameExit(vhdl, 1), 1);
        EXPECT_TRUE(reader.head.lock.heldByCurrentThread()) << "inner exit " << i << " released the lock";
    }
    EXPECT_EQ(reader.head.callDepth, 1);
    // FrameExit returns its second argument unchanged; at depth 0 it releases the lock.
    EXPECT_EQ(FrameExit(vhdl, 42), 42);
    EXPECT_EQ(reader.head.callDepth, 0);
    EXPECT_FALSE(reader.head.lock.heldByCurrentThread());

    // Released for real: another thread gets in.
    std::thread other([&] {
        EXPECT_EQ(FrameEnter(vhdl), 1);
        EXPECT_EQ(FrameExit(vhdl, 1), 1);
    });
    other.join();
}

TEST(CallFrame, OtherThreadWaitsUntilTheOutermostExit)
{
    TestReader reader;
    RdrHandle vhdl = reader.handle();
    // The other thread records this flag only after it gets in; seeing true would mean it got in
    // while the main thread still held its outermost frame.
    std::atomic<bool> outerOpen{true};
    std::atomic<bool> sawOuterOpen{false};

    ASSERT_EQ(FrameEnter(vhdl), 1);
    std::thread other([&] {
        EXPECT_EQ(FrameEnter(vhdl), 1);
        sawOuterOpen = outerOpen.load();
        EXPECT_EQ(FrameExit(vhdl, 1), 1);
    });
    // A hundred inner entries and exits, with yields, give the waiting thread chances to slip in
    // if an inner exit ever released the lock.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(FrameEnter(vhdl), 1);
        std::this_thread::yield();
        ASSERT_EQ(FrameExit(vhdl, 1), 1);
    }
    outerOpen = false;
    EXPECT_EQ(FrameExit(vhdl, 1), 1);
    other.join();
    EXPECT_FALSE(sawOuterOpen);
}

TEST(CallFrame, SerialisesTwoThreads)
{
    TestReader reader;
    RdrHandle vhdl = reader.handle();
    constexpr int kCalls = 2000;
    // The yield between reading and writing invites interleaving, so the count reaches 2 * kCalls
    // = 4000 only if frames keep the two threads apart.
    int unguardedCounter = 0;  // a data race unless the frames serialise the threads
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};

    auto calls = [&] {
        for (int i = 0; i < kCalls; ++i) {
            ASSERT_EQ(FrameEnter(vhdl), 1);
            // Any nonzero value before the increment means the other thread is between its own
            // enter and exit.
            if (inside.fetch_add(1) != 0)
                ++overlaps;
            const int seen = unguardedCounter;
            std::this_thread::yield();
            unguardedCounter = seen + 1;
            inside.fetch_sub(1);
            ASSERT_EQ(FrameExit(vhdl, 1), 1);
        }
    };
    std::thread a(calls), b(calls);
    a.join();
    b.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(unguardedCounter, 2 * kCalls);
    // After both threads finish, every frame they opened must be closed.
    EXPECT_EQ(reader.head.callDepth, 0);
}

TEST(CallFrame, RaiiFormExitsOnEveryPath)
{
    TestReader reader;
    RdrHandle vhdl = reader.handle();
    {
        // A CallFrame enters in its constructor, converts to true when the entry succeeded, and
        // exits in its destructor unless exit was already called.
        CallFrame frame(vhdl);
        ASSERT_TRUE(frame);
        EXPECT_EQ(reader.head.callDepth, 1);
    }  // early return: the destructor exits
    EXPECT_EQ(reader.head.callDepth, 0);
    EXPECT_FALSE(reader.head.lock.heldByCurrentThread());

    {
        CallFrame frame(vhdl);
        ASSERT_TRUE(frame);
        // exit passes its argument through, as FrameExit does, and marks the frame closed so the
        // destructor does nothing more.
        EXPECT_EQ(frame.exit(7), 7);
    }  // exited explicitly: the destructor must not exit again
    EXPECT_EQ(reader.head.callDepth, 0);

    // A refused frame converts to false; the test shows its destructor can run without disturbing
    // anything.
    CallFrame refused(nullptr);
    EXPECT_FALSE(refused);
}

TEST(RecordedCode, PersistsAcrossLaterSuccesses)
{
    TestReader reader;
    RdrHandle vhdl = reader.handle();

    ASSERT_EQ(FrameEnter(vhdl), 1);
    // Recording against a handle returns the code and stores it as the handle's, the thread's and
    // the library's last error.
    EXPECT_EQ(RDRSetError(RDR_ERR_TIMEOUT, vhdl), RDR_ERR_TIMEOUT);
    FrameExit(vhdl, 0);
    // A successful call afterwards.
    ASSERT_EQ(FrameEnter(vhdl), 1);
    // A later success records nothing, so all three values keep RDR_ERR_TIMEOUT.
    EXPECT_EQ(FrameExit(vhdl, 1), 1);

    EXPECT_EQ(RDRGetLastError(), RDR_ERR_TIMEOUT);
    EXPECT_EQ(RDRLibraryLastError(), RDR_ERR_TIMEOUT);
    EXPECT_EQ(reader.head.lastError, RDR_ERR_TIMEOUT);
}

TEST(RecordedCode, ThreadValueIsPerThreadLibraryValueIsShared)
{
    TestReader reader;
    RDRSetError(RDR_ERR_TIMEOUT, nullptr);
    std::thread other([&] {
        // A new thread starts with 0 as its last error, whatever the main thread recorded.
        EXPECT_EQ(RDRGetLastError(), 0u);
        // Recording here changes the shared library value and the handle's value, but not the main
        // thread's.
        RDRSetError(RDR_ERR_NOT_FOUND, reader.handle());
    });
    other.join();
    EXPECT_EQ(RDRGetLastError(), RDR_ERR_TIMEOUT);
    EXPECT_EQ(RDRLibraryLastError(), RDR_ERR_NOT_FOUND);
    EXPECT_EQ(reader.head.lastError, RDR_ERR_NOT_FOUND);
}

// Close entries append the handle they receive, so the test can see the entry was called once and
// with which handle.
std::vector<RdrHandle> closedHandles;
int RecordClose(RdrHandle vhdl)
{
    closedHandles.push_back(vhdl);
    return 0;  // the result is not used
}

TEST(Close, CallsTheCloseOperationOnceAndTakesNoLock)
{
    closedHandles.clear();
    // Only the fourth entry, the close operation, is filled in.
    static const ReaderTransport transport{nullptr, nullptr, nullptr, RecordClose};
    TestReader reader;
    reader.head.transport = &transport;
    // The caller guarantees no call is in progress; the frame here only shows
    // that RDRClose does not wait for the lock.
    ASSERT_EQ(FrameEnter(reader.handle()), 1);
    std::thread other([&] { EXPECT_EQ(RDRClose(reader.handle()), 1); });
    other.join();
    FrameExit(reader.handle(), 1);
    EXPECT_EQ(closedHandles, std::vector<RdrHandle>{reader.handle()});

    TestReader withoutClose;
    // A handle that has no transport table still closes with result 1.
    EXPECT_EQ(RDRClose(withoutClose.handle()), 1);
}

// The core reaches a reader only through the handle's transport table: each
// operation calls its entry once, inside the handle's call frame (the lock
// held by the calling thread), and passes its result on. A handle whose
// transport lacks the entry gets RDR_ERR_NOT_SUPPORTED.
struct TransportCall {
    const char* name;
    int (*call)(RdrHandle vhdl);
};

// Set by the transport entries so the test can see how often they ran and whether the calling
// thread held the handle's lock at the time.
int g_calls = 0;
bool g_lockHeld = false;
int Counted(RdrHandle vhdl)
{
    ++g_calls;
    g_lockHeld = Head(vhdl)->lock.heldByCurrentThread();
    // A value other than 0 and 1 shows that the core passes the entry's result through instead of
    // making its own.
    return 7;
}
// Fits Counted to the exchange entry's signature, so RDRSendReceive is counted like the other
// operations.
int CountedExchange(RdrHandle vhdl, const MessageHeader*, const void*, MessageHeader*, void*) { return Counted(vhdl); }

// Wraps RDRSendReceive into the int(RdrHandle) shape of RDRFlush and RDRReconnect so that all
// three can be test parameters.
int SendReceive(RdrHandle vhdl)
{
    const MessageHeader ohdr{0, CMD_GET_INFO, 0};
    MessageHeader ihdr{0, 0, 0};
    return RDRSendReceive(vhdl, &ohdr, nullptr, &ihdr, nullptr);
}

class TransportSeam : public testing::TestWithParam<TransportCall> {};

TEST_P(TransportSeam, CallsTheHandlesTransportInsideTheFrame)
{
    // Exchange and the two single-handle entries count their calls; close is left empty because
    // these tests do not use it.
    static const ReaderTransport transport{CountedExchange, Counted, Counted, nullptr};
    TestReader reader;
    reader.head.transport = &transport;
    g_calls = 0;
    g_lockHeld = false;
    EXPECT_EQ(GetParam().call(reader.handle()), 7);
    EXPECT_EQ(g_calls, 1);
    EXPECT_TRUE(g_lockHeld);
    EXPECT_EQ(reader.head.callDepth, 0) << "the frame is closed again";
}

TEST_P(TransportSeam, RefusesAHandleWithoutTheOperation)
{
    // The first reader has a table with every entry empty; the second is never given a table at
    // all.
    static const ReaderTransport empty{nullptr, nullptr, nullptr, nullptr};
    TestReader withEmptyTable;
    withEmptyTable.head.transport = &empty;
    TestReader withoutTable;
    for (TestReader* reader : {&withEmptyTable, &withoutTable}) {
        RDRSetError(kEarlierCode, nullptr);
        // Either way the call returns 0, records RDR_ERR_NOT_SUPPORTED for the thread and the
        // handle, and leaves no frame open.
        EXPECT_EQ(GetParam().call(reader->handle()), 0);
        EXPECT_EQ(RDRGetLastError(), RDR_ERR_NOT_SUPPORTED);
        EXPECT_EQ(reader->head.lastError, RDR_ERR_NOT_SUPPORTED);
        EXPECT_EQ(reader->head.callDepth, 0);
    }
}

// Each operation's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Operations, TransportSeam,
                         testing::Values(TransportCall{"SendReceive", SendReceive},
                                         TransportCall{"Flush", RDRFlush},
                                         TransportCall{"Reconnect", RDRReconnect}),
                         [](const testing::TestParamInfo<TransportCall>& info) { return info.param.name; });

}  // namespace
