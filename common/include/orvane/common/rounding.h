#pragma once
// Rounding as the stored files and hashes expect it: Python's round(),
// i.e. half to even, on the exact binary value of the double.
#include <cstdint>

namespace orvane::common {

// round(x) of Python 3: nearest integer, ties to even. Throws std::domain_error
// for NaN and std::overflow_error for infinities, as Python does, and
// std::overflow_error for results outside the int64 range.
std::int64_t round_half_even(double x);

// round(x, ndigits) of Python 3 for a float: correctly rounded to `ndigits`
// decimal places (negative allowed), ties to even, decided on the exact
// decimal expansion of x. NaN and infinities come back unchanged; a zero
// result keeps the sign of x (round(-0.4, 0) is -0.0). A result that rounds
// past the largest double throws std::overflow_error, as Python does.
double round_half_even(double x, int ndigits);

}  // namespace orvane::common
