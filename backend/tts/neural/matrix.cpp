#include "tts/neural/matrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <cblas.h>

#include "tts/neural/compute_pool.h"
#include "tts/neural/half.h"
#include "tts/neural/matmul_kernels.h"

namespace orvane::tts::neural {

const char* weight_type_name(WeightType type) {
    switch (type) {
        case WeightType::F32: return "F32";
        case WeightType::BF16: return "BF16";
        case WeightType::F16: return "F16";
        case WeightType::Q8_0: return "Q8_0";
    }
    return "?";
}

int weight_type_size(WeightType type) {
    switch (type) {
        case WeightType::F32: return 4;
        case WeightType::BF16:
        case WeightType::F16: return 2;
        case WeightType::Q8_0: return 1;
    }
    return 4;
}

size_t Matrix::bytes() const {
    if (type_ == WeightType::Q8_0) return static_cast<size_t>(rows_ * q8_blocks(cols_) * kQ8BlockBytes);
    return static_cast<size_t>(rows_ * cols_) * static_cast<size_t>(weight_type_size(type_));
}

namespace {

// One row of floats to Q8_0 blocks. A block's scale is rounded to F16 first
// and the values are rounded against that rounded scale, so d · q is the
// nearest the stored scale allows; magnitudes beyond F16 keep its largest
// finite scale and saturate.
void quantize_row_q8(const float* in, int64_t cols, unsigned char* out) {
    for (int64_t b = 0; b * kQ8BlockValues < cols; ++b) {
        const int64_t k0 = b * kQ8BlockValues;
        const int64_t len = std::min(kQ8BlockValues, cols - k0);
        float amax = 0.0f;
        for (int64_t k = 0; k < len; ++k) amax = std::max(amax, std::fabs(in[k0 + k]));
        uint16_t d16 = f32_to_f16(amax / 127.0f);
        if ((d16 & 0x7c00u) == 0x7c00u) d16 = 0x7bffu;
        const float d = f16_to_f32(d16);
        std::memcpy(out, &d16, 2);
        auto* q = reinterpret_cast<int8_t*>(out + 2);
        for (int64_t k = 0; k < kQ8BlockValues; ++k) {
            float v = 0.0f;
            if (k < len && d > 0.0f) v = std::nearbyint(in[k0 + k] / d);
            q[k] = static_cast<int8_t>(std::fmin(std::fmax(v, -127.0f), 127.0f));  // NaN gives -127, never UB
        }
        out += kQ8BlockBytes;
    }
}

}  // namespace

Matrix::Matrix(WeightType type, int64_t rows, int64_t cols, const void* data, std::shared_ptr<const void> owner)
    : type_(type), rows_(rows), cols_(cols), data_(data), owner_(std::move(owner)) {}

Matrix Matrix::from_tensor(Tensor t) {
    if (t.dtype() != DType::F32 || (t.rank() != 1 && t.rank() != 2)) {
        throw ShapeError("a weight matrix needs a 1-D or 2-D float tensor, not " + t.shape().to_string());
    }
    const int64_t rows = t.rank() == 2 ? t.dim(0) : 1;
    const int64_t cols = t.dim(-1);
    auto owner = std::make_shared<Tensor>(std::move(t));
    const float* data = owner->data();
    return Matrix(WeightType::F32, rows, cols, data, std::move(owner));
}

Matrix Matrix::concat_rows(const std::vector<Matrix>& parts) {
    if (parts.empty()) throw ShapeError("joining no weight matrices");
    const int64_t cols = parts.front().cols();
    int64_t rows = 0;
    bool same_type = true;
    for (const auto& p : parts) {
        if (p.cols() != cols) {
            throw ShapeError("joining weight matrices of " + std::to_string(cols) + " and " +
                             std::to_string(p.cols()) + " columns");
        }
        rows += p.rows();
        same_type = same_type && p.type() == parts.front().type();
    }
    const WeightType type = same_type ? parts.front().type() : WeightType::F32;
    const size_t elem = static_cast<size_t>(weight_type_size(type));
    size_t total = static_cast<size_t>(rows * cols) * elem;
    if (same_type) {
        total = 0;
        for (const auto& p : parts) total += p.bytes();
    }
    auto buffer = std::shared_ptr<unsigned char[]>(new unsigned char[total]);
    unsigned char* out = buffer.get();
    for (const auto& p : parts) {
        if (same_type) {
            std::memcpy(out, p.data(), p.bytes());
            out += p.bytes();
        } else {
            for (int64_t r = 0; r < p.rows(); ++r) {
                p.row_f32(r, reinterpret_cast<float*>(out));
                out += static_cast<size_t>(cols) * elem;
            }
        }
    }
    const void* data = buffer.get();
    return Matrix(type, rows, cols, data, std::shared_ptr<const void>(buffer, data));
}

void Matrix::row_f32(int64_t r, float* out) const {
    if (r < 0 || r >= rows_) throw ShapeError("row " + std::to_string(r) + " of a matrix with " + std::to_string(rows_) + " rows");
    const size_t off = static_cast<size_t>(r * cols_);
    switch (type_) {
        case WeightType::F32:
            std::memcpy(out, static_cast<const float*>(data_) + off, static_cast<size_t>(cols_) * sizeof(float));
            break;
        case WeightType::BF16: {
            const uint16_t* p = static_cast<const uint16_t*>(data_) + off;
            for (int64_t k = 0; k < cols_; ++k) out[k] = bf16_to_f32(p[k]);
            break;
        }
        case WeightType::F16: {
            const uint16_t* p = static_cast<const uint16_t*>(data_) + off;
            for (int64_t k = 0; k < cols_; ++k) out[k] = f16_to_f32(p[k]);
            break;
        }
        case WeightType::Q8_0: {
            const auto* p = static_cast<const unsigned char*>(data_) + r * q8_blocks(cols_) * kQ8BlockBytes;
            for (int64_t k0 = 0; k0 < cols_; k0 += kQ8BlockValues, p += kQ8BlockBytes) {
                uint16_t d16;
                std::memcpy(&d16, p, 2);
                const float d = f16_to_f32(d16);
                const auto* q = reinterpret_cast<const int8_t*>(p + 2);
                const int64_t len = std::min(kQ8BlockValues, cols_ - k0);
                for (int64_t k = 0; k < len; ++k) out[k0 + k] = d * static_cast<float>(q[k]);
            }
            break;
        }
    }
}

Matrix Matrix::converted(WeightType type) const {
    if (type == type_ || empty()) return *this;
    if (type != WeightType::F32 && type != WeightType::Q8_0) {
        throw ShapeError(std::string("weights cannot be converted to ") + weight_type_name(type));
    }
    Matrix out;
    out.type_ = type;
    out.rows_ = rows_;
    out.cols_ = cols_;
    const size_t size = out.bytes();
    auto buffer = std::shared_ptr<unsigned char[]>(new unsigned char[size]);
    unsigned char* dst = buffer.get();
    const size_t row_bytes = size / static_cast<size_t>(std::max<int64_t>(rows_, 1));
    // Rows are independent; a large model converts on every core.
    constexpr int64_t kTaskRows = 64;
    compute_pool().run((rows_ + kTaskRows - 1) / kTaskRows, [&](int64_t task) {
        std::vector<float> row(static_cast<size_t>(cols_));
        for (int64_t r = task * kTaskRows; r < std::min(rows_, (task + 1) * kTaskRows); ++r) {
            unsigned char* at = dst + static_cast<size_t>(r) * row_bytes;
            if (type == WeightType::F32) {
                row_f32(r, reinterpret_cast<float*>(at));
            } else {
                row_f32(r, row.data());
                quantize_row_q8(row.data(), cols_, at);
            }
        }
    });
    out.data_ = buffer.get();
    out.owner_ = std::shared_ptr<const void>(buffer, out.data_);
    return out;
}

Tensor Matrix::to_tensor() const {
    Tensor t = Tensor::zeros({rows_, cols_});
    for (int64_t r = 0; r < rows_; ++r) row_f32(r, t.data() + r * cols_);
    return t;
}

namespace kernels {

void rows_portable(const Matrix& w, int64_t row_begin, int64_t row_end, const float* x, int64_t n, float* y) {
    const int64_t cols = w.cols();
    const int64_t rows = w.rows();
    std::vector<float> row(static_cast<size_t>(cols));
    for (int64_t o = row_begin; o < row_end; ++o) {
        w.row_f32(o, row.data());
        for (int64_t j = 0; j < n; ++j) {
            const float* xr = x + j * cols;
            float acc[8] = {};
            int64_t k = 0;
            for (; k + 8 <= cols; k += 8) {
                for (int u = 0; u < 8; ++u) acc[u] += row[static_cast<size_t>(k + u)] * xr[k + u];
            }
            float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
            for (; k < cols; ++k) s += row[static_cast<size_t>(k)] * xr[k];
            y[j * rows + o] = s;
        }
    }
}

bool simd_available() {
#if defined(ORVANE_NEURAL_HAVE_AVX2)
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    }();
    return available;
#else
    return false;
#endif
}

namespace {

// Blocks whose largest magnitude is below this round to zeros (2^-96: its
// inverse scale, 32767 · 2^96, and its scale stay normal floats).
constexpr float kTinyBlock = 0x1p-96f;

// x's rows rounded for the 8-bit kernel (matmul_kernels.h).
struct RoundedRows {
    std::vector<int16_t> values;
    std::vector<float> scales;

