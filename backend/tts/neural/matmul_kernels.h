#pragma once
// Internal: the row-range kernels behind kernels::pooled_matmul. Each computes
// y[j][o] = Σ_k x[j][k] · w[o][k] for o in [row_begin, row_end) and all n rows
// of x; y has w.rows columns.
#include <cstdint>

#include "tts/neural/matrix.h"

namespace orvane::tts::neural::kernels {

void rows_portable(const Matrix& w, int64_t row_begin, int64_t row_end, const float* x, int64_t n, float* y);

// Activation rows for the 8-bit kernel: each row cut into blocks of 32
// like the weights (zero-padded), a block rounded to 16-bit integers with
// its own scale (largest magnitude / 32767). The rounding moves a product by
// at most about 1.5e-5 of the block's largest activation per term. A block
// whose largest magnitude is below 2^-96 (subnormal values among them) is
// taken as zero.
struct Q8Rows {
    const int16_t* values;  // n × blocks × 32
    const float* scales;    // n × blocks
};

#if defined(ORVANE_NEURAL_HAVE_AVX512)
void rows_q8_avx512(const Matrix& w, int64_t row_begin, int64_t row_end, const Q8Rows& x, int64_t n, float* y);
bool avx512_available();
#endif

#if defined(ORVANE_NEURAL_HAVE_AVX2)
void rows_q8_avx2(const Matrix& w, int64_t row_begin, int64_t row_end, const Q8Rows& x, int64_t n, float* y);
// Any of the weight types.
void rows_avx2(WeightType type, const void* w, int64_t cols, int64_t rows, int64_t row_begin, int64_t row_end,
               const float* x, int64_t n, float* y);
#endif

}  // namespace orvane::tts::neural::kernels
