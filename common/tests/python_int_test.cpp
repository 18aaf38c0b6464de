#include <gtest/gtest.h>

#include <limits>

#include "orvane/common/python_int.h"

namespace orvane::common {
namespace {

TEST(PythonInt, ReadsTextsAsPythonsIntDoes) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* text;
        IntParse status;
        std::int64_t value;
    };
    const Case cases[] = {
        {"42", IntParse::ok, 42},
        {"  -7\t\n", IntParse::ok, -7},
        {"+1_000", IntParse::ok, 1000},
        {"007", IntParse::ok, 7},
        {"9223372036854775807", IntParse::ok, max},
        {"-9223372036854775808", IntParse::ok, min},
        {"9223372036854775808", IntParse::out_of_range, max},
        {"-99999999999999999999", IntParse::out_of_range, min},
        {"1__0", IntParse::invalid, 0},
        {"_1", IntParse::invalid, 0},
        {"1_", IntParse::invalid, 0},
        {"2.0", IntParse::invalid, 0},
        {"1e3", IntParse::invalid, 0},
        {"", IntParse::invalid, 0},
        {"-", IntParse::invalid, 0},
        {"0x10", IntParse::invalid, 0},
    };
    for (const Case& c : cases) {
        const ParsedInt p = parse_int_text(c.text);
        EXPECT_EQ(p.status, c.status) << c.text;
        if (c.status != IntParse::invalid) {
            EXPECT_EQ(p.value, c.value) << c.text;
        }
    }
}

}  // namespace
}  // namespace orvane::common
