// A tiny libusb program for the pvreader-sim tests: it knows nothing of the
// simulator and sees only what any program under pvreader-sim sees.
//   probe list      one line per reader: bus, device, product id, firmware name
//   probe unplug    asks pvreader-sim (SIGUSR1) to unplug reader 0 under a
//                   pending read, then (SIGUSR2) to bring it back
//   probe arrivals  says "ready" once it listens for hotplug arrivals, then
//                   "arrived" at the first reader that arrives (exit 0), or
//                   exits 7 when none came within 10 s
//   probe exit N    exits with N
#include "usb_host.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using pvsim::test::UsbHost;

int List()
{
    UsbHost host;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(host.context(), &list);
    int found = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor != 0x0B7E)
            continue;
        ++found;
        const unsigned bus = libusb_get_bus_number(list[i]);
        const unsigned dev = libusb_get_device_address(list[i]);
        std::string firmware = "?";
        UsbHost reader;
        if (reader.open(bus, dev) == 0) {
            const auto reply = reader.exchange(14, {6, 0, 0, 0, 0, 0, 0, 0});
            firmware = reinterpret_cast<const char*>(reply.data()) + 12;
        }
        std::printf("%u %u %04x %s\n", bus, dev, d.idProduct, firmware.c_str());
    }
    libusb_free_device_list(list, 1);
    return found ? 0 : 3;
}

int Unplug()
{
    UsbHost host;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(host.context(), &list);
    if (n < 1)
        return 3;
    const unsigned bus = libusb_get_bus_number(list[0]);
    const unsigned dev = libusb_get_device_address(list[0]);
    libusb_free_device_list(list, 1);
    if (host.open(bus, dev) != 0)
        return 4;

    std::vector<std::uint8_t> buf(512);
    int status = -1;
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(
        t, host.handle(), host.inEndpoint, buf.data(), 512,
        [](libusb_transfer* x) { *static_cast<int*>(x->user_data) = x->status; }, &status, 0);
    if (libusb_submit_transfer(t) != 0)
        return 5;
    kill(getppid(), SIGUSR1);
    for (int i = 0; i < 500 && status == -1; ++i) {
        timeval tv{0, 10000};
        libusb_handle_events_timeout_completed(host.context(), &tv, nullptr);
    }
    libusb_free_transfer(t);
    std::printf("in-flight read: %s\n", status == -1 ? "pending" : libusb_error_name(status == LIBUSB_TRANSFER_NO_DEVICE ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_OTHER));
    if (status != LIBUSB_TRANSFER_NO_DEVICE)
        return 6;

    host.close();
    kill(getppid(), SIGUSR2);
    for (int i = 0; i < 500; ++i) {
        libusb_device** again = nullptr;
        const ssize_t m = libusb_get_device_list(host.context(), &again);
        const bool back = m > 0 && libusb_get_device_address(again[0]) != dev;
        libusb_free_device_list(again, 1);
        if (back) {
            std::printf("back\n");
            return 0;
        }
        usleep(10000);
    }
    return 7;
}

int Arrivals()
{
    UsbHost host;
    bool arrived = false;
    libusb_hotplug_callback_handle handle{};
    const int rc = libusb_hotplug_register_callback(
        host.context(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_NO_FLAGS, 0x0B7E,
        LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        [](libusb_context*, libusb_device*, libusb_hotplug_event, void* seen) {
            *static_cast<bool*>(seen) = true;
            return 0;
        },
        &arrived, &handle);
    if (rc != LIBUSB_SUCCESS)
        return 5;
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0; i < 1000 && !arrived; ++i) {
        timeval tv{0, 10000};
        libusb_handle_events_timeout_completed(host.context(), &tv, nullptr);
    }
    if (!arrived)
        return 7;
    std::printf("arrived\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "list")
        return List();
    if (mode == "unplug")
        return Unplug();
    if (mode == "arrivals")
        return Arrivals();
    if (mode == "exit" && argc > 2)
        return std::atoi(argv[2]);
    std::fprintf(stderr, "usage: probe list|unplug|arrivals|exit N\n");
    return 2;
}
