/*
 * Implements the float32 tensor operations, each returning a new tensor and leaving its inputs as
 * they were. Arguments are checked first and refused with ShapeError, because the loops that
 * follow work on raw pointers. Data is taken as dense and row-major, which lets slicing, joining
 * and transposing move whole runs with memcpy. add and mul share one broadcasting routine, and
 * broadcast_to goes through add; slice_last and stack are likewise reduced to slice_axis and
 * concatenate.
 */
#include "tts/neural/ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

namespace orvane::tts::neural {
namespace {

void require_f32(const Tensor& x, const char* op) {
    if (x.empty() || x.dtype() != DType::F32) throw ShapeError(std::string(op) + " needs a non-empty float tensor");
}

// Broadcast shape of two operands, numpy rules.
Shape broadcast_shape(const Shape& a, const Shape& b) {
    const int rank = std::max(a.rank(), b.rank());
    std::vector<int64_t> dims(static_cast<size_t>(rank));
    // Shapes are aligned at their last axis and a missing leading axis counts as 1, so (3, 1) with
    // (2, 1, 4) gives (2, 3, 4).
    for (int i = 0; i < rank; ++i) {
        const int ia = a.rank() - rank + i;
        const int ib = b.rank() - rank + i;
        const int64_t da = ia >= 0 ? a[ia] : 1;
        const int64_t db = ib >= 0 ? b[ib] : 1;
        if (da != db && da != 1 && db != 1) {
            throw ShapeError("shapes " + a.to_string() + " and " + b.to_string() + " do not broadcast");
        }
        // An extent of 1 gives way to the other one even when that is 0, so 1 against 0 becomes 0.
        dims[static_cast<size_t>(i)] = da == 1 ? db : da;
    }
    return Shape(dims);
}

// Strides of `x` seen with shape `out` (0 on broadcast axes).
std::array<int64_t, kMaxRank> broadcast_strides(const Shape& x, const Shape& out) {
    std::array<int64_t, kMaxRank> strides{};
    int64_t stride = 1;
    for (int i = out.rank() - 1; i >= 0; --i) {
        const int ix = x.rank() - out.rank() + i;
        const int64_t d = ix >= 0 ? x[ix] : 1;
        // A stride of 0 makes every step along the axis read the same element. For (3, 1) seen as
        // (2, 3, 4) the strides are 0, 1, 0.
        strides[static_cast<size_t>(i)] = d == 1 ? 0 : stride;
        stride *= d;
    }
    return strides;
}

// Equal shapes take a direct loop. Otherwise the output is walked in row-major order with one
// index per axis, and both source offsets are worked out from the broadcast strides for each
// element. `op` only names the operation in error messages.
template <class F>
Tensor binary(const Tensor& a, const Tensor& b, F f, const char* op) {
    require_f32(a, op);
    require_f32(b, op);
    if (a.shape() == b.shape()) {
        Tensor out = Tensor::zeros(a.shape());
        const float* pa = a.data();
        const float* pb = b.data();
        float* po = out.data();
        for (int64_t i = 0; i < a.numel(); ++i) po[i] = f(pa[i], pb[i]);
        return out;
    }
    const Shape shape = broadcast_shape(a.shape(), b.shape());
    const auto sa = broadcast_strides(a.shape(), shape);
    const auto sb = broadcast_strides(b.shape(), shape);
    Tensor out = Tensor::zeros(shape);
    float* po = out.data();
    const float* pa = a.data();
    const float* pb = b.data();
    std::array<int64_t, kMaxRank> idx{};
    const int rank = shape.rank();
    for (int64_t i = 0; i < out.numel(); ++i) {
        int64_t oa = 0;
        int64_t ob = 0;
        for (int d = 0; d < rank; ++d) {
            oa += idx[static_cast<size_t>(d)] * sa[static_cast<size_t>(d)];
            ob += idx[static_cast<size_t>(d)] * sb[static_cast<size_t>(d)];
        }
        po[i] = f(pa[oa], pb[ob]);
        // Counts the index up like an odometer: the last axis moves first, and an axis that
        // reaches its extent returns to 0 and carries into the one before it.
        for (int d = rank - 1; d >= 0; --d) {
            if (++idx[static_cast<size_t>(d)] < shape[d]) break;
            idx[static_cast<size_t>(d)] = 0;
        }
    }
    return out;
}

}  // namespace

Tensor transpose_0213(const Tensor& x) {
    require_f32(x, "transpose");
    if (x.rank() != 4) throw ShapeError("transpose (0, 2, 1, 3) of a tensor of shape " + x.shape().to_string());
    const int64_t a = x.dim(0), b = x.dim(1), c = x.dim(2), d = x.dim(3);
    Tensor out = Tensor::zeros({a, c, b, d});
    const float* src = x.data();
    float* dst = out.data();
    const auto row = static_cast<size_t>(d) * sizeof(float);
    // The last axis keeps its place, so rows of d floats move whole. With b = 2 and c = 3, source
    // row 3 (j = 1, k = 0) becomes row 1 of the output.
    for (int64_t i = 0; i < a; ++i)
        for (int64_t j = 0; j < b; ++j)
            for (int64_t k = 0; k < c; ++k)
                std::memcpy(dst + ((i * c + k) * b + j) * d, src + ((i * b + j) * c + k) * d, row);
    return out;
}

// Sees the tensor as outer × n × inner and copies one chunk per outer index. For shape (2, 5, 3),
// axis 1 and entries [1, 3), inner is 3 and chunks of 6 floats are read from offsets 3 and 18. An
// empty range is accepted and gives an extent of 0.
Tensor slice_axis(const Tensor& x, int axis, int64_t begin, int64_t end) {
    require_f32(x, "slice");
    const int ax = x.shape().normalise(axis);
    const int64_t n = x.dim(ax);
    if (begin < 0 || end > n || begin > end) {
        throw ShapeError("entries [" + std::to_string(begin) + ", " + std::to_string(end) + ") of axis " +
                         std::to_string(axis) + " of shape " + x.shape().to_string());
    }
    Shape shape = x.shape();
    shape.at(ax) = end - begin;
    Tensor out = Tensor::zeros(shape);
    int64_t outer = 1;
    for (int d = 0; d < ax; ++d) outer *= x.dim(d);
    const int64_t inner = n == 0 ? 0 : x.numel() / (outer * n);
    const float* src = x.data();
    float* dst = out.data();
    const auto chunk = static_cast<size_t>((end - begin) * inner);
    for (int64_t o = 0; o < outer && chunk > 0; ++o) {
        std::memcpy(dst + o * (end - begin) * inner, src + (o * n + begin) * inner, chunk * sizeof(float));
    }
    return out;
}

Tensor slice_last(const Tensor& x, int64_t begin, int64_t end) { return slice_axis(x, -1, begin, end); }

Tensor last_row(const Tensor& x) {
    require_f32(x, "last row");
    if (x.rank() < 2 || x.dim(-2) == 0) throw ShapeError("last row of shape " + x.shape().to_string());
    Shape shape = x.shape();
    const int64_t rows = shape[-2];
    const int64_t width = shape[-1];
    shape.at(-2) = 1;
    Tensor out = Tensor::zeros(shape);
    const int64_t outer = x.numel() / (rows * width);
    // Each block of rows × width floats gives up its final row: for shape (2, 4, 3) the copies
    // start at offsets 9 and 21.
    for (int64_t o = 0; o < outer; ++o) {
        std::memcpy(out.data() + o * width, x.data() + (o * rows + rows - 1) * width,
                    static_cast<size_t>(width) * sizeof(float));
    }
    return out;
}

Tensor concatenate(const std::vector<Tensor>& parts, int axis) {
    if (parts.empty()) throw ShapeError("concatenating no tensors");
    const Tensor& first = parts.front();
    require_f32(first, "concatenate");
    const int ax = first.shape().normalise(axis);
    Shape shape = first.shape();
    int64_t total = 0;
    for (const auto& p : parts) {
        require_f32(p, "concatenate");
        bool fits = p.rank() == first.rank();
        // The rank is compared first so that no axis a part lacks is asked for; the joined axis is
        // the one extent that may differ.
        for (int d = 0; fits && d < first.rank(); ++d) fits = d == ax || p.dim(d) == first.dim(d);
        if (!fits) {
            throw ShapeError("cannot concatenate " + first.shape().to_string() + " and " + p.shape().to_string() +
                             " on axis " + std::to_string(axis));
        }
        total += p.dim(ax);
    }
    shape.at(ax) = total;
    Tensor out = Tensor::zeros(shape);
    int64_t outer = 1;
    for (int d = 0; d < ax; ++d) outer *= shape[d];
    const int64_t inner = out.numel() / (outer * total);
    float* dst = out.data();
    // The output is filled front to back, taking one run from each part in turn for every outer
    // index. Joining (2, 1) and (2, 3) on axis 1 writes 1 and then 3 floats, twice.
    for (int64_t o = 0; o < outer; ++o) {
        for (const auto& p : parts) {
            const int64_t chunk = p.dim(ax) * inner;
            std::memcpy(dst, p.data() + o * chunk, static_cast<size_t>(chunk) * sizeof(float));
            dst += chunk;
        }
    }
    return out;
}

// Gives each part a new axis of extent 1 by reshaping, then joins along it: (2, 3) parts on axis 2
// become (2, 3, 1) and end as (2, 3, n). `axis` may equal the rank, which puts the new axis last,
// but a negative value is refused.
Tensor stack(const std::vector<Tensor>& parts, int axis) {
    if (parts.empty()) throw ShapeError("stacking no tensors");
    const Shape& s = parts.front().shape();
    if (axis < 0 || axis > s.rank() || s.rank() + 1 > kMaxRank) {
        throw ShapeError("cannot stack tensors of shape " + s.to_string() + " on axis " + std::to_string(axis));
    }
    std::vector<Tensor> expanded;
    expanded.reserve(parts.size());
    std::vector<int64_t> dims = s.to_vector();
    dims.insert(dims.begin() + axis, 1);
    for (const auto& p : parts) {
        if (!(p.shape() == s)) {
            throw ShapeError("cannot stack " + s.to_string() + " and " + p.shape().to_string());
        }
        expanded.push_back(p.reshape(Shape(dims)));
    }
    return concatenate(expanded, axis);
}

Tensor broadcast_to(const Tensor& x, const Shape& shape) {
    require_f32(x, "broadcast");
    // The joint shape must be the target itself. For x of shape (3) and a target of (1) it would
    // be (3), so that is an error, not a larger result.
    if (!(broadcast_shape(x.shape(), shape) == shape)) {
        throw ShapeError("cannot broadcast " + x.shape().to_string() + " to " + shape.to_string());
    }
    // Adding zeros lets the broadcasting loop do the repeating; values come through unchanged
    // except that -0.0 turns into +0.0.
    return add(x, Tensor::zeros(shape));
}

Tensor add(const Tensor& a, const Tensor& b) {
    return binary(a, b, [](float x, float y) { return x + y; }, "add");
}

Tensor mul(const Tensor& a, const Tensor& b) {
    return binary(a, b, [](float x, float y) { return x * y; }, "mul");
}

Tensor silu(const Tensor& x) {
    require_f32(x, "silu");
    Tensor out = Tensor::zeros(x.shape());
    const float* src = x.data();
    float* dst = out.data();
    // The product with the sigmoid is written as one quotient. For a strongly negative input such
    // as -100 the exponential overflows to infinity and the result is -0.0.
    for (int64_t i = 0; i < x.numel(); ++i) dst[i] = src[i] / (1.0f + std::exp(-src[i]));
    return out;
}

Tensor rms_norm(const Tensor& x, const Tensor& w, float eps) {
    require_f32(x, "rms_norm");
    require_f32(w, "rms_norm");
    const int64_t n = x.dim(-1);
    // Only the element count of w is compared, so a (1, n) weight is accepted like an (n) one.
    if (w.numel() != n) {
        throw ShapeError("rms_norm weight " + w.shape().to_string() + " for rows of " + x.shape().to_string());
    }
    Tensor out = Tensor::zeros(x.shape());
    const float* wp = w.data();
    const int64_t rows = x.numel() / n;
    for (int64_t r = 0; r < rows; ++r) {
        const float* src = x.data() + r * n;
        float* dst = out.data() + r * n;
        double ss = 0.0;  // a double sum keeps wide rows exact enough
        for (int64_t k = 0; k < n; ++k) ss += static_cast<double>(src[k]) * src[k];
        // A positive eps inside the root keeps a row of zeros from dividing by zero. With eps = 0
        // the row (3, 4) has a mean square of 12.5, so it is scaled by about 0.283 to (0.849,
        // 1.131) before w is applied.
        const auto inv = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + eps));
        for (int64_t k = 0; k < n; ++k) dst[k] = src[k] * inv * wp[k];
    }
    return out;
}

Tensor embedding(const Matrix& table, const Tensor& ids) {
    if (ids.dtype() != DType::I32 || ids.empty()) throw ShapeError("embedding needs int32 ids");
    // The feature axis is appended to the shape of `ids`, so the ids themselves must leave one of
    // the kMaxRank axes free.
    if (ids.rank() >= kMaxRank) throw ShapeError("embedding of ids of shape " + ids.shape().to_string());
    std::vector<int64_t> dims = ids.shape().to_vector();
    dims.push_back(table.cols());
    Tensor out = Tensor::zeros(Shape(dims));
    const int32_t* id = ids.ints();
    for (int64_t i = 0; i < ids.numel(); ++i) {
        // Each id is checked just before its row is read, as the id is used directly as a row
        // index; a bad one abandons the partly filled output.
        if (id[i] < 0 || id[i] >= table.rows()) {
            throw ShapeError("id " + std::to_string(id[i]) + " outside a table of " + std::to_string(table.rows()) +
                             " rows");
        }
        table.row_f32(id[i], out.data() + i * table.cols());
    }
    return out;
}

}  // namespace orvane::tts::neural
