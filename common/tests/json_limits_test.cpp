#include "orvane/common/json_limits.h"

#include <gtest/gtest.h>

#include <string>

using orvane::common::json_nested_deeper_than;
using orvane::common::JsonTooDeep;
using orvane::common::parse_json_bounded;

namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonLimits, CountsOnlyBracketsOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool deeper;
    };
    const Case cases[] = {
        {nested_arrays(64), 64, false},
        {nested_arrays(65), 64, true},
        {R"({"a": {"b": [1, {"c": 2}]}})", 4, false},
        {R"({"a": {"b": [1, {"c": 2}]}})", 3, true},
        // Brackets inside strings, also after escaped quotes and backslashes, do not count.
        {R"({"a": "[[[[[[[[", "b": "\"[[[[[[", "c": "\\"})", 1, false},
        {R"(["\\", [[]]])", 2, true},
        // Closers without openers never make the count wrap around.
        {"]]]]" + nested_arrays(3), 3, false},
        {"", 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(json_nested_deeper_than(c.text, c.limit), c.deeper) << c.text;
}

TEST(JsonLimits, RefusesDeepDocumentsBeforeBuildingThem) {
    // Deep enough that copying the parsed tree would exhaust the stack.
    const std::string deep = R"({"x": )" + nested_arrays(300000) + "}";
    EXPECT_THROW(parse_json_bounded(deep), JsonTooDeep);
    EXPECT_THROW(parse_json_bounded<nlohmann::ordered_json>(deep), JsonTooDeep);

    const auto ok = parse_json_bounded<nlohmann::ordered_json>(R"({"b": 1, "a": [2]})");
    EXPECT_EQ(ok.dump(), R"({"b":1,"a":[2]})");
    EXPECT_TRUE(parse_json_bounded("{not json").is_discarded());
}

}  // namespace
