#include "tts/neural/matrix.h"

#include <algorithm>
#include <cstring>

#include <cblas.h>

#include "tts/neural/compute_pool.h"
#include "tts/neural/half.h"
#include "tts/neural/matmul_kernels.h"

namespace neural {

const char* weight_type_name(WeightType type) {
    switch (type) {
        case WeightType::F32: return "F32";
        case WeightType::BF16: return "BF16";
        case WeightType::F16: return "F16";
    }
    return "?";
}

int weight_type_size(WeightType type) { return type == WeightType::F32 ? 4 : 2; }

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
    auto buffer = std::shared_ptr<unsigned char[]>(new unsigned char[static_cast<size_t>(rows * cols) * elem]);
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
    }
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

void pooled_matmul(const Matrix& w, const float* x, int64_t n, float* y, bool use_simd) {
    const int64_t rows = w.rows();
    const int64_t cols = w.cols();
    // Tasks of 64 rows (a multiple of the 8-row blocks) balance the threads
    // and keep each task's rows in the core's own cache while x is reused.
    constexpr int64_t kTaskRows = 64;
    const int64_t tasks = (rows + kTaskRows - 1) / kTaskRows;
    const bool simd = use_simd && simd_available();
    auto body = [&](int64_t task) {
        const int64_t begin = task * kTaskRows;
        const int64_t end = std::min(rows, begin + kTaskRows);
        if (simd) {
#if defined(ORVANE_NEURAL_HAVE_AVX2)
            rows_avx2(w.type(), w.data(), cols, rows, begin, end, x, n, y);
            return;
#endif
        }
        rows_portable(w, begin, end, x, n, y);
    };
    // Small products are not worth waking the workers.
    if (rows * cols * n < 64 * 1024) {
        for (int64_t t = 0; t < tasks; ++t) body(t);
    } else {
        compute_pool().run(tasks, body);
    }
}

}  // namespace kernels

void matmul_transposed(const Matrix& w, const float* x, int64_t n, float* y) {
    if (n <= 0 || w.rows() == 0) return;
    if (w.type() != WeightType::F32) {
        kernels::pooled_matmul(w, x, n, y, true);
        return;
    }
    compute_pool();  // sets OpenBLAS to the pool's thread count once
    const auto* wf = static_cast<const float*>(w.data());
    const auto rows = static_cast<blasint>(w.rows());
    const auto cols = static_cast<blasint>(w.cols());
    if (n == 1) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, cols, 1.0f, wf, cols, x, 1, 0.0f, y, 1);
    } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(n), rows, cols, 1.0f, x, cols, wf,
                    cols, 0.0f, y, rows);
    }
}

}  // namespace neural
