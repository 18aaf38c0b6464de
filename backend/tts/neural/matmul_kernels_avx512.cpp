// The 8-bit kernel with AVX-512 (F, BW): a block's 32 weights widened to
// 16 bits fill one register, and one multiply-add of pairs meets them with
// the block's 32 rounded activations, so a block of a row of x costs one
// integer product, one conversion and one fused multiply-add. Up to four
// rows of x share each widened block. This file is compiled with those
// instructions enabled; callers reach it only after the processor reported
// them.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "tts/neural/matmul_kernels.h"

namespace orvane::tts::neural::kernels {
namespace {

// The lanes summed in halves, always in the same order.
inline float hsum(__m512 v) {
    alignas(64) float t[16];
    _mm512_store_ps(t, v);
    for (int width = 8; width > 0; width /= 2)
        for (int i = 0; i < width; ++i) t[i] += t[i + width];
    return t[0];
}

inline float q8_scale(const unsigned char* block) {
    uint16_t d;
    std::memcpy(&d, block, 2);
    return _cvtsh_ss(d);
}

// RW weight rows from o on against RX rows of x from j on. Every pair of a
// weight row and a row of x has its own accumulator and the same sequence of
// operations whatever RW and RX are, so a row's result never depends on the
// rows beside it. `ahead`, when not null, is the start of RW rows read
// later, fetched into the cache at the pace these are read.
template <int RW, int RX>
inline void tile(const unsigned char* w, int64_t cols, int64_t rows, int64_t o, const Q8Rows& x, int64_t j, float* y,
                 const unsigned char* ahead) {
    const int64_t blocks = q8_blocks(cols);
    const int64_t row_bytes = blocks * kQ8BlockBytes;
    __m512 acc[RW][RX];
    for (int i = 0; i < RW; ++i)
        for (int r = 0; r < RX; ++r) acc[i][r] = _mm512_setzero_ps();
    for (int64_t b = 0; b < blocks; ++b) {
        if (ahead != nullptr) {
            for (int64_t at = 0; at < RW * kQ8BlockBytes; at += 64) {
                const int64_t offset = std::min(b * RW * kQ8BlockBytes + at, RW * row_bytes - 1);
                _mm_prefetch(reinterpret_cast<const char*>(ahead + offset), _MM_HINT_T0);
            }
        }
        __m512i xv[RX];
        float xs[RX];
        for (int r = 0; r < RX; ++r) {
            xv[r] = _mm512_loadu_si512(x.values + ((j + r) * blocks + b) * kQ8BlockValues);
            xs[r] = x.scales[(j + r) * blocks + b];
        }
        for (int i = 0; i < RW; ++i) {
            const unsigned char* block = w + (o + i) * row_bytes + b * kQ8BlockBytes;
            const __m512i wv = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2)));
            const float d = q8_scale(block);
            for (int r = 0; r < RX; ++r) {
                const __m512i s = _mm512_madd_epi16(wv, xv[r]);
                acc[i][r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s), _mm512_set1_ps(d * xs[r]), acc[i][r]);
            }
        }
    }
    for (int i = 0; i < RW; ++i)
        for (int r = 0; r < RX; ++r) y[(j + r) * rows + o + i] = hsum(acc[i][r]);
}

// All rows of x against RW weight rows from o on, four rows of x at a time.
template <int RW>
inline void rows_of(const unsigned char* w, int64_t cols, int64_t rows, int64_t o, const Q8Rows& x, int64_t n, float* y,
                    const unsigned char* ahead) {
    int64_t j = 0;
    for (; j + 4 <= n; j += 4) tile<RW, 4>(w, cols, rows, o, x, j, y, j == 0 ? ahead : nullptr);
    switch (n - j) {
        case 3: tile<RW, 3>(w, cols, rows, o, x, j, y, j == 0 ? ahead : nullptr); break;
        case 2: tile<RW, 2>(w, cols, rows, o, x, j, y, j == 0 ? ahead : nullptr); break;
        case 1: tile<RW, 1>(w, cols, rows, o, x, j, y, j == 0 ? ahead : nullptr); break;
        default: break;
    }
}

}  // namespace

void rows_q8_avx512(const Matrix& w, int64_t row_begin, int64_t row_end, const Q8Rows& x, int64_t n, float* y) {
    const auto* p = static_cast<const unsigned char*>(w.data());
    const int64_t cols = w.cols();
    const int64_t rows = w.rows();
    const int64_t row_bytes = q8_blocks(cols) * kQ8BlockBytes;
    // Four rows are read side by side, which the processor's own prefetch
    // follows poorly: the rows two groups on are fetched meanwhile, once
    // (with the first rows of x).
    constexpr int64_t kAhead = 2;
    int64_t o = row_begin;
    for (; o + 4 <= row_end; o += 4) {
        const int64_t next = o + 4 * kAhead;
        const unsigned char* ahead = next + 4 <= rows ? p + next * row_bytes : nullptr;
        rows_of<4>(p, cols, rows, o, x, n, y, ahead);
    }
    for (; o < row_end; ++o) rows_of<1>(p, cols, rows, o, x, n, y, nullptr);
}

bool avx512_available() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("f16c");
    }();
    return available;
}

}  // namespace orvane::tts::neural::kernels
