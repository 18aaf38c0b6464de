#include "orvane/common/python_int.h"

#include <limits>

#include "orvane/common/unicode_text.h"

namespace orvane::common {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t scan_digits(std::string_view s, std::size_t pos, std::string& out) {
    if (pos >= s.size() || !is_digit(s[pos])) return std::string_view::npos;
    while (pos < s.size()) {
        if (is_digit(s[pos])) {
            out.push_back(s[pos++]);
        } else if (s[pos] == '_' && pos + 1 < s.size() && is_digit(s[pos + 1])) {
            ++pos;
        } else {
            break;
        }
    }
    return pos;
}

ParsedInt parse_int_text(std::string_view raw) {
    const std::string stripped = py_strip(raw);
    std::string_view s = stripped;
    std::size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
    std::string digits;
    pos = scan_digits(s, pos, digits);
    if (pos == std::string_view::npos || pos != s.size()) return {};
    // Accumulate negatively so that the most negative value fits too.
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t acc = 0;
    bool overflow = false;
    for (char c : digits) {
        const int d = c - '0';
        if (acc < (min + d) / 10) { overflow = true; break; }
        acc = acc * 10 - d;
    }
    if (overflow) {
        return {IntParse::out_of_range, negative ? min : std::numeric_limits<std::int64_t>::max()};
    }
    if (!negative) {
        if (acc == min) return {IntParse::out_of_range, std::numeric_limits<std::int64_t>::max()};
        acc = -acc;
    }
    return {IntParse::ok, acc};
}

}  // namespace orvane::common
