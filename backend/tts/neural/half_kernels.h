#pragma once
// Internal: the row-range kernels behind kernels::half_matmul. Each computes
// y[j][o] = Σ_k x[j][k] · w[o][k] for o in [row_begin, row_end) and all n rows
// of x; y has w.rows columns.
#include <cstdint>

#include "tts/neural/matrix.h"

namespace neural::kernels {

void half_rows_portable(WeightType type, const uint16_t* w, int64_t cols, int64_t rows, int64_t row_begin,
                        int64_t row_end, const float* x, int64_t n, float* y);

#if defined(ORVANE_NEURAL_HAVE_AVX2)
void half_rows_avx2(WeightType type, const uint16_t* w, int64_t cols, int64_t rows, int64_t row_begin,
                    int64_t row_end, const float* x, int64_t n, float* y);
#endif

}  // namespace neural::kernels
