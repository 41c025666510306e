// A USB port as sysfs names the device plugged into it: the bus, '-', then
// the port on each hub from the root down, joined by '.' ("1-4", "3-1.2.4").
// A reader keeps its port when it restarts and comes back as a new device,
// so the port is how programs follow one reader among several, key its lock
// and label its slot.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class UsbPort {
public:
    // The most hub ports after the bus. USB chains at most five hubs below
    // the root hub, so a device's path has at most six; more names no device.
    static constexpr std::size_t kMaxDepth = 6;
    // The most digits of one number: buses and hub ports are numbered far
    // below 1000.
    static constexpr std::size_t kMaxDigits = 3;

    // The port that text names, or nothing when text is not a port path as
    // sysfs writes one: every number 1 to kMaxDigits digits without a
    // leading zero, a bus and 1 to kMaxDepth hub ports. So a parsed port is
    // short and holds digits, '-' and '.' only.
    static std::optional<UsbPort> Parse(std::string_view text);

    // The port path ("1-1.4").
    const std::string& str() const { return text_; }
    // A form for a file name: only digits, '-' and '.', never "." or "..".
    const std::string& fileSafe() const { return text_; }

    // Ports in the order a person reads them, bus first, then hub by hub:
    // "1-2" < "1-2.3" < "1-10" < "2-1".
    friend std::strong_ordering operator<=>(const UsbPort& a, const UsbPort& b) { return a.numbers_ <=> b.numbers_; }
    friend bool operator==(const UsbPort& a, const UsbPort& b) { return a.numbers_ == b.numbers_; }

private:
    UsbPort(std::string text, std::vector<int> numbers) : text_(std::move(text)), numbers_(std::move(numbers)) {}
    std::string text_;
    std::vector<int> numbers_;  // bus first
};
