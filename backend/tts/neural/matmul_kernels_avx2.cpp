// AVX2+FMA+F16C kernels for every weight type. This file is compiled with those instructions
// enabled; callers reach it only after the processor reported them.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "tts/neural/half.h"
#include "tts/neural/matmul_kernels.h"

namespace orvane::tts::neural::kernels {
namespace {

// 16 widened weights, aligned for one 256-bit load.
struct alignas(32) Lane {
    int16_t v[16];
};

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
// `ahead`, when not null, is the start of RW rows read later, fetched into
// the cache at the pace these are read (see rows_q8_avx2).
template <WeightType T, int RW, int RX>
inline void block(const Elem<T>* w, int64_t cols, int64_t rows, int64_t o, const float* x, int64_t j, float* y,
                  const Elem<T>* ahead = nullptr) {
    __m256 acc[RW][RX];
    for (int i = 0; i < RW; ++i)
        for (int r = 0; r < RX; ++r) acc[i][r] = _mm256_setzero_ps();
    const int64_t body = cols & ~int64_t{7};
    for (int64_t k = 0; k < body; k += 8) {
        if (ahead != nullptr) {
            // RW rows of 8 elements a step: as many bytes of the rows ahead.
            const auto* at = reinterpret_cast<const char*>(ahead) + k * RW * static_cast<int64_t>(sizeof(Elem<T>));
            for (int64_t b = 0; b < RW * 8 * static_cast<int64_t>(sizeof(Elem<T>)); b += 64) {
                _mm_prefetch(at + b, _MM_HINT_T0);
            }
        }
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
        // The next group of eight rows, fetched while the first row of x
        // meets these (the rows lie one after another).
        const Elem<T>* ahead = o + 16 <= rows ? w + (o + 8) * cols : nullptr;
        int64_t j = 0;
        for (; j + 4 <= n; j += 4) {
            for (int p = 0; p < 8; p += 2) block<T, 2, 4>(w, cols, rows, o + p, x, j, y);
        }
        for (; j < n; ++j) block<T, 8, 1>(w, cols, rows, o, x, j, y, j == 0 ? ahead : nullptr);
    }
    for (; o < row_end; ++o) {
        int64_t j = 0;
        for (; j + 4 <= n; j += 4) block<T, 1, 4>(w, cols, rows, o, x, j, y);
        for (; j < n; ++j) block<T, 1, 1>(w, cols, rows, o, x, j, y);
    }
}

// Q8_0 against activations rounded per block to 16 bits (see
// matmul_kernels.h): the 32 bytes of a block are widened to 16 bits and
// multiplied pairwise with the block's 16-bit activations into 32-bit sums,
// exact, so a block costs four integer products, one conversion and one
// fused multiply-add with the two scales. Padding is zero on both sides, so
// every block is whole.
inline float q8_scale(const unsigned char* block) {
    uint16_t d;
    std::memcpy(&d, block, 2);
    return _cvtsh_ss(d);
}

// Block b of RX rows of x from row j on: its 32 values and its scale.
template <int RX>
inline void load_x(const Q8Rows& x, int64_t j, int64_t b, int64_t blocks, __m256i (&xv)[RX][2], float (&xs)[RX]) {
    for (int r = 0; r < RX; ++r) {
        const int16_t* xr = x.values + ((j + r) * blocks + b) * kQ8BlockValues;
        xv[r][0] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xr));
        xv[r][1] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xr + 16));
        xs[r] = x.scales[(j + r) * blocks + b];
    }
}

// `ahead`, when not null, is the start of rows read later: their bytes are
// fetched into the cache while these are multiplied, at the same pace.
template <int RW, int RX>
inline void block_q8(const unsigned char* w, int64_t cols, int64_t rows, int64_t o, const Q8Rows& x, int64_t j,
                     float* y, const unsigned char* ahead) {
    const int64_t blocks = q8_blocks(cols);
    const int64_t row_bytes = blocks * kQ8BlockBytes;
    __m256 acc[RW][RX];
    for (int i = 0; i < RW; ++i)
        for (int r = 0; r < RX; ++r) acc[i][r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < blocks; ++b) {
        if (ahead != nullptr) {
            // RW blocks' bytes a step, never past the RW rows ahead.
            for (int64_t at = 0; at < RW * kQ8BlockBytes; at += 64) {
                const int64_t offset = std::min(b * RW * kQ8BlockBytes + at, RW * row_bytes - 1);
                _mm_prefetch(reinterpret_cast<const char*>(ahead + offset), _MM_HINT_T0);
            }
        }
        __m256i xv[RX][2];
        float xs[RX];
        load_x<RX>(x, j, b, blocks, xv, xs);
        for (int i = 0; i < RW; ++i) {
            const unsigned char* block = w + (o + i) * row_bytes + b * kQ8BlockBytes;
            const __m256i w0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2)));
            const __m256i w1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 18)));
            const float d = q8_scale(block);
            for (int r = 0; r < RX; ++r) {
                const __m256i s = _mm256_add_epi32(_mm256_madd_epi16(w0, xv[r][0]), _mm256_madd_epi16(w1, xv[r][1]));
                acc[i][r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(s), _mm256_set1_ps(d * xs[r]), acc[i][r]);
            }
        }
    }
    for (int i = 0; i < RW; ++i)
        for (int r = 0; r < RX; ++r) y[(j + r) * rows + o + i] = hsum(acc[i][r]);
}

