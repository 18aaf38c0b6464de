#pragma once
// Reading client-supplied numbers into fixed ranges. Values come from decoded
// JSON (or settings read like it); whatever cannot be read as a number falls
// back to the caller's default, and the result always lies within the bounds.
#include "speech_server/json_body.h"

#include "orvane/common/python_int.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::speech_server {

// A decimal floating-point number written as text: optional sign, digits with
// an optional fraction (or a fraction alone), optional exponent; single "_"
// between digits allowed; "nan", "inf" and "infinity" in any letter case with
// an optional sign. White space around it (as Python's str.strip() sees it)
// is allowed. Numbers too
// large for a double read as an infinity, too small ones as zero.
std::optional<double> parse_float_text(std::string_view text);

// Whole numbers written as text are read as Python's int() reads them.
using orvane::common::IntParse;
using orvane::common::parse_int_text;
using orvane::common::ParsedInt;

// `value` read as a floating-point number (numbers, true/false as 1.0/0.0,
// texts as parse_float_text reads them); when that fails (null, a list, an
// object, a text that is no number) `default_value` read the same way. The
// number x is limited: the upper bound is applied first (x < max_value keeps
// x, otherwise max_value, so NaN gives max_value), then the lower one (kept
// only when greater than min_value). A bound comes back as the very JSON value
// that was passed for it; a value inside comes back as a float.
// Throws std::invalid_argument when `default_value` cannot be read or a bound
// is no number.
Json clamp_float(const Json& value, const Json& default_value, const Json& min_value, const Json& max_value);

// `value` read as an integer (integers as they are, true/false as 1/0, finite
// floats cut toward zero, texts as parse_int_text reads them); NaN, the
// infinities, texts such as "120.5", null, lists and objects fall back to
// `default_value` read the same way. Numbers beyond the 64-bit range saturate
// and so still end at the nearer bound. Limits exactly as clamp_float; a bound
// comes back as given, a value inside as an integer.
// Throws std::invalid_argument when `default_value` cannot be read or a bound
// is no number.
Json clamp_int(const Json& value, const Json& default_value, const Json& min_value, const Json& max_value);

// Truth of a decoded JSON value: false, 0, 0.0, "", [], {} and null are false,
// everything else (the text "false" too) is true.
bool json_truthy(const Json& value);

}  // namespace orvane::speech_server