    RoundedRows(const float* x, int64_t n, int64_t cols) {
        const int64_t blocks = q8_blocks(cols);
        values.assign(static_cast<size_t>(n * blocks * kQ8BlockValues), 0);
        scales.assign(static_cast<size_t>(n * blocks), 0.0f);
        for (int64_t j = 0; j < n; ++j) {
            for (int64_t b = 0; b < blocks; ++b) {
                const float* in = x + j * cols + b * kQ8BlockValues;
                const int64_t len = std::min(kQ8BlockValues, cols - b * kQ8BlockValues);
                float amax = 0.0f;
                bool finite = true;
                for (int64_t k = 0; k < len; ++k) {
                    amax = std::max(amax, std::fabs(in[k]));
                    finite = finite && std::isfinite(in[k]);
                }
                if (!finite) {
                    // A non-finite activation makes the products NaN, as it would unrounded.
                    scales[static_cast<size_t>(j * blocks + b)] = std::numeric_limits<float>::quiet_NaN();
                    continue;
                }
                // A block this small is taken as zero: its inverse scale would
                // overflow (and its zeros become NaN cast to integers), and its
                // 32 terms add less than 2^-91 of the block's largest weight to
                // a product.
                if (amax < kTinyBlock) continue;
                const float scale = amax / 32767.0f;
                const float inv = 32767.0f / amax;
                scales[static_cast<size_t>(j * blocks + b)] = scale;
                int16_t* out = values.data() + (j * blocks + b) * kQ8BlockValues;
                for (int64_t k = 0; k < len; ++k) {
                    out[k] = static_cast<int16_t>(std::clamp(std::nearbyint(in[k] * inv), -32767.0f, 32767.0f));
                }
            }
        }
    }
};

}  // namespace

bool wide_simd_available() {
#if defined(ORVANE_NEURAL_HAVE_AVX512)
    return avx512_available();
#else
    return false;
#endif
}

void pooled_matmul(const Matrix& w, const float* x, int64_t n, float* y, bool use_simd) {
    pooled_matmul(w, x, n, y, use_simd ? KernelSet::Widest : KernelSet::Portable);
}

void pooled_matmul(const Matrix& w, const float* x, int64_t n, float* y, KernelSet set) {
    const int64_t rows = w.rows();
    const int64_t cols = w.cols();
    // Tasks of 32 rows (a multiple of the 8-row blocks) balance the threads
    // and keep each task's rows in the core's own cache while x is reused.
    constexpr int64_t kTaskRows = 32;
    const int64_t tasks = (rows + kTaskRows - 1) / kTaskRows;
    const bool simd = set != KernelSet::Portable && simd_available();
    const bool wide = set == KernelSet::Widest && wide_simd_available();
    std::optional<RoundedRows> rounded;
    if (simd && w.type() == WeightType::Q8_0) rounded.emplace(x, n, cols);
    auto body = [&](int64_t task) {
        const int64_t begin = task * kTaskRows;
        const int64_t end = std::min(rows, begin + kTaskRows);
        if (simd) {
#if defined(ORVANE_NEURAL_HAVE_AVX512)
            if (rounded && wide) {
                rows_q8_avx512(w, begin, end, Q8Rows{rounded->values.data(), rounded->scales.data()}, n, y);
                return;
            }
#endif
#if defined(ORVANE_NEURAL_HAVE_AVX2)
            if (rounded) {
                rows_q8_avx2(w, begin, end, Q8Rows{rounded->values.data(), rounded->scales.data()}, n, y);
            } else {
                rows_avx2(w.type(), w.data(), cols, rows, begin, end, x, n, y);
            }
            return;
#endif
        }
        rows_portable(w, begin, end, x, n, y);
    };
    // Small products are not worth waking the workers.
    if (rows * cols * n < 64 * 1024) {
        for (int64_t t = 0; t < tasks; ++t) body(t);
    } else {
        product_pool(n, w.bytes()).run(tasks, body);
    }
}

}  // namespace kernels

