#pragma once
// A weight matrix kept in the type it was stored in (F32, BF16 or F16), or
// converted on load to 8-bit blocks (Q8_0). Half-precision and 8-bit weights
// are widened only in registers, inside the product kernels, so a forward
// pass reads a half or about a quarter of the bytes of a float32 copy.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tts/neural/tensor.h"

namespace orvane::tts::neural {

// Q8_0: every row is cut into blocks of 32 columns; a block is its F16
// scale d followed by 32 signed bytes q, weight = d · q. The last block of a
// row is padded with zeros when the column count is not a multiple of 32.
enum class WeightType { F32, BF16, F16, Q8_0 };

constexpr int64_t kQ8BlockValues = 32;
constexpr int64_t kQ8BlockBytes = 2 + kQ8BlockValues;
inline int64_t q8_blocks(int64_t cols) { return (cols + kQ8BlockValues - 1) / kQ8BlockValues; }

const char* weight_type_name(WeightType type);
// Bytes of one element; 1 for Q8_0, whose scales Matrix::bytes() adds.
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
    size_t bytes() const;

    // Row r widened into out[0, cols).
    void row_f32(int64_t r, float* out) const;
    // The whole matrix widened, shape (rows, cols).
    Tensor to_tensor() const;
    // A new matrix of `type` holding these weights: widened exactly to F32,
    // or rounded per block to Q8_0 (scale = the block's largest magnitude /
    // 127, rounded to F16). Converting to BF16/F16 is not offered; the same
    // type returns this matrix itself, sharing its storage.
    Matrix converted(WeightType type) const;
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

// The same product with each row of y computed from its own row of x alone:
// bit for bit what that row gives by itself, whatever n is and whichever
// pool runs it, so several sequences can share one pass over the weights
// and each still get its own values. F32 weights go to our own kernel here
// rather than to OpenBLAS, which sums the edge of a block in another order
// than its inside.
void matmul_rows(const Matrix& w, const float* x, int64_t n, float* y);

namespace kernels {
// Which of our kernels a product may use: the portable loop, the AVX2+FMA
// (+F16C) ones, or the widest the processor has (AVX-512 for 8-bit weights).
// Each gives the same results for every row count; two sets differ only in
// the order of their sums.
enum class KernelSet { Portable, Avx2, Widest };
// Our own kernel on the compute pool, for every weight type (it is what
// BF16/F16 weights always use): `use_simd` false forces the portable loop,
// true takes the widest set the processor has.
void pooled_matmul(const Matrix& w, const float* x, int64_t n, float* y, bool use_simd);
void pooled_matmul(const Matrix& w, const float* x, int64_t n, float* y, KernelSet set);
// Whether the AVX2+FMA(+F16C) kernels run on this processor.
bool simd_available();
// Whether the 8-bit AVX-512 kernel runs on this processor.
bool wide_simd_available();
}  // namespace kernels

}  // namespace orvane::tts::neural
