/*
 * Runs JSON values of mixed types through clamp_float and clamp_int, which take a default and two
 * bounds, and compares the results as JSON text so that the number type counts too. Rows of values
 * cover the reading rules, and single calls cover the type of a returned bound, unreadable
 * defaults and the exceptions. The last two tests check the text parsers and json_truthy without
 * any limits.
 */
#include "speech_server/clamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::speech_server {
namespace {

// NaN is unequal even to itself, so it stands among the inputs and never in an expected column.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct Case {
    const char* label;
    Json value;
    Json expected;  // compared by its JSON text, so 1 and 1.0 differ
};

// The default is 0.5 and the bounds are 0.01 and 0.99. What reads as a number is limited, so true
// counts as 1 and gives 0.99; what does not, such as null or "0x1p-2", gives 0.5. NaN counts as
// read and ends at the upper bound.
TEST(ClampFloat, ReadsNumbersTextsAndTruthValuesThenLimits) {
    const Case cases[] = {
        {"float inside", 0.3, 0.3},
        {"integer inside is a float", 0, 0.01},
        {"text with blanks", "  0.8 ", 0.8},
        {"exponent text", "8e-1", 0.8},
        {"exponent above range", "1e3", 0.99},
        {"fraction alone", ".5", 0.5},
        {"digits with a point", "0.", 0.01},
        {"underscore between digits", "0_0.4_0", 0.4},
        {"Unicode blanks", "\u00a00.4\u3000", 0.4},
        {"nan text", "nan", 0.99},
        {"NaN text any case", " NaN ", 0.99},
        {"inf text", "inf", 0.99},
        {"negative infinity text", "-Infinity", 0.01},
        {"NaN number", kNaN, 0.99},
        {"infinite number", -kInf, 0.01},
        {"overflowing text", "1e400", 0.99},
        {"true", true, 0.99},
        {"false", false, 0.01},
        {"integer above", 2, 0.99},
        {"null", nullptr, 0.5},
        {"list", Json::array({0.3}), 0.5},
        {"object", Json::object(), 0.5},
        {"no number", "abc", 0.5},
        {"empty text", "", 0.5},
        {"double underscore", "0__4", 0.5},
        {"hexadecimal", "0x1p-2", 0.5},
        {"sign alone", "-", 0.5},
        {"exponent without digits", "1e", 0.5},
    };
    for (const Case& c : cases) {
        // EXPECT lets the loop go on, so one run reports all failing rows by label.
        EXPECT_EQ(clamp_float(c.value, 0.5, 0.01, 0.99).dump(), c.expected.dump()) << c.label;
    }
}

TEST(ClampFloat, BoundsComeBackAsGivenAndDefaultsAreReadToo) {
    // The bound was passed as an integer, so the result is 1 and not 1.0.
    EXPECT_EQ(clamp_float(5, 0.5, 0, 1).dump(), "1");
    EXPECT_EQ(clamp_float(-5, 0.5, 0, 1).dump(), "0");
    EXPECT_EQ(clamp_float(1, 0.5, 0, 1).dump(), "1");        // equal to the bound: the bound
    EXPECT_EQ(clamp_float(0.25, 0.5, 0, 1).dump(), "0.25");
    EXPECT_EQ(clamp_float(nullptr, "0.7", 0.01, 0.99).dump(), "0.7");
    // The default true is read as 1, lies inside the bounds and so comes back as a float.
    EXPECT_EQ(clamp_float(nullptr, true, 0.0, 5.0).dump(), "1.0");
    // With neither value nor default readable there is nothing to fall back on.
    EXPECT_THROW(clamp_float(nullptr, nullptr, 0, 1), std::invalid_argument);
    EXPECT_THROW(clamp_float("x", "y", 0, 1), std::invalid_argument);
    // Bounds get no text reading: "0" throws here, although the value 0.5 needs no default.
    EXPECT_THROW(clamp_float(0.5, 0.5, "0", 1), std::invalid_argument);
}

