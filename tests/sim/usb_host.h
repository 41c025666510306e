// A plain libusb host for driving the simulated reader in tests: opens a
// reader the way the product does (device list matched to bus and device
// number, open, detach, claim, clear both halts) and moves bulk transfers.
#pragma once

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../support/leak_check_pause.h"


namespace pvsim::test {

class UsbHost {
public:
    UsbHost();
    ~UsbHost();
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    libusb_context* context() const { return ctx_; }
    // Opens and claims the reader at bus/devnum; returns a libusb error code.
    int open(unsigned bus, unsigned devnum);
    void close();
    libusb_device_handle* handle() const { return handle_; }

    // Bulk transfers with a libusb timeout; return a libusb error code and
    // leave the bytes moved in `moved`.
    int write(const std::vector<std::uint8_t>& bytes, int* moved = nullptr, unsigned timeoutMs = 1000);
    int read(std::vector<std::uint8_t>& into, int length, unsigned timeoutMs = 1000);

    // One request: header + data padded to 64; then the first read of `firstRead`.
    std::vector<std::uint8_t> exchange(std::uint8_t command, const std::vector<std::uint8_t>& data,
                                       int firstRead = 512);

    std::uint8_t inEndpoint = 0x81;
    std::uint8_t outEndpoint = 0x02;

private:
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};


std::vector<std::uint8_t> Request(std::uint8_t command, const std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> Le32(std::uint32_t v);

}  // namespace pvsim::test
