// AVX2+FMA+F16C kernels for every weight type. This file is compiled with those instructions
// enabled; callers reach it only after the processor reported them.
#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "tts/neural/half.h"
#include "tts/neural/matmul_kernels.h"

namespace neural::kernels {
namespace {

template <WeightType T>
using Elem = std::conditional_t<T == WeightType::F32, float, uint16_t>;

template <WeightType T>
inline __m256 load8(const Elem<T>* p) {
    if constexpr (T == WeightType::F32) {
        return _mm256_loadu_ps(p);
    } else {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if constexpr (T == WeightType::BF16) {
            return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
        } else {
            return _mm256_cvtph_ps(h);
        }
    }
}

template <WeightType T>
inline float widen(Elem<T> h) {
    if constexpr (T == WeightType::F32) {
        return h;
    } else if constexpr (T == WeightType::BF16) {
        return bf16_to_f32(h);
    } else {
        return f16_to_f32(h);
    }
}

inline float hsum(__m256 v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// RW weight rows against RX rows of x: RW·RX independent accumulator chains,
// each weight vector widened once and used RX times.
template <WeightType T, int RW, int RX>
inline void block(const Elem<T>* w, int64_t cols, int64_t rows, int64_t o, const float* x, int64_t j, float* y) {
    __m256 acc[RW][RX];
    for (int i = 0; i < RW; ++i)
        for (int r = 0; r < RX; ++r) acc[i][r] = _mm256_setzero_ps();
    const int64_t body = cols & ~int64_t{7};
    for (int64_t k = 0; k < body; k += 8) {
        __m256 xv[RX];
        for (int r = 0; r < RX; ++r) xv[r] = _mm256_loadu_ps(x + (j + r) * cols + k);
        for (int i = 0; i < RW; ++i) {
            const __m256 wv = load8<T>(w + (o + i) * cols + k);
            for (int r = 0; r < RX; ++r) acc[i][r] = _mm256_fmadd_ps(wv, xv[r], acc[i][r]);
        }
    }
    for (int i = 0; i < RW; ++i) {
        for (int r = 0; r < RX; ++r) {
            float s = hsum(acc[i][r]);
            for (int64_t k = body; k < cols; ++k) s += widen<T>(w[(o + i) * cols + k]) * x[(j + r) * cols + k];
            y[(j + r) * rows + o + i] = s;
        }
    }
}

template <WeightType T>
void rows_typed(const Elem<T>* w, int64_t cols, int64_t rows, int64_t row_begin, int64_t row_end, const float* x,
                int64_t n, float* y) {
    int64_t o = row_begin;
    for (; o + 8 <= row_end; o += 8) {
        int64_t j = 0;
        for (; j + 4 <= n; j += 4) {
            for (int p = 0; p < 8; p += 2) block<T, 2, 4>(w, cols, rows, o + p, x, j, y);
        }
        for (; j < n; ++j) block<T, 8, 1>(w, cols, rows, o, x, j, y);
    }
    for (; o < row_end; ++o) {
        int64_t j = 0;
        for (; j + 4 <= n; j += 4) block<T, 1, 4>(w, cols, rows, o, x, j, y);
        for (; j < n; ++j) block<T, 1, 1>(w, cols, rows, o, x, j, y);
    }
}

// Q8_0: the 32 bytes of a block are widened to floats in four vectors of
// eight, multiplied into a per-block partial sum, and the partial sum is
// scaled once by the block's scale. A column tail shorter than a block runs
// as a scalar loop over the same stored values.
inline __m256 load8_q8(const unsigned char* q) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q))));
}

inline float q8_scale(const unsigned char* block) {
    uint16_t d;
    std::memcpy(&d, block, 2);
    return _cvtsh_ss(d);
}

