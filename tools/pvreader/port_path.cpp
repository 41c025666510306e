#include "port_path.h"

#include <algorithm>
#include <vector>

namespace {

constexpr std::size_t kMaxDigits = 3;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The numbers of a port path, bus first; empty when it is not one.
std::vector<int> Numbers(const std::string& text)
{
    std::vector<int> numbers;
    std::size_t from = 0;
    for (std::size_t part = 0;; ++part) {
        const char separator = part == 0 ? '-' : '.';
        std::size_t to = from;
        while (to < text.size() && IsDigit(text[to]))
            ++to;
        if (to == from || to - from > kMaxDigits)
            return {};
        numbers.push_back(std::stoi(text.substr(from, to - from)));
        if (to == text.size())
            return part == 0 ? std::vector<int>{} : numbers;  // a bus alone is no port
        if (text[to] != separator)
            return {};
        from = to + 1;
    }
}

}  // namespace

bool IsPortPath(const std::string& text) { return !Numbers(text).empty(); }

bool PortBefore(const std::string& a, const std::string& b)
{
    const std::vector<int> na = Numbers(a), nb = Numbers(b);
    return std::lexicographical_compare(na.begin(), na.end(), nb.begin(), nb.end());
}
