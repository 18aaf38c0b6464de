#include "orvane/common/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using orvane::common::round_half_even;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
}

TEST(Rounding, ToIntegerTiesToEven) {
    struct Case {
        double x;
        std::int64_t expected;  // Python's round(x)
    };
    const Case cases[] = {
        {2.5, 2}, {3.5, 4}, {-0.5, 0}, {0.5, 0}, {1.5, 2}, {-1.5, -2}, {-2.5, -2},
        {0.49999999999999994, 0}, {3.4999999999999996, 3}, {2.5000000000000004, 3},
        {4503599627370497.0, 4503599627370497}, {-7.3, -7}, {-7.7, -8},
        {9.223372036854775e18, 9223372036854774784}, {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(round_half_even(c.x), c.expected);
    }
    EXPECT_THROW(round_half_even(std::nan("")), std::domain_error);
    EXPECT_THROW(round_half_even(kInf), std::overflow_error);
    EXPECT_THROW(round_half_even(-kInf), std::overflow_error);
    EXPECT_THROW(round_half_even(9223372036854775808.0), std::overflow_error);
    EXPECT_THROW(round_half_even(-9223372036854777856.0), std::overflow_error);
}

TEST(Rounding, ToDecimalPlacesOnTheExactBinaryValue) {
    struct Case {
        double x;
        int ndigits;
        double expected;  // Python's round(x, ndigits)
    };
    const Case cases[] = {
        // The stored double decides, not the literal: 2.675 is 2.67499999...
        {2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {123.456, 1, 123.5},
        {2.5, 0, 2.0}, {1.5, 0, 2.0}, {-2.5, 0, -2.0}, {0.1 + 0.2, 16, 0.3},
        {1.23456789e-300, 305, 1.23457e-300}, {5e-324, 323, 0.0},
        // Negative places: ties to even on whole hundreds, the fraction breaks ties.
        {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0}, {1250.5, -2, 1300.0}, {1249.5, -1, 1250.0},
        {5.0, -1, 0.0}, {15.0, -1, 20.0}, {25.0, -1, 20.0}, {999.5, -3, 1000.0}, {950.0, -2, 1000.0},
        {-1234.5678, -2, -1200.0}, {1e300, -299, 1e300}, {4.5e22, -22, 4e22}, {5e22, -23, 0.0},
        {12345678901234567890.0, -5, 1.23456789012346e19},
        // Beyond the limits a double is itself, or zero.
        {1.7976931348623157e308, 400, 1.7976931348623157e308}, {123.0, -400, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " to " << c.ndigits);
        EXPECT_EQ(round_half_even(c.x, c.ndigits), c.expected);
    }
}

TEST(Rounding, SignOfZeroAndNonFiniteValuesAreKept) {
    for (const auto& [x, n] : {std::pair{-0.5, 0}, {-0.4, 0}, {-0.001, 2}, {-7.0, -3}, {-0.0, 2}, {-123.0, -400}}) {
        SCOPED_TRACE(testing::Message() << x << " to " << n);
        const double r = round_half_even(x, n);
        EXPECT_EQ(r, 0.0);
        EXPECT_TRUE(std::signbit(r));
    }
    EXPECT_FALSE(std::signbit(round_half_even(0.5, 0)));
    EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
    EXPECT_EQ(round_half_even(-kInf, -2), -kInf);
    // Rounding up past the largest double overflows, as in Python.
    EXPECT_THROW(round_half_even(1.7976931348623157e308, -308), std::overflow_error);
}
