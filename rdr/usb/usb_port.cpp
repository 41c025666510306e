/*
 * Parses sysfs port paths into UsbPort one digit run at a time. The first number must be followed
 * by '-' and every later one by '.', and each run is checked for length and leading zeros before
 * it is converted. For example, "3-1.2.4" yields {3, 1, 2, 4}, while "01-1", "1" and "1-2-3" are
 * refused.
 */
#include "rdr/usb/usb_port.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<UsbPort> UsbPort::Parse(std::string_view text)
{
    // Longer than the longest port path: refused before it is read.
    constexpr std::size_t kMaxLength = (kMaxDepth + 1) * (kMaxDigits + 1) - 1;
    // (kMaxDepth + 1) * (kMaxDigits + 1) - 1 = 7 * 4 - 1 = 27 characters: seven three-digit
    // numbers and six separators.
    if (text.empty() || text.size() > kMaxLength)
        return std::nullopt;
    std::vector<int> numbers;
    std::size_t from = 0;
    for (;;) {
        const char separator = numbers.empty() ? '-' : '.';
        std::size_t to = from;
        while (to < text.size() && IsDigit(text[to]))
            ++to;
        const std::size_t digits = to - from;
        // At most three digits, so value stays at or below 999 and cannot overflow an int.
        if (digits == 0 || digits > kMaxDigits || (digits > 1 && text[from] == '0'))
            return std::nullopt;
        int value = 0;
        for (std::size_t i = from; i < to; ++i)
            value = value * 10 + (text[i] - '0');
        numbers.push_back(value);
        if (numbers.size() > kMaxDepth + 1)
            return std::nullopt;
        if (to == text.size())
            break;
        if (text[to] != separator)
            return std::nullopt;
        from = to + 1;
    }
    if (numbers.size() < 2)  // a bus alone is no port
        return std::nullopt;
    return UsbPort(std::string(text), std::move(numbers));
}
