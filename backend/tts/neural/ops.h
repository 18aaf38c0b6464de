#pragma once
// The element, shape and normalisation operations the decoder stacks need,
// as plain loops over float32 (matrix products live in linear.h).
#include <vector>

#include "tts/neural/matrix.h"
#include "tts/neural/tensor.h"

namespace orvane::tts::neural {

// (a, b, c, d) -> (a, c, b, d): heads to the front of a (B, L, H, D) block.
Tensor transpose_0213(const Tensor& x);
// Entries [begin, end) of one axis.
Tensor slice_axis(const Tensor& x, int axis, int64_t begin, int64_t end);
// Features [begin, end) of the last axis.
Tensor slice_last(const Tensor& x, int64_t begin, int64_t end);
// The last entry of the second-to-last axis, which keeps extent 1:
// (B, L, H) -> (B, 1, H).
Tensor last_row(const Tensor& x);
// Joins tensors of equal rank along `axis`; the other extents must agree.
Tensor concatenate(const std::vector<Tensor>& parts, int axis);
// Stacks tensors of equal shape along a new axis at position `axis`
// ((B, L) parts stacked on axis 2 give (B, L, n)).
Tensor stack(const std::vector<Tensor>& parts, int axis);
// Repeats axes of extent 1 (and adds leading axes) up to `shape`.
Tensor broadcast_to(const Tensor& x, const Shape& shape);

// Element-wise with broadcasting of both operands.
Tensor add(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
// x · sigmoid(x).
Tensor silu(const Tensor& x);
// Each row of the last axis divided by sqrt(mean of squares + eps), then
// multiplied element-wise by w (extent of the last axis).
Tensor rms_norm(const Tensor& x, const Tensor& w, float eps);
// Rows of `table` (V, D) picked by the int32 `ids` of any shape: shape (…, D).
// An id outside [0, V) is an error naming it.
Tensor embedding(const Matrix& table, const Tensor& ids);

}  // namespace orvane::tts::neural
