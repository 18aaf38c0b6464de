#pragma once
// Unicode text helpers whose results end up in stored files, hashes or
// length limits. Input and output are UTF-8; invalid sequences are kept
// byte for byte where possible and count as one code point (U+FFFD) each.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::common {

// Python's str.strip() with no argument: removes characters for which
// str.isspace() is true (includes U+001C..U+001F, excludes U+FEFF).
std::string py_strip(std::string_view text);

// Dart's String.trim(): removes Dart's white space (includes U+FEFF,
// excludes U+001C..U+001F).
std::string dart_trim(std::string_view text);

// Python's str.lower(): full Unicode lower-case mapping (one code point may
// become several, e.g. U+0130 becomes "i̇"), and a capital sigma becomes the
// final form ς when a cased letter precedes it and none follows (letters
// that are case-ignorable, such as "'" or combining marks, are skipped).
std::string py_lower(std::string_view text);

// Dart's String.toLowerCase() as the desktop runtime (the Dart VM) does it:
// each code point through its simple lower-case mapping, locale independent.
// Unlike py_lower, U+0130 becomes plain "i" and a capital sigma is always σ.
std::string dart_lower(std::string_view text);

// Length as Python's len(): code points.
std::size_t codepoint_length(std::string_view text);

// Length as Dart's String.length: UTF-16 code units.
std::size_t utf16_length(std::string_view text);

// Whether `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// Python's bytes.decode("utf-8", errors="replace"): every invalid sequence
// (split into maximal subparts) becomes U+FFFD, so the result is valid UTF-8.
std::string utf8_replace_invalid(std::string_view bytes);

// Python's bytes.decode("utf-8", errors="ignore"): every invalid sequence
// is dropped, so the result is valid UTF-8.
std::string utf8_drop_invalid(std::string_view bytes);

// Bytes taken by the run of Python white space (str.isspace()) that starts
// `text`; 0 when it does not start with white space.
std::size_t py_space_prefix(std::string_view text);

// Python's str.split() with no argument: the words between runs of white
// space (str.isspace()), none empty.
std::vector<std::string> py_split(std::string_view text);

// Python's text[:n]: the first n code points.
std::string codepoint_prefix(std::string_view text, std::size_t n);

}  // namespace orvane::common
