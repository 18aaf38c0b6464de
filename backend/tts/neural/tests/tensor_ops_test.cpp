/*
 * Checks the tensor operations on inputs small enough to work out by hand. Most inputs are counted
 * up from zero, so a wrong result shows which element went astray. Separate tests cover moving
 * elements, broadcasting arithmetic, table lookup, and the shapes and ids that must raise
 * ShapeError.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tts/neural/ops.h"

namespace orvane::tts::neural {
namespace {

// Each value equals its own flat index, so the expected lists below can be read as source
// positions.
std::vector<float> iota(int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(i);
    return v;
}

TEST(TensorOps, ShapeOperationsMoveTheRightElements) {
    const Tensor x = Tensor::from({1, 2, 3, 2}, iota(12));  // (B, L, H, D)
    const Tensor t = transpose_0213(x);
    EXPECT_EQ(t.shape(), (Shape{1, 3, 2, 2}));
    // t[0][h][l][d] = x[0][l][h][d]
    EXPECT_EQ(t.values(), (std::vector<float>{0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11}));

    const Tensor m = Tensor::from({2, 3}, iota(6));
    // The end is exclusive: columns 1 and 2 of the rows 0 1 2 and 3 4 5.
    EXPECT_EQ(slice_last(m, 1, 3).values(), (std::vector<float>{1, 2, 4, 5}));
    EXPECT_EQ(last_row(Tensor::from({1, 3, 2}, iota(6))).values(), (std::vector<float>{4, 5}));
    // The row axis stays with length 1 and is not dropped.
    EXPECT_EQ(last_row(Tensor::from({1, 3, 2}, iota(6))).shape(), (Shape{1, 1, 2}));

    EXPECT_EQ(concatenate({m, m}, 0).shape(), (Shape{4, 3}));
    // Joining on axis 1 works row by row: 0 1 2 gets 0, then 3 4 5 gets 3.
    EXPECT_EQ(concatenate({m, slice_last(m, 0, 1)}, 1).values(), (std::vector<float>{0, 1, 2, 0, 3, 4, 5, 3}));
    const Tensor a = Tensor::from({1, 2}, {1, 2});
    const Tensor b = Tensor::from({1, 2}, {3, 4});
    // The new axis comes last, so values at the same position become neighbours: 1 with 3, 2 with
    // 4.
    const Tensor s = stack({a, b}, 2);
    EXPECT_EQ(s.shape(), (Shape{1, 2, 2}));
    EXPECT_EQ(s.values(), (std::vector<float>{1, 3, 2, 4}));

    EXPECT_EQ(broadcast_to(Tensor::from({3}, {1, 2, 3}), {2, 3}).values(), (std::vector<float>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(Tensor::full({2}, 7.0f).values(), (std::vector<float>{7, 7}));
    EXPECT_EQ(x.reshape({12}).shape(), (Shape{12}));
}

TEST(TensorOps, ElementwiseBroadcastsBothOperands) {
    // Neither operand has the result's shape {2, 3}, so both must be stretched.
    const Tensor col = Tensor::from({2, 1}, {10, 20});
    const Tensor row = Tensor::from({3}, {1, 2, 3});
    EXPECT_EQ(add(col, row).values(), (std::vector<float>{11, 12, 13, 21, 22, 23}));
    EXPECT_EQ(mul(col, row).values(), (std::vector<float>{10, 20, 30, 20, 40, 60}));
    const Tensor y = silu(Tensor::from({2}, {0.0f, 2.0f}));
    EXPECT_FLOAT_EQ(y.values()[1], 2.0f / (1.0f + std::exp(-2.0f)));
    // The mean square is (9 + 16) / 2 = 12.5. The weights 1 and 2 then turn 3 and 4 into 3 and 8
    // before the scaling.
    const Tensor n = rms_norm(Tensor::from({1, 2}, {3, 4}), Tensor::from({2}, {1, 2}), 0.0f);
    const float inv = 1.0f / std::sqrt(12.5f);
    EXPECT_FLOAT_EQ(n.values()[0], 3 * inv);
    EXPECT_FLOAT_EQ(n.values()[1], 8 * inv);
}

TEST(TensorOps, EmbeddingPicksRowsAndRefusesForeignIds) {
    const Matrix table = Matrix::from_tensor(Tensor::from({3, 2}, iota(6)));
    const Tensor e = embedding(table, Tensor::from_ints({1, 2}, {2, 0}));
    EXPECT_EQ(e.shape(), (Shape{1, 2, 2}));
    EXPECT_EQ(e.values(), (std::vector<float>{4, 5, 0, 1}));
    // The table has three rows, so 3 is the first id past the end.
    EXPECT_THROW(embedding(table, Tensor::from_ints({1}, {3})), ShapeError);
    EXPECT_THROW(embedding(table, Tensor::from_ints({1}, {-1})), ShapeError);
}

TEST(TensorOps, MismatchedShapesAreErrors) {
    const Tensor m = Tensor::from({2, 3}, iota(6));
    EXPECT_THROW(m.reshape({4}), ShapeError);
    EXPECT_THROW(add(m, Tensor::from({2}, {1, 2})), ShapeError);
    // Both hold six elements, but joining on axis 0 needs equal widths, and 3 is not 2.
    EXPECT_THROW(concatenate({m, Tensor::from({3, 2}, iota(6))}, 0), ShapeError);
    EXPECT_THROW(slice_last(m, 2, 4), ShapeError);
    EXPECT_THROW(transpose_0213(m), ShapeError);
    EXPECT_THROW(rms_norm(m, Tensor::from({2}, {1, 1}), 1e-6f), ShapeError);
    // The element count fits; it is the fifth dimension that is refused.
    EXPECT_THROW(Tensor::zeros({1, 1, 1, 1}).reshape({1, 1, 1, 1, 1}), ShapeError);
    // The tensor holds floats, so it cannot be read as integers.
    EXPECT_THROW(m.ints(), ShapeError);
}

}  // namespace
}  // namespace orvane::tts::neural
