/*
 * Turns text into a signed 64-bit integer by trimming blanks, taking one optional sign and then
 * folding the digits from left to right. Each refusal quotes the untrimmed input.
 */
#include "decimal.h"

#include <limits>
#include <string>

#include "errors.h"

namespace orvane::bootstrap {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void reject(std::string_view text) {
    throw ValueError("invalid decimal integer: '" + std::string(text) + "'");
}

}  // namespace

std::int64_t parse_decimal(std::string_view text) {
    std::string_view s = text;
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // With a digit at both ends, the loop need only look for doubled underscores. This also
    // refuses "", "+", "- 5" and "1_".
    if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) reject(text);

    // Accumulate as a negative number so that the most negative value fits.
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    char previous = '0';
    for (char c : s) {
        if (c == '_') {
            if (previous == '_') reject(text);
        } else if (is_digit(c)) {
            const int digit = c - '0';
            // Tests before multiplying, since signed overflow is undefined. At value
            // -922337203685477580, digit 8 gives exactly min, while digit 9 moves the bound to
            // -922337203685477579 and is refused.
            if (value < (min + digit) / 10) reject(text);
            value = value * 10 - digit;
        } else {
            reject(text);
        }
        previous = c;
    }
    if (negative) return value;
    // Without a minus sign this would be 9223372036854775808, one above the largest value.
    if (value == min) reject(text);
    return -value;
}

}  // namespace orvane::bootstrap
