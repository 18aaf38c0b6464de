#include "orvane/common/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

using orvane::common::app_json_text;
using orvane::common::JsonTopLevelEdit;
using orvane::common::py_json_dumps;
using orvane::common::py_json_rewrite;
using orvane::common::PyJsonOptions;
using orvane::common::PyJsonStreamWriter;
using ojson = nlohmann::ordered_json;

namespace {

struct FloatCase {
    double value;
    const char* python;  // json.dumps(value)
    const char* dart;    // JsonEncoder; nullptr where Dart refuses the value
};

const double kInf = std::numeric_limits<double>::infinity();

const FloatCase kFloats[] = {
    {1.0, "1.0", "1.0"},
    {100.0, "100.0", "100.0"},
    {0.1, "0.1", "0.1"},
    {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
    {0.0, "0.0", "0.0"},
    {-0.0, "-0.0", "-0.0"},
    {1e15, "1000000000000000.0", "1000000000000000.0"},
    {1234567890123456.7, "1234567890123456.8", "1234567890123456.8"},
    {9007199254740993.0, "9007199254740992.0", "9007199254740992.0"},
    {1e16, "1e+16", "10000000000000000.0"},
    {1e20, "1e+20", "100000000000000000000.0"},
    {1e21, "1e+21", "1e+21"},
    {1.5e22, "1.5e+22", "1.5e+22"},
    {1e100, "1e+100", "1e+100"},
    {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
    {0.0001, "0.0001", "0.0001"},
    {0.00001, "1e-05", "0.00001"},
    {1.5e-05, "1.5e-05", "0.000015"},
    {0.000001, "1e-06", "0.000001"},
    {1e-7, "1e-07", "1e-7"},
    {2.5e-7, "2.5e-07", "2.5e-7"},
    {-1.25e-10, "-1.25e-10", "-1.25e-10"},
    {5e-324, "5e-324", "5e-324"},
    {123456789.123, "123456789.123", "123456789.123"},
    {std::nan(""), "NaN", nullptr},
    {kInf, "Infinity", nullptr},
    {-kInf, "-Infinity", nullptr},
};

}  // namespace

TEST(JsonText, FloatsAsPythonReprAndDartToString) {
    for (const auto& c : kFloats) {
        SCOPED_TRACE(c.python);
        EXPECT_EQ(py_json_dumps(ojson(c.value)), c.python);
        if (c.dart) {
            EXPECT_EQ(app_json_text(ojson(c.value)), c.dart);
        } else {
            EXPECT_THROW(app_json_text(ojson(c.value)), std::invalid_argument);
        }
    }
}

TEST(JsonText, StringEscapesWithAndWithoutEnsureAscii) {
    const std::string s = std::string("a\"b\\c/d\n\r\t\b\f") + std::string(1, '\0') +
                          "\x1f\x7f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf";
    EXPECT_EQ(py_json_dumps(ojson(s)),
              R"("a\"b\\c/d\n\r\t\b\f\u0000\u001f\u007f \u00e9\u20ac\ud83d\ude00\u2028\u2029\ufeff")");
    const std::string raw = std::string(R"("a\"b\\c/d\n\r\t\b\f\u0000\u001f)") +
                            "\x7f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf\"";
    EXPECT_EQ(py_json_dumps(ojson(s), {.ensure_ascii = false}), raw);
    EXPECT_EQ(app_json_text(ojson(s)), raw);
    // DEL may stay as it is while everything outside ASCII is escaped.
    EXPECT_EQ(py_json_dumps(ojson(s), {.escape_delete = false}),
              "\"a\\\"b\\\\c/d\\n\\r\\t\\b\\f\\u0000\\u001f\x7f \\u00e9\\u20ac\\ud83d\\ude00\\u2028\\u2029\\ufeff\"");
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacters) {
    // Split as Python's decode(errors="replace"): a lone 0xFF, a truncated
    // three-byte sequence, an encoded surrogate (three parts), a truncated
    // four-byte sequence at the end.
    const std::string bad = "x\xffy\xe2\x82z\xed\xa0\x80\xf0\x9f\x98";
    EXPECT_EQ(py_json_dumps(ojson(bad)), R"("x\ufffdy\ufffdz\ufffd\ufffd\ufffd\ufffd")");
    const std::string fffd = "\xef\xbf\xbd";
    const std::string raw = "\"x" + fffd + "y" + fffd + "z" + fffd + fffd + fffd + fffd + "\"";
    EXPECT_EQ(py_json_dumps(ojson(bad), {.ensure_ascii = false}), raw);
    EXPECT_EQ(app_json_text(ojson(bad)), raw);
    // Keys go through the same path.
    EXPECT_EQ(py_json_dumps(ojson{{"\xc3", 1}}), R"({"\ufffd": 1})");
}

namespace {

ojson sample() {
    ojson d = ojson::object();
    d["b"] = ojson::array({1, 2.5, nullptr, true, false});
    d["a"] = ojson::object();
    d["c"] = ojson::array();
    d["\xc3\xa4"] = ojson{{"x", std::numeric_limits<std::int64_t>::min()},
                          {"y", std::numeric_limits<std::uint64_t>::max()}};
    return d;
}

struct LayoutCase {
    const char* name;
    PyJsonOptions options;
    const char* expected;
};

}  // namespace

TEST(JsonText, PythonLayoutOptions) {
    const LayoutCase cases[] = {
        {"defaults", {},
         R"({"b": [1, 2.5, null, true, false], "a": {}, "c": [], "\u00e4": {"x": -9223372036854775808, "y": 18446744073709551615}})"},
        {"indent 2", {.indent = 2},
         "{\n  \"b\": [\n    1,\n    2.5,\n    null,\n    true,\n    false\n  ],\n  \"a\": {},\n  \"c\": [],\n"
         "  \"\\u00e4\": {\n    \"x\": -9223372036854775808,\n    \"y\": 18446744073709551615\n  }\n}"},
        {"indent 0", {.indent = 0},
         "{\n\"b\": [\n1,\n2.5,\nnull,\ntrue,\nfalse\n],\n\"a\": {},\n\"c\": [],\n"
         "\"\\u00e4\": {\n\"x\": -9223372036854775808,\n\"y\": 18446744073709551615\n}\n}"},
        {"compact sorted", {.item_separator = ",", .key_separator = ":", .sort_keys = true},
         R"({"a":{},"b":[1,2.5,null,true,false],"c":[],"\u00e4":{"x":-9223372036854775808,"y":18446744073709551615}})"},
        {"indent 1, own separators, raw", {.indent = 1, .item_separator = ", ", .key_separator = " = ", .ensure_ascii = false},
         "{\n \"b\" = [\n  1, \n  2.5, \n  null, \n  true, \n  false\n ], \n \"a\" = {}, \n \"c\" = [], \n"
         " \"\xc3\xa4\" = {\n  \"x\" = -9223372036854775808, \n  \"y\" = 18446744073709551615\n }\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(py_json_dumps(sample(), c.options), c.expected);
    }
    EXPECT_EQ(py_json_dumps(ojson::array({ojson::array()}), {.indent = -3}), "[\n[]\n]");
}

TEST(JsonText, SortKeysUsesCodePointOrderForBothJsonKinds) {
    // U+FFFF sorts before U+1F600 by code point (not by UTF-16 unit).
    ojson o;
    for (const char* k : {"\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xe2\x82\xac", "\xc3\xa4", "a", "Z"}) o[k] = 0;
    const std::string expected = "{\"Z\": 0, \"a\": 0, \"\xc3\xa4\": 0, \"\xe2\x82\xac\": 0, \"\xef\xbf\xbf\": 0, \"\xf0\x9f\x98\x80\": 0}";
    EXPECT_EQ(py_json_dumps(o, {.ensure_ascii = false, .sort_keys = true}), expected);
    EXPECT_EQ(py_json_dumps(nlohmann::json(o), {.ensure_ascii = false}), expected);
    // Without sort_keys an ordered document keeps its order.
    EXPECT_EQ(py_json_dumps(ojson{{"z", 1}, {"a", 2}}), R"({"z": 1, "a": 2})");
}

TEST(JsonText, AppLayoutIsTwoSpaceIndentWithRawText) {
    ojson d = sample();
    d["n"] = ojson{{"k", "\xc3\xa4\n"}, {"f", 0.5}};
    EXPECT_EQ(app_json_text(d),
              "{\n  \"b\": [\n    1,\n    2.5,\n    null,\n    true,\n    false\n  ],\n  \"a\": {},\n  \"c\": [],\n"
              "  \"\xc3\xa4\": {\n    \"x\": -9223372036854775808,\n    \"y\": 18446744073709551615\n  },\n"
              "  \"n\": {\n    \"k\": \"\xc3\xa4\\n\",\n    \"f\": 0.5\n  }\n}");
    EXPECT_EQ(app_json_text(ojson::array()), "[]");
    EXPECT_EQ(app_json_text(ojson::object()), "{}");
    EXPECT_EQ(app_json_text(ojson("x")), "\"x\"");
}

TEST(JsonText, RefusesWhatJsonCannotHold) {
    const ojson bin = ojson::binary({1, 2, 3});
    EXPECT_THROW(py_json_dumps(bin), std::invalid_argument);
    EXPECT_THROW(app_json_text(ojson{{"k", bin}}), std::invalid_argument);
    ojson deep = 1;
    for (int i = 0; i < 5000; ++i) deep = ojson::array({std::move(deep)});
    EXPECT_THROW(py_json_dumps(deep), std::invalid_argument);
    EXPECT_THROW(app_json_text(deep), std::invalid_argument);
    ojson fine = 1;
    for (int i = 0; i < 900; ++i) fine = ojson::array({std::move(fine)});
    EXPECT_EQ(py_json_dumps(fine).size(), 900u * 2 + 1);
}

// Written again from its text without being built, a document comes out as
// py_json_dumps writes the document the library builds from that text.
TEST(JsonText, RewritingATextWritesWhatDumpsWritesOfItsDocument) {
    const char* texts[] = {
        R"({"b": [1, 2.5, null, true, false], "a": {}, "c": [], "\u00e4": {"x": -9223372036854775808, "y": 18446744073709551615}})",
        "  [ {\"k\":\"Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80\\n\\u0001\\\"\"} , [[[]]], -0.0, 1E-7, 12345678901234567890123 ]\n",
        R"("text")", "3", "-7", "0.1", "null", "{}", "[]", "[\"\x7f\"]",
        R"({"messages": [{"role": "user", "content": "Hallo"}], "model": "x", "temperature": 0.5})",
    };
    const PyJsonOptions option_sets[] = {
        {}, {.item_separator = ",", .key_separator = ":", .ensure_ascii = false}, {.escape_delete = false}};
    for (const char* text : texts) {
        for (const PyJsonOptions& options : option_sets) {
            SCOPED_TRACE(text);
            std::string out = ">";
            ASSERT_TRUE(py_json_rewrite(text, out, options));
            EXPECT_EQ(out, ">" + py_json_dumps(ojson::parse(text), options));
        }
    }
    for (const char* not_json : {"", "{", "[1,]", "{\"a\" 1}", "\"\xff\"", "[1] 2", "nul", "\"\\ud800\"", "[1e400]"}) {
        std::string out;
        EXPECT_FALSE(py_json_rewrite(not_json, out)) << not_json;
    }
    std::string out;
    EXPECT_THROW(PyJsonStreamWriter(out, {.indent = 2}), std::invalid_argument);
    EXPECT_THROW(PyJsonStreamWriter(out, {.sort_keys = true}), std::invalid_argument);
}

TEST(JsonText, RewritingReplacesDropsAndAddsTopLevelMembers) {
    // The first "model" takes the new value in its place, later ones go,
    // nested ones stay; without one it is added last.
    bool written = false;
    const JsonTopLevelEdit edit{
        [&written](std::string_view name, PyJsonStreamWriter& w) {
            if (name != "model") return false;
            if (!written) {
                w.key("model");
                w.string("llama3");
            }
            written = true;
            return true;
        },
        [&written](PyJsonStreamWriter& w) {
            if (written) return;
            w.key("model");
            w.string("llama3");
        }};
    struct Case {
        const char* text;
        const char* rewritten;
    };
    const Case cases[] = {
        {R"({"a": 1, "model": {"x": [1, {"model": 2}]}, "b": [2], "model": "z", "c": {"model": 3}})",
         R"({"a": 1, "model": "llama3", "b": [2], "c": {"model": 3}})"},
        {R"({"model": [[], {}], "b": 2})", R"({"model": "llama3", "b": 2})"},
        {R"({"b": 2, "model": null})", R"({"b": 2, "model": "llama3"})"},
        {R"({"b": {"model": 1}})", R"({"b": {"model": 1}, "model": "llama3"})"},
        {R"({})", R"({"model": "llama3"})"},
        {R"([{"model": 1}])", R"([{"model": 1}])"},
    };
    for (const Case& c : cases) {
        written = false;
        std::string out;
        ASSERT_TRUE(py_json_rewrite(c.text, out, {}, edit)) << c.text;
        EXPECT_EQ(out, c.rewritten) << c.text;
    }
}
