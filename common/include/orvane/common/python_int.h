#pragma once
// Whole numbers written as text, read as Python's int(text) reads them.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::common {

enum class IntParse { ok, invalid, out_of_range };
struct ParsedInt {
    IntParse status = IntParse::invalid;
    // The value; on out_of_range the nearest representable one (saturated).
    std::int64_t value = 0;
};

// A whole decimal number written as text: optional sign and digits (single "_"
// between digits allowed), white space around it as Python's str.strip()
// sees it; no decimal point, no exponent.
ParsedInt parse_int_text(std::string_view text);

// Digits with single underscores between them, from `pos` on; returns the
// position after the run, or npos when the run is empty or malformed.
// Appends the digits to `out`.
std::size_t scan_digits(std::string_view s, std::size_t pos, std::string& out);

}  // namespace orvane::common
