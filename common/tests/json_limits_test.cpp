#include "orvane/common/json_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using orvane::common::JsonBounds;
using orvane::common::JsonTooDeep;
using orvane::common::JsonTooLarge;
using orvane::common::parse_json;
using orvane::common::parse_json_or_discarded;

namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

enum class Outcome { parsed, too_deep, too_large, not_json };

template <class JsonT>
Outcome outcome_of(const std::string& text, JsonBounds bounds) {
    const bool discarded = parse_json_or_discarded<JsonT>(text, bounds).is_discarded();
    try {
        (void)parse_json<JsonT>(text, bounds);
        EXPECT_FALSE(discarded) << text.substr(0, 80);
        return Outcome::parsed;
    } catch (const JsonTooDeep&) {
        EXPECT_TRUE(discarded);
        return Outcome::too_deep;
    } catch (const JsonTooLarge&) {
        EXPECT_TRUE(discarded);
        return Outcome::too_large;
    } catch (const nlohmann::json::exception&) {
        EXPECT_TRUE(discarded);
        return Outcome::not_json;
    }
}

TEST(ParseJson, RefusesTextBeyondItsBounds) {
    struct Case {
        std::string text;
        JsonBounds bounds;
        Outcome outcome;
    };
    const Case cases[] = {
        {nested_arrays(64), {}, Outcome::parsed},
        {nested_arrays(65), {}, Outcome::too_deep},
        {R"({"a": {"b": [1, {"c": 2}]}})", {.max_depth = 4}, Outcome::parsed},
        {R"({"a": {"b": [1, {"c": 2}]}})", {.max_depth = 3}, Outcome::too_deep},
        // Brackets inside strings, also after escaped quotes and backslashes, do not count.
        {R"({"a": "[[[[[[[[", "b": "\"[[[[[[", "c": "\\"})", {.max_depth = 1}, Outcome::parsed},
        {R"(["\\", [[]]])", {.max_depth = 2}, Outcome::too_deep},
        // A member nested far too deep, then one more member: the value that
        // used to be copied, recursively, when the object grew.
        {R"({"a": )" + nested_arrays(200000) + R"(, "b": 1})", {}, Outcome::too_deep},
        {[] {
             std::string text = "[";
             for (int i = 0; i < 200000; ++i) text += R"({"a": )";
             return text;
         }(),
         {}, Outcome::too_deep},
        {R"({"k": "0123456789"})", {.max_bytes = 19}, Outcome::parsed},
        {R"({"k": "0123456789"})", {.max_bytes = 18}, Outcome::too_large},
        {"]]]]" + nested_arrays(3), {}, Outcome::not_json},
        {"{not json", {}, Outcome::not_json},
        {R"({"a": 1,})", {}, Outcome::not_json},
        {"[1] [2]", {}, Outcome::not_json},
        {"1e999", {}, Outcome::not_json},
        {"", {}, Outcome::not_json},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(outcome_of<nlohmann::json>(c.text, c.bounds), c.outcome);
        EXPECT_EQ(outcome_of<nlohmann::ordered_json>(c.text, c.bounds), c.outcome);
    }
}

TEST(ParseJson, RefusalsAreParseErrorsThatSayWhy) {
    try {
        (void)parse_json<nlohmann::ordered_json>(nested_arrays(70));
        ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_NE(std::string(e.what()).find("nested deeper than 64 levels"), std::string::npos) << e.what();
    }
    try {
        (void)parse_json("[1, 2]", {.max_bytes = 4});
        ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_NE(std::string(e.what()).find("6 bytes is longer than the limit of 4"), std::string::npos) << e.what();
    }
    // Text that is not JSON keeps the library's own message.
    try {
        (void)parse_json("{not json");
        ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::parse_error& e) {
        EXPECT_NE(std::string(e.what()).find("syntax error while parsing object key"), std::string::npos) << e.what();
    }
}

// The same tree as the library's parser builds, for both object kinds.
TEST(ParseJson, BuildsWhatTheLibraryBuilds) {
    std::string many_keys = "{";
    for (int i = 0; i < 40; ++i) many_keys += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ",";
    many_keys += R"("last": [true, false, null]})";
    const std::string documents[] = {
        R"({"b": 1, "a": 2, "b": 3})",
        R"({"z": {"y": 1, "x": [1, 2, {"w": null}]}, "a": "text", "z": {"v": 2}})",
        many_keys,
        R"([1, -2, 18446744073709551615, -9223372036854775808, 2.5, -0.0, 1e300, "\u00e4\ud83d\ude00\n", "", [], {}])",
        R"("only a text")",
        "  42  ",
        R"({"": {"": [[]]}, "nested": [[[[{"k": [1]}]]]]})",
    };
    for (const std::string& text : documents) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_json<nlohmann::json>(text).dump(), nlohmann::json::parse(text).dump());
        EXPECT_EQ(parse_json<nlohmann::ordered_json>(text).dump(), nlohmann::ordered_json::parse(text).dump());
        EXPECT_EQ(parse_json_or_discarded<nlohmann::ordered_json>(text), nlohmann::ordered_json::parse(text));
    }
}

}  // namespace
