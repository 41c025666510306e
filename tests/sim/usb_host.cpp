/*
 * UsbHost owns one libusb context and at most one open device handle. open() finds the device by
 * bus and address, opens it, turns on kernel driver auto-detach, claims interface 0 and clears the
 * halt on both endpoints. write() and read() are blocking bulk transfers that return libusb codes.
 * exchange() frames a request with Request(), writes it and does one read, and it throws on any
 * failure. Le32 is a little-endian byte helper.
 */
#include "usb_host.h"

#include <algorithm>
#include <stdexcept>

namespace pvsim::test {

// Throwing here means that any UsbHost that exists holds an initialised context.
UsbHost::UsbHost()
{
    if (libusb_init(&ctx_) != 0)
        throw std::runtime_error("libusb_init failed");
}

UsbHost::~UsbHost()
{
    // The handle is closed first because it belongs to the context that libusb_exit ends.
    close();
    libusb_exit(ctx_);
}

int UsbHost::open(unsigned bus, unsigned devnum)
{
    // Any earlier handle is closed, so a failed open leaves no device open. An open with no device
    // matching bus and address answers LIBUSB_ERROR_NOT_FOUND.
    close();
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    int r = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < n; ++i) {
        if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == devnum) {
            r = libusb_open(list[i], &handle_);
            break;
        }
    }
    libusb_free_device_list(list, 1);
    if (r != 0)
        return r;
    libusb_set_auto_detach_kernel_driver(handle_, 1);
    r = libusb_claim_interface(handle_, 0);
    if (r != 0) {
        // Closes the handle after a failed claim, so handle_ is null again.
        close();
        return r;
    }
    libusb_clear_halt(handle_, inEndpoint);
    libusb_clear_halt(handle_, outEndpoint);
    return 0;
}

void UsbHost::close()
{
    if (handle_) {
        libusb_close(handle_);
        handle_ = nullptr;
    }
}

int UsbHost::write(const std::vector<std::uint8_t>& bytes, int* moved, unsigned timeoutMs)
{
    int n = 0;
    // libusb takes a non-const buffer; an OUT transfer only reads from it.
    int r = libusb_bulk_transfer(handle_, outEndpoint, const_cast<std::uint8_t*>(bytes.data()),
                                 static_cast<int>(bytes.size()), &n, timeoutMs);
    if (moved)
        *moved = n;
    return r;
}

int UsbHost::read(std::vector<std::uint8_t>& into, int length, unsigned timeoutMs)
{
    into.assign(static_cast<std::size_t>(length), 0);
    int n = 0;
    int r = libusb_bulk_transfer(handle_, inEndpoint, into.data(), length, &n, timeoutMs);
    // Shrinks the buffer to the bytes actually received, so a short reply gives a short vector.
    into.resize(static_cast<std::size_t>(n));
    return r;
}

std::vector<std::uint8_t> UsbHost::exchange(std::uint8_t command, const std::vector<std::uint8_t>& data,
                                            int firstRead)
{
    if (write(Request(command, data)) != 0)
        throw std::runtime_error("request write failed");
    std::vector<std::uint8_t> reply;
    if (read(reply, firstRead) != 0)
        throw std::runtime_error("reply read failed");
    return reply;
}

std::vector<std::uint8_t> Request(std::uint8_t command, const std::vector<std::uint8_t>& data)
{
    // The size is data plus the 4-byte header, rounded up to 64: 10 data bytes give 64, 60 give 64
    // and 61 give 128. Byte 3 stays zero, and the length field counts the data only.
    std::vector<std::uint8_t> r((data.size() + 4 + 63) / 64 * 64, 0);
    r[0] = static_cast<std::uint8_t>(data.size());
    r[1] = static_cast<std::uint8_t>(data.size() >> 8);
    r[2] = command;
    std::copy(data.begin(), data.end(), r.begin() + 4);
    return r;
}

std::vector<std::uint8_t> Le32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

}  // namespace pvsim::test
