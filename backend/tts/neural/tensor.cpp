/*
 * Builds tensors so that the number of stored elements agrees with the shape, and reports misfits
 * as ShapeError. Shape validates extents and resolves axes. The Tensor factories size or check
 * their storage against its numel() and fill one of two vectors, the one that dtype_ names. The
 * data accessors then test dtype_ before they hand out a pointer, so a mismatched read throws
 * instead of returning an empty vector's pointer.
 */
#include "tts/neural/tensor.h"

#include <utility>

namespace orvane::tts::neural {

Shape::Shape(std::initializer_list<int64_t> dims) : Shape(std::vector<int64_t>(dims)) {}

Shape::Shape(const std::vector<int64_t>& dims) {
    // Must come before the loop: rank_ indexes the fixed array dims_, and a fifth extent would be
    // written past its end.
    if (dims.size() > static_cast<size_t>(kMaxRank)) {
        throw ShapeError("tensor with " + std::to_string(dims.size()) + " axes: at most 4 are supported");
    }
    for (const int64_t d : dims) {
        // Zero is a valid extent and makes numel() zero.
        if (d < 0) throw ShapeError("negative extent in a tensor shape");
        dims_[static_cast<size_t>(rank_++)] = d;
    }
}

int64_t Shape::numel() const {
    int64_t n = 1;
    for (int i = 0; i < rank_; ++i) n *= dims_[static_cast<size_t>(i)];
    // The empty product would be 1. Rank 0 counts as 0 instead, which matches the empty storage of
    // a default Tensor: {2, 3} gives 6, () gives 0.
    return rank_ == 0 ? 0 : n;
}

int Shape::normalise(int axis) const {
    // For rank 3, -1 becomes 2 and -3 becomes 0, while -4 becomes -1 and is refused, as is 3.
    const int a = axis < 0 ? axis + rank_ : axis;
    if (a < 0 || a >= rank_) {
        throw ShapeError("axis " + std::to_string(axis) + " out of range for shape " + to_string());
    }
    return a;
}

std::string Shape::to_string() const {
    std::string s = "(";
    for (int i = 0; i < rank_; ++i) {
        if (i > 0) s += ", ";
        s += std::to_string(dims_[static_cast<size_t>(i)]);
    }
    return s + ")";
}

bool Shape::operator==(const Shape& other) const {
    if (rank_ != other.rank_) return false;
    for (int i = 0; i < rank_; ++i) {
        if (dims_[static_cast<size_t>(i)] != other.dims_[static_cast<size_t>(i)]) return false;
    }
    return true;
}

Tensor Tensor::zeros(const Shape& shape, DType dtype) {
    Tensor t;
    t.shape_ = shape;
    t.dtype_ = dtype;
    if (dtype == DType::F32) {
        t.floats_.assign(static_cast<size_t>(shape.numel()), 0.0f);
    } else {
        t.ints_.assign(static_cast<size_t>(shape.numel()), 0);
    }
    return t;
}

Tensor Tensor::full(const Shape& shape, float value) {
    Tensor t;
    t.shape_ = shape;
    t.floats_.assign(static_cast<size_t>(shape.numel()), value);
    return t;
}

Tensor Tensor::from(const Shape& shape, std::vector<float> values) {
    // A rank-0 shape has numel() 0, so it takes only an empty list; a single value needs shape
    // {1}.
    if (static_cast<int64_t>(values.size()) != shape.numel()) {
        throw ShapeError(std::to_string(values.size()) + " values do not fill shape " + shape.to_string());
    }
    Tensor t;
    t.shape_ = shape;
    t.floats_ = std::move(values);
    return t;
}

Tensor Tensor::from_ints(const Shape& shape, std::vector<int32_t> values) {
    if (static_cast<int64_t>(values.size()) != shape.numel()) {
        throw ShapeError(std::to_string(values.size()) + " values do not fill shape " + shape.to_string());
    }
    Tensor t;
    t.shape_ = shape;
    // The default is F32, so without this line ints() would throw on the new tensor.
    t.dtype_ = DType::I32;
    t.ints_ = std::move(values);
    return t;
}

float* Tensor::data() {
    if (dtype_ != DType::F32) throw ShapeError("float data of an int32 tensor");
    return floats_.data();
}

const float* Tensor::data() const {
    if (dtype_ != DType::F32) throw ShapeError("float data of an int32 tensor");
    return floats_.data();
}

int32_t* Tensor::ints() {
    if (dtype_ != DType::I32) throw ShapeError("index data of a float tensor");
    return ints_.data();
}

const int32_t* Tensor::ints() const {
    if (dtype_ != DType::I32) throw ShapeError("index data of a float tensor");
    return ints_.data();
}

Tensor Tensor::reshape(const Shape& shape) const& {
    Tensor copy = *this;
    // The cast to an rvalue selects the overload below; a plain copy.reshape(shape) would call
    // this one again without end.
    return std::move(copy).reshape(shape);
}

Tensor Tensor::reshape(const Shape& shape) && {
    // Checked before the move, so a refused reshape leaves the source tensor intact.
    if (shape.numel() != numel()) {
        throw ShapeError("cannot reshape " + shape_.to_string() + " to " + shape.to_string());
    }
    Tensor t = std::move(*this);
    t.shape_ = shape;
    return t;
}

}  // namespace orvane::tts::neural
