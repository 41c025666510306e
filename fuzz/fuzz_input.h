// A fuzz input read front to back as the choices of one run. Past its end
// every value is 0, so a run that keeps asking still ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    // Up to n bytes into out; returns how many there were.
    std::size_t bytes(unsigned char* out, std::size_t n)
    {
        const std::size_t take = std::min(n, size_ - std::min(at_, size_));
        if (take > 0)
            std::memcpy(out, data_ + at_, take);
        at_ += take;
        return take;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};
