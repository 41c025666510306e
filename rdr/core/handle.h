// Reader handles, result recording and the call frame of every library
// operation that takes a handle.
//
// A handle reference is a pointer, null, or the invalid marker (all ones).
// It names a reader handle when it is neither and the record it points to
// begins with READER_SIGNATURE.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "rdr/core/flash_file.h"
#include "rdr/core/message.h"

using RdrHandle = void*;

struct ReaderTransport;

inline const RdrHandle RDR_INVALID_HANDLE = reinterpret_cast<RdrHandle>(~std::uintptr_t{0});

inline constexpr std::uint32_t READER_SIGNATURE = 0xA1B2C3D2;

// Capability flags of the head.
inline constexpr std::uint32_t CAP_HEADER_QUERIES = 2;  // answers RDRAppHeader/RDRBootHeader
inline constexpr std::uint32_t CAP_BIT2 = 4;

// The lock of a handle: a mutex that knows its owning thread, so that nested
// frames of the owner neither wait nor take it again.
class HandleLock {
public:
    bool heldByCurrentThread() const
    {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    void lock()
    {
        mutex_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock()
    {
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        mutex_.unlock();
    }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

// Common head of every reader handle. The transport's fields follow it in the
// transport's own record.
struct ReaderHead {
    std::uint32_t signature = 0;           // READER_SIGNATURE while open, 0 once released
    const ReaderTransport* transport = nullptr;  // the operations of the handle's transport
    std::uint32_t capabilities = 0;        // CAP_* bits
    std::uint32_t lastError = 0;           // most recent result code of this handle
    HandleLock lock;
    std::uint32_t timeout = 0;             // seconds per exchange; 0 = no limit
    std::uint32_t largestRead = 0;         // largest single body read, bytes
    std::uint32_t firstReadSize = 0;       // bytes asked by the first read of a reply
    std::int32_t callDepth = 0;            // open frames of the lock holder
    char firmwareName[32] = {};            // read at open, at most 29 characters
    std::int32_t firmwareNumber[3] = {};   // "FW%d-%d-%d" of the firmware name
    FlashFile directory = {};              // mounted flash directory; all zero = none
    FlashDirChain directoryChain;          // sectors of the mounted directory seen so far
};

// True when vhdl is neither null nor the invalid marker and its record starts
// with READER_SIGNATURE. Reads only the first four bytes of the record.
bool IsReaderHandle(RdrHandle vhdl);

// The head of a handle that IsReaderHandle accepted.
inline ReaderHead* Head(RdrHandle vhdl) { return static_cast<ReaderHead*>(vhdl); }

// Records code as the calling thread's last error, the library last error and,
// when vhdl is a reader handle, the handle's last error. Returns code.
std::uint32_t RDRSetError(std::uint32_t code, RdrHandle vhdl);

// The calling thread's last recorded result code (0 when none).
std::uint32_t RDRGetLastError();

// The result code most recently recorded by any thread.
std::uint32_t RDRLibraryLastError();

// Entry of the call frame: 1 to proceed (lock held, depth counted), 0 when the
// handle is refused (RDR_ERR_BAD_PARAM recorded, record untouched).
int FrameEnter(RdrHandle vhdl);

// Exit of the call frame: releases the lock with the outermost frame and
// returns result unchanged (0 with RDR_ERR_BAD_PARAM for a refused handle).
int FrameExit(RdrHandle vhdl, int result);

// RAII form of the call frame for operations written in C++ style:
//   CallFrame frame(vhdl); if (!frame) return 0; ... return frame.exit(result);
class CallFrame {
public:
    explicit CallFrame(RdrHandle vhdl) : vhdl_(vhdl), entered_(FrameEnter(vhdl) != 0) {}
    ~CallFrame()
    {
        if (entered_)
            FrameExit(vhdl_, 0);
    }
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

    explicit operator bool() const { return entered_; }
    int exit(int result)
    {
        entered_ = false;
        return FrameExit(vhdl_, result);
    }

private:
    RdrHandle vhdl_;
    bool entered_;
};

// Sends one request and receives its reply through the handle's transport.
// ihdr->Size holds the capacity of idata on entry and the reply header on
// return. Nonzero on success.
int RDRSendReceive(RdrHandle vhdl, const MessageHeader* ohdr, const void* odata,
                   MessageHeader* ihdr, void* idata);

// Closes a reader handle through its transport: 1 when closed, 0
// (RDR_ERR_BAD_PARAM) when vhdl is not a reader handle. Takes no lock.
int RDRClose(RdrHandle vhdl);
