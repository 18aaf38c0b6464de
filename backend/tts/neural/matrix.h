#pragma once
// A weight matrix kept in the type it was stored in (F32, BF16 or F16).
// Half-precision weights are widened only in registers, inside the product
// kernels, so a forward pass reads half the bytes of a float32 copy.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tts/neural/tensor.h"

namespace neural {

enum class WeightType { F32, BF16, F16 };

const char* weight_type_name(WeightType type);
int weight_type_size(WeightType type);

class Matrix {
public:
    Matrix() = default;
    // Borrows `data` (rows × cols elements of `type`); `owner` keeps it alive
    // (a file mapping or a heap buffer).
    Matrix(WeightType type, int64_t rows, int64_t cols, const void* data, std::shared_ptr<const void> owner);
    // Takes a 2-D float tensor (or a 1-D one as a single row) as its own F32 matrix.
    static Matrix from_tensor(Tensor t);
    // Rows of all parts, in order, in one new buffer of their common type;
    // parts of different types are joined as F32. Column counts must agree.
    static Matrix concat_rows(const std::vector<Matrix>& parts);

    WeightType type() const { return type_; }
    int64_t rows() const { return rows_; }
    int64_t cols() const { return cols_; }
    bool empty() const { return data_ == nullptr; }
    const void* data() const { return data_; }
    size_t bytes() const { return static_cast<size_t>(rows_ * cols_) * static_cast<size_t>(weight_type_size(type_)); }

    // Row r widened into out[0, cols).
    void row_f32(int64_t r, float* out) const;
    // The whole matrix widened, shape (rows, cols).
    Tensor to_tensor() const;
    // Drops this handle's share of the storage.
    void reset() { *this = Matrix(); }

private:
    WeightType type_ = WeightType::F32;
    int64_t rows_ = 0;
    int64_t cols_ = 0;
    const void* data_ = nullptr;
    std::shared_ptr<const void> owner_;
};

// y (n × w.rows) = x (n × w.cols) · wᵀ, both row-major. F32 weights go to
// OpenBLAS (sgemv for one row, sgemm for more); BF16/F16 weights go to the
// widening kernel on the compute pool.
void matmul_transposed(const Matrix& w, const float* x, int64_t n, float* y);

namespace kernels {
// Our own kernel on the compute pool, for every weight type (it is what
// BF16/F16 weights always use): `use_simd` false forces the portable loop,
// true takes AVX2+FMA(+F16C) when the processor has them.
void pooled_matmul(const Matrix& w, const float* x, int64_t n, float* y, bool use_simd);
// Whether the AVX2+FMA(+F16C) kernels run on this processor.
bool simd_available();
}  // namespace kernels

}  // namespace neural
