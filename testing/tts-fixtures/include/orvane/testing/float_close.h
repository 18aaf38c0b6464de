#pragma once
// Comparisons of float results shared by the neural tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace neural_test {

// Every element within rel · (|expected| + max |expected|): relative to the
// element, with a floor at the scale of the whole result so that values near
// zero do not demand impossible digits.
inline ::testing::AssertionResult close(const std::vector<float>& got, const std::vector<float>& want, double rel) {
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << got.size() << " values, expected " << want.size();
    }
    double scale = 0.0;
    for (const float w : want) scale = std::max(scale, std::fabs(static_cast<double>(w)));
    for (size_t i = 0; i < got.size(); ++i) {
        const double tol = rel * (std::fabs(static_cast<double>(want[i])) + scale);
        if (!(std::fabs(static_cast<double>(got[i]) - want[i]) <= tol)) {
            return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " vs " << want[i]
                                                 << " (tolerance " << tol << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace neural_test
