/*
 * Records result codes per thread, library-wide and per handle, and implements the handle call
 * frame. FrameEnter checks the signature, takes the handle lock unless this thread already owns
 * it, and counts depth. FrameExit counts down and unlocks at zero, so each successful enter needs
 * exactly one exit.
 */
#include "rdr/core/handle.h"

#include <cstring>

#include "rdr/core/result_codes.h"
#include "rdr/core/transport.h"

namespace {
thread_local std::uint32_t threadLastError = 0;
std::atomic<std::uint32_t> libraryLastError{0};
}  // namespace

bool IsReaderHandle(RdrHandle vhdl)
{
    if (vhdl == nullptr || vhdl == RDR_INVALID_HANDLE)
        return false;
    std::uint32_t signature;
    // Copied rather than cast, so any record can be probed for the signature.
    std::memcpy(&signature, vhdl, sizeof signature);
    return signature == READER_SIGNATURE;
}

std::uint32_t RDRSetError(std::uint32_t code, RdrHandle vhdl)
{
    threadLastError = code;
    libraryLastError.store(code, std::memory_order_relaxed);
    if (IsReaderHandle(vhdl))
        Head(vhdl)->lastError = code;
    return code;
}

std::uint32_t RDRGetLastError() { return threadLastError; }

std::uint32_t RDRLibraryLastError() { return libraryLastError.load(std::memory_order_relaxed); }

int FrameEnter(RdrHandle vhdl)
{
    if (!IsReaderHandle(vhdl)) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return 0;
    }
    ReaderHead* head = Head(vhdl);
    // Nested frames of the owning thread skip locking; the std::mutex is not recursive, so
    // relocking would deadlock.
    if (!head->lock.heldByCurrentThread())
        head->lock.lock();
    ++head->callDepth;
    return 1;
}

int FrameExit(RdrHandle vhdl, int result)
{
    if (!IsReaderHandle(vhdl)) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return 0;
    }
    ReaderHead* head = Head(vhdl);
    if (--head->callDepth == 0)
        head->lock.unlock();
    return result;
}

int RDRClose(RdrHandle vhdl)
{
    if (!IsReaderHandle(vhdl)) {
        RDRSetError(RDR_ERR_BAD_PARAM, vhdl);
        return 0;
    }
    const ReaderTransport* transport = Head(vhdl)->transport;
    if (transport != nullptr && transport->close != nullptr)
        transport->close(vhdl);
    return 1;
}
