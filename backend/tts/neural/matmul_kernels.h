#pragma once
// Internal: the row-range kernels behind kernels::pooled_matmul. Each computes
// y[j][o] = Σ_k x[j][k] · w[o][k] for o in [row_begin, row_end) and all n rows
// of x; y has w.rows columns.
#include <cstdint>

#include "tts/neural/matrix.h"

namespace neural::kernels {

void rows_portable(const Matrix& w, int64_t row_begin, int64_t row_end, const float* x, int64_t n, float* y);

#if defined(ORVANE_NEURAL_HAVE_AVX2)
// Any of the weight types.
void rows_avx2(WeightType type, const void* w, int64_t cols, int64_t rows, int64_t row_begin, int64_t row_end,
               const float* x, int64_t n, float* y);
#endif

}  // namespace neural::kernels