void matmul_rows(const Matrix& w, const float* x, int64_t n, float* y) {
    if (n <= 0 || w.rows() == 0) return;
    kernels::pooled_matmul(w, x, n, y, true);
}

void matmul_transposed(const Matrix& w, const float* x, int64_t n, float* y) {
    if (n <= 0 || w.rows() == 0) return;
    if (w.type() != WeightType::F32) {
        kernels::pooled_matmul(w, x, n, y, true);
        return;
    }
    // OpenBLAS runs single-threaded on each thread of the caller's pool:
    // its own threads would poll (sched_yield) for a tenth of a second after
    // every product and hold cores the other side of the split needs, while
    // the pool's workers sleep soon after their last task. Each task owns a
    // block of the output and computes it with the whole of the inner
    // dimension.
    ComputePool& pool = compute_pool();
    const auto* wf = static_cast<const float*>(w.data());
    const int64_t rows = w.rows();
    const int64_t cols = w.cols();
    const auto ld = static_cast<blasint>(cols);
    auto product = [&](int64_t r0, int64_t nr, int64_t c0, int64_t nc) {
        if (nr == 1) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(nc), ld, 1.0f, wf + c0 * cols, ld,
                        x + r0 * cols, 1, 0.0f, y + r0 * rows + c0, 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(nr), static_cast<blasint>(nc),
                        ld, 1.0f, x + r0 * cols, ld, wf + c0 * cols, ld, 0.0f, y + r0 * rows + c0,
                        static_cast<blasint>(rows));
        }
    };
    // The longer side is split, so a thread reads only its share of the
    // weights when there are few input rows. The blocks have a fixed size
    // (a multiple of OpenBLAS's tiles), never one taken from the pool's
    // width: OpenBLAS sums the edge of a block in another order than its
    // inside, and every pool must give the same result. Blocks this small
    // keep a decoder's eight threads busy through a product of a few hundred
    // frames (blocks of 128 left some of them idle for half of it).
    const bool by_rows = n >= rows;
    const int64_t length = by_rows ? n : rows;
    const int64_t block = by_rows ? 64 : 32;
    const int64_t tasks = (length + block - 1) / block;
    if (tasks <= 1 || n * rows * cols < 256 * 1024) {
        product(0, n, 0, rows);
        return;
    }
    pool.run(tasks, [&](int64_t t) {
        const int64_t begin = t * block;
        const int64_t end = std::min(length, begin + block);
        if (by_rows) {
            product(begin, end - begin, 0, rows);
        } else {
            product(0, n, begin, end - begin);
        }
    });
}

}  // namespace orvane::tts::neural
