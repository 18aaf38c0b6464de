#include "orvane/common/rounding.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvane::common {
namespace {

// Rounds the decimal digit string `digits` (no sign, no point) to its first
// `keep` digits, ties to even; `sticky` tells whether anything non-zero
// follows the string. Returns the kept digits ("0" when nothing is kept),
// possibly one digit longer after a carry.
std::string round_digits(const std::string& digits, int keep, bool sticky) {
    if (keep < 0) return "0";  // below half a unit of the last kept place
    const std::size_t k = static_cast<std::size_t>(keep);
    if (k >= digits.size()) return digits;
    std::string kept = digits.substr(0, k);
    const char first_dropped = digits[k];
    bool rest_nonzero = sticky;
    for (std::size_t i = k + 1; i < digits.size() && !rest_nonzero; ++i) rest_nonzero = digits[i] != '0';
    bool up = false;
    if (first_dropped > '5') {
        up = true;
    } else if (first_dropped == '5') {
        const bool last_odd = !kept.empty() && (kept.back() - '0') % 2 == 1;
        up = rest_nonzero || last_odd;
    }
    if (kept.empty()) kept = "0";
    if (up) {
        std::size_t i = kept.size();
        while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
        if (i == 0) {
            kept.insert(kept.begin(), '1');
        } else {
            ++kept[i - 1];
        }
    }
    return kept;
}

double parse_rounded(const std::string& text) {
    double out = 0.0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    if (res.ec == std::errc::result_out_of_range) {
        throw std::overflow_error("rounded value too large to represent");
    }
    return out;
}

}  // namespace

std::int64_t round_half_even(double x) {
    if (std::isnan(x)) throw std::domain_error("cannot convert float NaN to integer");
    if (std::isinf(x)) throw std::overflow_error("cannot convert float infinity to integer");
    // Both operations are exact: floor of a double, and the difference of a
    // double and its floor (the fraction has fewer bits than x).
    const double f = std::floor(x);
    const double diff = x - f;
    double r = f;
    if (diff > 0.5 || (diff == 0.5 && std::fmod(f, 2.0) != 0.0)) r = f + 1.0;
    // [-2^63, 2^63) is exactly the int64 range; both bounds are doubles.
    if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) {
        throw std::overflow_error("rounded value out of the 64-bit integer range");
    }
    return static_cast<std::int64_t>(r);
}

double round_half_even(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    // Past these limits every double rounds to itself or to a signed zero
    // (0.30103 bounds log10(2)), as CPython decides it.
    constexpr int kMaxDigits = static_cast<int>((53 - (-1021)) * 0.30103);  // 323
    constexpr int kMinDigits = -static_cast<int>((1024 + 1) * 0.30103);     // -308
    if (ndigits > kMaxDigits) return x;
    if (ndigits < kMinDigits) return 0.0 * x;
    if (ndigits >= 0) {
        // Fixed notation with a precision is correctly rounded from the exact
        // binary value, ties to even, independent of the FPU rounding mode.
        char buf[400 + kMaxDigits];
        const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
        return parse_rounded(std::string(buf, res.ptr));
    }
    // Whole tens, hundreds, ...: round the exact integer digits, with the
    // fraction as a sticky bit so that nothing is rounded twice.
    const double whole = std::trunc(x);
    const bool has_fraction = whole != x;
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(whole), std::chars_format::fixed, 0);
    std::string digits(buf, res.ptr);
    if (digits == "0") digits.clear();
    const std::string kept = round_digits(digits, static_cast<int>(digits.size()) + ndigits, has_fraction);
    return parse_rounded((std::signbit(x) ? "-" : "") + kept + "e" + std::to_string(-ndigits));
}

}  // namespace orvane::common
