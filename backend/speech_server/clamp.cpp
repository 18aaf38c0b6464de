/*
 * Turns loosely typed JSON values into numbers held within bounds, and judges the truth of JSON
 * values. Both clamps work in the same steps: read the value, fall back to the default if it
 * cannot be read, then hand the number to limit(), which picks the number or one of the bounds.
 * Text goes through a hand-written grammar check before strtod sees it, so strtod's own leniency
 * never decides what is accepted. The functions keep no state between calls apart from one C
 * locale, created on first use.
 */
#include "speech_server/clamp.h"

#include "orvane/common/python_int.h"
#include "orvane/common/unicode_text.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>

namespace orvane::speech_server {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using orvane::common::scan_digits;

// Only `a` is folded, and only its ASCII letters, so `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

double c_locale_strtod(const std::string& text) {
    // The decimal point must not depend on the process locale.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return ::strtod_l(text.c_str(), nullptr, c_locale);
}

using Number = std::variant<std::int64_t, double>;

// Comparing an int64 with a double directly would round the integer above 2^53. Where long double
// has a 64-bit mantissa, as on x86-64 Linux, both kinds convert exactly.
long double as_long_double(const Number& n) {
    return std::visit([](auto v) { return static_cast<long double>(v); }, n);
}

bool less(const Number& a, const Number& b) { return as_long_double(a) < as_long_double(b); }

std::optional<Number> bound_number(const Json& j) {
    if (j.is_boolean()) return Number{std::int64_t{j.get<bool>() ? 1 : 0}};
    // Has to come before the integer test, because is_number_integer() is also true for unsigned
    // values. One beyond the int64 range is kept as a double, rounded but still large, instead of
    // wrapping negative.
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Number{static_cast<double>(u)};
        return Number{static_cast<std::int64_t>(u)};
    }
    if (j.is_number_integer()) return Number{j.get<std::int64_t>()};
    if (j.is_number_float()) return Number{j.get<double>()};
    return std::nullopt;
}

std::optional<double> read_float(const Json& j) {
    if (j.is_boolean()) return j.get<bool>() ? 1.0 : 0.0;
    if (j.is_number()) return j.get<double>();
    if (j.is_string()) return parse_float_text(j.get_ref<const std::string&>());
    return std::nullopt;
}

// Drops the fraction towards zero (-2.7 gives -2) and pins large values, so 1e30 gives the int64
// maximum. The argument must not be NaN: it would pass both comparisons and reach a cast with no
// defined result.
std::int64_t saturate(double d) {
    // Both limits as long double are exact; beyond them the bound decides anyway.
    const long double t = std::trunc(static_cast<long double>(d));
    if (t >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
    if (t <= static_cast<long double>(std::numeric_limits<std::int64_t>::min())) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

std::optional<std::int64_t> read_int(const Json& j) {
    if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (j.is_number_float()) {
        const double d = j.get<double>();
        // Infinity and NaN count as unreadable here, so clamp_int takes its default, whereas
        // clamp_float passes them on to the bounds.
        if (!std::isfinite(d)) return std::nullopt;
        return saturate(d);
    }
    if (j.is_string()) {
        const ParsedInt p = parse_int_text(j.get_ref<const std::string&>());
        if (p.status == IntParse::invalid) return std::nullopt;
        return p.value;
    }
    return std::nullopt;
}

Json limit(const Number& x, Json inside, const Json& min_value, const Json& max_value) {
    const auto lo = bound_number(min_value);
    const auto hi = bound_number(max_value);
    if (!lo || !hi) throw std::invalid_argument("clamp bounds must be numbers");
    // Upper bound first: anything not below it (NaN included) becomes the bound.
    const bool below_max = less(x, *hi);
    const Number r = below_max ? x : *hi;
    if (!less(*lo, r)) return min_value;
    return below_max ? std::move(inside) : max_value;
}

}  // namespace

std::optional<double> parse_float_text(std::string_view raw) {
    const std::string stripped = orvane::common::py_strip(raw);
    std::string_view s = stripped;
    std::string text;
    std::size_t pos = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        if (s[pos] == '-') text.push_back('-');
        ++pos;
    }
    const std::string_view word = s.substr(pos);
    if (iequals(word, "inf") || iequals(word, "infinity")) {
        // At this point `text` holds at most the minus sign, so empty means positive.
        return text.empty() ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    }
    if (iequals(word, "nan")) return std::numeric_limits<double>::quiet_NaN();

    bool has_digits = false;
    if (pos < s.size() && is_digit(s[pos])) {
        pos = scan_digits(s, pos, text);
        if (pos == std::string_view::npos) return std::nullopt;
        has_digits = true;
    }
    if (pos < s.size() && s[pos] == '.') {
        text.push_back('.');
        ++pos;
        if (pos < s.size() && is_digit(s[pos])) {
            pos = scan_digits(s, pos, text);
            if (pos == std::string_view::npos) return std::nullopt;
            has_digits = true;
        }
    }
    if (!has_digits) return std::nullopt;
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        text.push_back('e');
        ++pos;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) text.push_back(s[pos++]);
        // No digit is checked for first, unlike in the two scans above, so refusing an exponent
        // without digits rests on scan_digits.
        pos = scan_digits(s, pos, text);
        if (pos == std::string_view::npos) return std::nullopt;
    }
    // Without this test "1.5x" would be read as 1.5, since `text` holds only what was scanned.
    if (pos != s.size()) return std::nullopt;
    return c_locale_strtod(text);
}

// The default replaces only a value that cannot be read, not one out of range, and is itself
// clamped: with default 0.5 and bounds 0 and 1, "abc" gives 0.5 but "7" gives 1.
Json clamp_float(const Json& value, const Json& default_value, const Json& min_value, const Json& max_value) {
    std::optional<double> parsed = read_float(value);
    if (!parsed) parsed = read_float(default_value);
    if (!parsed) throw std::invalid_argument("clamp_float: the default is not a number");
    return limit(Number{*parsed}, Json(*parsed), min_value, max_value);
}

Json clamp_int(const Json& value, const Json& default_value, const Json& min_value, const Json& max_value) {
    std::optional<std::int64_t> parsed = read_int(value);
    if (!parsed) parsed = read_int(default_value);
    if (!parsed) throw std::invalid_argument("clamp_int: the default is not an integer");
    return limit(Number{*parsed}, Json(*parsed), min_value, max_value);
}

// Strings are judged by length alone, so "false" and "0" are true; a chat body with "stream":
// "false" therefore counts as streaming. NaN is true as well, since it differs from 0.0.
bool json_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

}  // namespace orvane::speech_server
