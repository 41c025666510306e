// The owner of one reader handle, in the manner of a unique file descriptor:
// it closes the handle when it is reset or goes, and moves but never copies,
// so that exactly one owner closes each handle.
#pragma once

#include <utility>

#include "rdr/core/handle.h"

class ReaderHandle {
public:
    ReaderHandle() = default;
    explicit ReaderHandle(RdrHandle handle) : handle_(handle) {}
    ~ReaderHandle() { Close(); }
    ReaderHandle(ReaderHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    ReaderHandle& operator=(ReaderHandle&& other) noexcept
    {
        if (this != &other)
            Reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    ReaderHandle(const ReaderHandle&) = delete;
    ReaderHandle& operator=(const ReaderHandle&) = delete;

    // The handle for library calls: null before any open, RDR_INVALID_HANDLE
    // after an open that failed (library calls on it then fail).
    RdrHandle get() const { return handle_; }
    // True when an open has been tried since the last Close.
    bool tried() const { return handle_ != nullptr; }
    bool open() const { return IsReaderHandle(handle_); }

    // Closes the handle held, if open, and holds handle from now on.
    void Reset(RdrHandle handle = nullptr)
    {
        if (IsReaderHandle(handle_))
            RDRClose(handle_);
        handle_ = handle;
    }
    void Close() { Reset(nullptr); }

private:
    RdrHandle handle_ = nullptr;
};
