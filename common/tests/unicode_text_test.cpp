#include "orvane/common/unicode_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvane::common;

namespace {

struct PairCase {
    std::string input;
    std::string python;
    std::string dart;
};

template <std::size_t N>
void expect_both(const PairCase (&cases)[N], std::string (*python)(std::string_view),
                 std::string (*dart)(std::string_view)) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(python(c.input), c.python);
        EXPECT_EQ(dart(c.input), c.dart);
    }
}

}  // namespace

TEST(UnicodeText, StripAndTrimUseTheirOwnWhiteSpaceSets) {
    const PairCase cases[] = {
        {" \t\nabc \r\x0b\x0c", "abc", "abc"},
        // Information separators: white space to Python only.
        {"\x1c\x1d" "abc\x1e\x1f", "abc", "\x1c\x1d" "abc\x1e\x1f"},
        // Byte-order mark: white space to Dart only.
        {"\xef\xbb\xbf" "abc\xef\xbb\xbf", "\xef\xbb\xbf" "abc\xef\xbb\xbf", "abc"},
        // NBSP, figure space, ideographic space / LS, PS, NNBSP, MMSP, ogham, NEL.
        {"\xc2\xa0\xe2\x80\x87\xe3\x80\x80" "a b\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80\xc2\x85", "a b",
         "a b"},
        // Zero-width space and the Mongolian vowel separator are not white space.
        {"\xe2\x80\x8b" "abc\xe1\xa0\x8e", "\xe2\x80\x8b" "abc\xe1\xa0\x8e", "\xe2\x80\x8b" "abc\xe1\xa0\x8e"},
        {" \t ", "", ""},
        {"", "", ""},
        // Invalid bytes are not white space and survive byte for byte.
        {" \xff x \xe2\x82 ", "\xff x \xe2\x82", "\xff x \xe2\x82"},
    };
    expect_both(cases, py_strip, dart_trim);
}

TEST(UnicodeText, LowerCaseAsPythonAndAsTheDartVm) {
    const PairCase cases[] = {
        {"\xc3\x84\xc3\x96\xc3\x9c \xe1\xba\x9e STRASSE", "\xc3\xa4\xc3\xb6\xc3\xbc \xc3\x9f strasse",
         "\xc3\xa4\xc3\xb6\xc3\xbc \xc3\x9f strasse"},
        // U+0130: full mapping "i" + combining dot for Python, simple "i" for Dart.
        {"\xc4\xb0stanbul", "i\xcc\x87stanbul", "istanbul"},
        // ΟΔΥΣΣΕΥΣ: only the last sigma is final.
        {"\xce\x9f\xce\x94\xce\xa5\xce\xa3\xce\xa3\xce\x95\xce\xa5\xce\xa3",
         "\xce\xbf\xce\xb4\xcf\x85\xcf\x83\xcf\x83\xce\xb5\xcf\x85\xcf\x82",
         "\xce\xbf\xce\xb4\xcf\x85\xcf\x83\xcf\x83\xce\xb5\xcf\x85\xcf\x83"},
        // "ΑΣ Σ": a space ends the word; a lone sigma has no cased letter before it.
        {"\xce\x91\xce\xa3 \xce\xa3", "\xce\xb1\xcf\x82 \xcf\x83", "\xce\xb1\xcf\x83 \xcf\x83"},
        // "Α.Σ": the full stop is case-ignorable, so the sigma is still final.
        {"\xce\x91.\xce\xa3", "\xce\xb1.\xcf\x82", "\xce\xb1.\xcf\x83"},
        // "ΑΣ" + combining acute + "Β": the ignorable mark is skipped, Β follows.
        {"\xce\x91\xce\xa3\xcc\x81\xce\x92", "\xce\xb1\xcf\x83\xcc\x81\xce\xb2", "\xce\xb1\xcf\x83\xcc\x81\xce\xb2"},
        // U+0345 is cased and case-ignorable; Python skips it as ignorable.
        {"\xcd\x85\xce\xa3", "\xcd\x85\xcf\x83", "\xcd\x85\xcf\x83"},
        // Title-case digraph, Deseret (outside the BMP).
        {"\xc7\x85 \xf0\x90\x90\x80", "\xc7\x86 \xf0\x90\x90\xa8", "\xc7\x86 \xf0\x90\x90\xa8"},
        // Invalid bytes are kept; as U+FFFD they end a word.
        {"A\xff" "B", "a\xff" "b", "a\xff" "b"},
        {"\xce\x91\xce\xa3\xff", "\xce\xb1\xcf\x82\xff", "\xce\xb1\xcf\x83\xff"},
    };
    expect_both(cases, py_lower, dart_lower);
}

