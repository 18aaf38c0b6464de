#pragma once
#include <cstdint>
#include <string_view>

namespace orvane::bootstrap {

// Reads a decimal integer the way the backend's callers write it: surrounding
// blanks allowed, an optional sign, digits with single underscores between
// them. Anything else, or a value beyond 64 bits, is a ValueError naming the
// text.
std::int64_t parse_decimal(std::string_view text);

}  // namespace orvane::bootstrap