template <int RW, int RX>
inline void block_q8(const unsigned char* w, int64_t cols, int64_t rows, int64_t o, const float* x, int64_t j,
                     float* y) {
    const int64_t row_bytes = q8_blocks(cols) * kQ8BlockBytes;
    const int64_t full = cols / kQ8BlockValues;
    __m256 acc[RW][RX];
    for (int i = 0; i < RW; ++i)
        for (int r = 0; r < RX; ++r) acc[i][r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < full; ++b) {
        const int64_t k = b * kQ8BlockValues;
        __m256 part[RW][RX];
        for (int s = 0; s < 4; ++s) {
            __m256 xv[RX];
            for (int r = 0; r < RX; ++r) xv[r] = _mm256_loadu_ps(x + (j + r) * cols + k + s * 8);
            for (int i = 0; i < RW; ++i) {
                const __m256 wv = load8_q8(w + (o + i) * row_bytes + b * kQ8BlockBytes + 2 + s * 8);
                for (int r = 0; r < RX; ++r) {
                    part[i][r] = s == 0 ? _mm256_mul_ps(wv, xv[r]) : _mm256_fmadd_ps(wv, xv[r], part[i][r]);
                }
            }
        }
        for (int i = 0; i < RW; ++i) {
            const __m256 d = _mm256_set1_ps(q8_scale(w + (o + i) * row_bytes + b * kQ8BlockBytes));
            for (int r = 0; r < RX; ++r) acc[i][r] = _mm256_fmadd_ps(d, part[i][r], acc[i][r]);
        }
    }
    for (int i = 0; i < RW; ++i) {
        const unsigned char* tail = w + (o + i) * row_bytes + full * kQ8BlockBytes;
        for (int r = 0; r < RX; ++r) {
            float s = hsum(acc[i][r]);
            if (full * kQ8BlockValues < cols) {
                const auto* q = reinterpret_cast<const int8_t*>(tail + 2);
                const float* xr = x + (j + r) * cols + full * kQ8BlockValues;
                float t = 0.0f;
                for (int64_t k = 0; k < cols - full * kQ8BlockValues; ++k) t += static_cast<float>(q[k]) * xr[k];
                s += q8_scale(tail) * t;
            }
            y[(j + r) * rows + o + i] = s;
        }
    }
}

void rows_q8(const unsigned char* w, int64_t cols, int64_t rows, int64_t row_begin, int64_t row_end, const float* x,
             int64_t n, float* y) {
    int64_t o = row_begin;
    for (; o + 4 <= row_end; o += 4) {
        int64_t j = 0;
        for (; j + 4 <= n; j += 4) {
            for (int p = 0; p < 4; ++p) block_q8<1, 4>(w, cols, rows, o + p, x, j, y);
        }
        for (; j < n; ++j) block_q8<4, 1>(w, cols, rows, o, x, j, y);
    }
    for (; o < row_end; ++o) {
        int64_t j = 0;
        for (; j + 4 <= n; j += 4) block_q8<1, 4>(w, cols, rows, o, x, j, y);
        for (; j < n; ++j) block_q8<1, 1>(w, cols, rows, o, x, j, y);
    }
}

}  // namespace

void rows_avx2(WeightType type, const void* w, int64_t cols, int64_t rows, int64_t row_begin, int64_t row_end,
               const float* x, int64_t n, float* y) {
    switch (type) {
        case WeightType::F32:
            rows_typed<WeightType::F32>(static_cast<const float*>(w), cols, rows, row_begin, row_end, x, n, y);
            break;
        case WeightType::BF16:
            rows_typed<WeightType::BF16>(static_cast<const uint16_t*>(w), cols, rows, row_begin, row_end, x, n, y);
            break;
        case WeightType::F16:
            rows_typed<WeightType::F16>(static_cast<const uint16_t*>(w), cols, rows, row_begin, row_end, x, n, y);
            break;
        case WeightType::Q8_0:
            rows_q8(static_cast<const unsigned char*>(w), cols, rows, row_begin, row_end, x, n, y);
            break;
    }
}

}  // namespace neural::kernels