TEST(UnicodeText, LengthsAndValidity) {
    struct Case {
        std::string text;
        std::size_t code_points;
        std::size_t utf16_units;
        bool valid;
    };
    const Case cases[] = {
        {"", 0, 0, true},
        {"abc", 3, 3, true},
        {"\xc3\xa4\xe2\x82\xac", 2, 2, true},
        {"a\xf0\x9f\x98\x80" "b", 3, 4, true},
        {"e\xcc\x81", 2, 2, true},
        {std::string("a\0b", 3), 3, 3, true},
        {"\xf4\x8f\xbf\xbf", 1, 2, true},  // U+10FFFF
        // Invalid: counted as Python's errors="replace" splits them.
        {"\xff\xe2\x82", 2, 2, false},
        {"\xed\xa0\x80", 3, 3, false},       // encoded surrogate
        {"\xc0\xaf", 2, 2, false},           // overlong
        {"\xe0\x80\xaf", 3, 3, false},       // overlong
        {"\xf4\x90\x80\x80", 4, 4, false},   // above U+10FFFF
        {"ab\xf0\x9f\x98", 3, 3, false},     // truncated at the end
        {"\x80", 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(codepoint_length(c.text), c.code_points);
        EXPECT_EQ(utf16_length(c.text), c.utf16_units);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    }
}

TEST(UnicodeText, ReplaceInvalidAsPythonDecodeReplace) {
    const std::string fffd = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> cases[] = {
        {"Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e"},
        {"a\xff" "b", "a" + fffd + "b"},
        {"\xe2\x82", fffd},                       // truncated: one maximal subpart
        {"\xed\xa0\x80", fffd + fffd + fffd},     // encoded surrogate: three
        {"ab\xf0\x9f\x98", "ab" + fffd},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(utf8_replace_invalid(in), out) << in;
        EXPECT_TRUE(is_valid_utf8(utf8_replace_invalid(in)));
    }
}

TEST(UnicodeText, DropInvalidAsPythonDecodeIgnore) {
    const std::pair<std::string, std::string> cases[] = {
        {"Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e"},
        {"a\xff" "b", "ab"},
        {"\xe2\x82", ""},
        {"x\xed\xa0\x80y", "xy"},
        {"ab\xf0\x9f\x98", "ab"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8_drop_invalid(in), out) << in;
}

TEST(UnicodeText, PythonSpacePrefix) {
    EXPECT_EQ(py_space_prefix(""), 0u);
    EXPECT_EQ(py_space_prefix("x "), 0u);
    EXPECT_EQ(py_space_prefix(" \n\tx"), 3u);
    EXPECT_EQ(py_space_prefix("\xc2\xa0" "x"), 2u);    // U+00A0
    EXPECT_EQ(py_space_prefix("\xe2\x80\xaf"), 3u);    // U+202F
    EXPECT_EQ(py_space_prefix("\xef\xbb\xbf"), 0u);    // U+FEFF is no space for Python
    EXPECT_EQ(py_space_prefix("\x1f" "a"), 1u);
}

TEST(UnicodeText, SplitAndPrefixAsPython) {
    // str.split(): runs of white space, Unicode spaces included, no empty words.
    EXPECT_EQ(py_split("  a \t\r\n b\xe3\x80\x80" "c\x1f" "d  "), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(py_split(" \t "), std::vector<std::string>{});
    EXPECT_EQ(py_split("x\xc2\xa0y\xef\xbb\xbfz"), (std::vector<std::string>{"x", "y\xef\xbb\xbfz"}));

    // text[:n] counts code points.
    EXPECT_EQ(codepoint_prefix("\xc3\xa4\xc3\xb6\xc3\xbc", 2), "\xc3\xa4\xc3\xb6");
    EXPECT_EQ(codepoint_prefix("ab", 5), "ab");
    EXPECT_EQ(codepoint_prefix("ab", 0), "");
}