// Four rows already widened to 16 bits (`wide`: block-major per row, 32
// values a block; `scales` per row and block) against RX rows of x: the
// same sums, in the same order, as block_q8, without widening the weights
// again for every pair of x rows.
template <int RX>
inline void block_wide(const int16_t* wide, const float* scales, int64_t blocks, int64_t rows, int64_t o,
                       const Q8Rows& x, int64_t j, float* y) {
    __m256 acc[4][RX];
    for (int i = 0; i < 4; ++i)
        for (int r = 0; r < RX; ++r) acc[i][r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < blocks; ++b) {
        __m256i xv[RX][2];
        float xs[RX];
        load_x<RX>(x, j, b, blocks, xv, xs);
        for (int i = 0; i < 4; ++i) {
            const int16_t* wb = wide + (i * blocks + b) * kQ8BlockValues;
            const __m256i w0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(wb));
            const __m256i w1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(wb + 16));
            const float d = scales[i * blocks + b];
            for (int r = 0; r < RX; ++r) {
                const __m256i s = _mm256_add_epi32(_mm256_madd_epi16(w0, xv[r][0]), _mm256_madd_epi16(w1, xv[r][1]));
                acc[i][r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(s), _mm256_set1_ps(d * xs[r]), acc[i][r]);
            }
        }
    }
    for (int i = 0; i < 4; ++i)
        for (int r = 0; r < RX; ++r) y[(j + r) * rows + o + i] = hsum(acc[i][r]);
}

// From this many rows of x on, each group of weight rows is widened once
// and kept for all of them.
constexpr int64_t kWidenedRows = 4;

}  // namespace

void rows_q8_avx2(const Matrix& w, int64_t row_begin, int64_t row_end, const Q8Rows& x, int64_t n, float* y) {
    const auto* p = static_cast<const unsigned char*>(w.data());
    const int64_t cols = w.cols();
    const int64_t rows = w.rows();
    const int64_t row_bytes = q8_blocks(cols) * kQ8BlockBytes;
    // Four rows are read side by side, which the processor's own prefetch
    // follows poorly: the rows kAhead groups on are fetched meanwhile, once
    // (with the first row of x).
    constexpr int64_t kAhead = 2;
    int64_t o = row_begin;
    if (n >= kWidenedRows) {
        // Many rows of x: each group of four weight rows is widened once and
        // then met by every row of x.
        const int64_t blocks = q8_blocks(cols);
        thread_local std::vector<Lane> lanes;
        thread_local std::vector<float> scales;
        lanes.resize(static_cast<size_t>(4 * blocks * 2));
        int16_t* const wide = lanes.front().v;
        scales.resize(static_cast<size_t>(4 * blocks));
        for (; o + 4 <= row_end; o += 4) {
            const int64_t next = o + 4 * kAhead;
            const unsigned char* ahead = next + 4 <= rows ? p + next * row_bytes : nullptr;
            for (int64_t i = 0; i < 4; ++i) {
                const unsigned char* row = p + (o + i) * row_bytes;
                for (int64_t b = 0; b < blocks; ++b) {
                    const unsigned char* block = row + b * kQ8BlockBytes;
                    if (ahead != nullptr && b * kQ8BlockBytes % 64 < kQ8BlockBytes) {
                        _mm_prefetch(reinterpret_cast<const char*>(ahead + i * row_bytes + b * kQ8BlockBytes), _MM_HINT_T0);
                    }
                    int16_t* out = wide + (i * blocks + b) * kQ8BlockValues;
                    _mm256_store_si256(reinterpret_cast<__m256i*>(out),
                                       _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 2))));
                    _mm256_store_si256(reinterpret_cast<__m256i*>(out + 16),
                                       _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 18))));
                    scales[static_cast<size_t>(i * blocks + b)] = q8_scale(block);
                }
            }
            int64_t j = 0;
            for (; j + 2 <= n; j += 2) block_wide<2>(wide, scales.data(), blocks, rows, o, x, j, y);
            for (; j < n; ++j) block_wide<1>(wide, scales.data(), blocks, rows, o, x, j, y);
        }
    }
    for (; o + 4 <= row_end; o += 4) {
        const int64_t next = o + 4 * kAhead;
        const unsigned char* ahead = next + 4 <= rows ? p + next * row_bytes : nullptr;
        int64_t j = 0;
        for (; j + 2 <= n; j += 2) block_q8<4, 2>(p, cols, rows, o, x, j, y, j == 0 ? ahead : nullptr);
        for (; j < n; ++j) block_q8<4, 1>(p, cols, rows, o, x, j, y, j == 0 ? ahead : nullptr);
    }
    for (; o < row_end; ++o) {
        int64_t j = 0;
        for (; j + 2 <= n; j += 2) block_q8<1, 2>(p, cols, rows, o, x, j, y, nullptr);
        for (; j < n; ++j) block_q8<1, 1>(p, cols, rows, o, x, j, y, nullptr);
    }
}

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
            break;  // rows_q8_avx2, with its rounded activations
    }
}

}  // namespace orvane::tts::neural::kernels
