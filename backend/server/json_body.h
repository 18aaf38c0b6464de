#pragma once
// JSON values and texts of the speech server: every reply body and every
// trimmed setting goes through these few functions, so that the wire format
// and the whitespace rules live in one place.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace hubrin {

// Key order is part of every reply, so objects keep their insertion order.
using Json = nlohmann::ordered_json;

// The body of a JSON reply: compact separators "," and ":", non-ASCII text
// written as raw UTF-8, floats in their shortest round-trip form. NaN and the
// infinities are not JSON: they throw std::domain_error, which the server turns
// into a status 500 reply instead of a body other clients could not read.
std::string json_response_body(const Json& value);

// Removes the characters that count as white space for the server's text
// settings and number parsing at both ends: ASCII blanks and control
// separators (U+0009..U+000D, U+001C..U+001F, U+0020) and the Unicode spaces
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). U+FEFF is not white space.
std::string strip_blanks(std::string_view text);

}  // namespace hubrin