// The default is 200 and the bounds are 50 and 5000. Text must be a whole number, so "700.0" gives
// 200 while the float 2999.9 is cut to 2999. Too large a size is no error: 1e30 gives 5000. NaN
// and infinity give the default here, unlike in clamp_float.
TEST(ClampInt, ReadsWholeNumbersThenLimits) {
    const Case cases[] = {
        {"below", 20, 50},
        {"float cut toward zero", 2999.9, 2999},
        {"text", "700", 700},
        {"text with blanks and sign", " +700\t", 700},
        {"underscores", "1_000", 1000},
        {"leading zeros", "0700", 700},
        {"decimal text", "700.0", 200},
        {"fraction text", "120.5", 200},
        {"exponent text", "7e2", 200},
        {"NaN", kNaN, 200},
        {"infinity", kInf, 200},
        {"huge float", 1e30, 5000},
        {"huge negative float", -1e30, 50},
        {"huge text", "99999999999999999999999999", 5000},
        {"huge negative text", "-99999999999999999999999999", 50},
        {"largest unsigned", std::numeric_limits<std::uint64_t>::max(), 5000},
        {"negative", -5, 50},
        {"true", true, 50},
        {"inside", 1234, 1234},
        {"null", nullptr, 200},
        {"list", Json::array({700}), 200},
        {"empty text", "", 200},
        {"no number", "abc", 200},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clamp_int(c.value, 200, 50, 5000).dump(), c.expected.dump()) << c.label;
    }
    // Cutting toward zero gives 0, where rounding down would give -1.
    EXPECT_EQ(clamp_int(-0.7, 3, -10, 10).dump(), "0");
}

TEST(ClampInt, BoundsComeBackAsGivenAndDefaultsAreCut) {
    EXPECT_EQ(clamp_int(10000, 200, 50, 5000.0).dump(), "5000.0");
    EXPECT_EQ(clamp_int(7, 5, 0.5, 10.5).dump(), "7");
    // A fractional bound is returned uncut, even from the integer function.
    EXPECT_EQ(clamp_int(0, 5, 0.5, 10.5).dump(), "0.5");
    EXPECT_EQ(clamp_int(nullptr, 250.9, 50, 5000).dump(), "250");
    EXPECT_EQ(clamp_int("x", "250", 50, 5000).dump(), "250");
    EXPECT_THROW(clamp_int(nullptr, nullptr, 50, 5000), std::invalid_argument);
    // NaN has no whole part to cut to, so it cannot serve as a default.
    EXPECT_THROW(clamp_int(nullptr, kNaN, 50, 5000), std::invalid_argument);
}

TEST(NumberText, IntegerParseReportsRangeAndFloatParseIgnoresLocaleWords) {
    EXPECT_EQ(parse_int_text("9223372036854775807").value, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parse_int_text("-9223372036854775808").value, std::numeric_limits<std::int64_t>::min());
    // One above the largest 64-bit value is told apart from malformed text, just as clamp_int
    // sends huge text to a bound and "abc" to the default.
    EXPECT_EQ(parse_int_text("9223372036854775808").status, IntParse::out_of_range);
    // An underscore counts only between two digits.
    EXPECT_EQ(parse_int_text("_1").status, IntParse::invalid);
    EXPECT_EQ(parse_int_text("1_").status, IntParse::invalid);
    EXPECT_FALSE(parse_float_text("0,5"));
    EXPECT_FALSE(parse_float_text("infinit"));
    // Too small a number reads as zero and is not a failure.
    EXPECT_EQ(parse_float_text("1e-400").value(), 0.0);
}

TEST(JsonTruthy, FalsyValuesAreTheEmptyAndZeroOnes) {
    for (const Json& v : {Json(false), Json(0), Json(0.0), Json(-0.0), Json(""), Json::array(), Json::object(), Json(nullptr)}) {
        EXPECT_FALSE(json_truthy(v)) << v.dump();
    }
    // Text is judged by being non-empty, not by its meaning, so "false" and "0" are true. An array
    // holding 0 is non-empty, and NaN is not zero.
    for (const Json& v : {Json(true), Json(1), Json(-1), Json(kNaN), Json("false"), Json("0"), Json::array({0}), Json{{"a", 0}}}) {
        EXPECT_TRUE(json_truthy(v)) << v.dump();
    }
}

}  // namespace
}  // namespace orvane::speech_server
