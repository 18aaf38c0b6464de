#pragma once
// Dense row-major tensors of at most four axes: float32 for activations and
// weights that were widened on load, int32 for token and code indices.
// Evaluation is eager: every operation computes its result when called.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::tts::neural {

constexpr int kMaxRank = 4;

enum class DType { F32, I32 };

// Raised for shapes that do not fit an operation; the text names both shapes.
class ShapeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class Shape {
public:
    Shape() = default;
    Shape(std::initializer_list<int64_t> dims);
    explicit Shape(const std::vector<int64_t>& dims);

    int rank() const { return rank_; }
    // Negative axes count from the end, as in the array libraries.
    int64_t operator[](int axis) const { return dims_[static_cast<size_t>(normalise(axis))]; }
    int64_t& at(int axis) { return dims_[static_cast<size_t>(normalise(axis))]; }
    int64_t numel() const;
    int normalise(int axis) const;
    std::vector<int64_t> to_vector() const { return {dims_.begin(), dims_.begin() + rank_}; }
    std::string to_string() const;

    bool operator==(const Shape& other) const;

private:
    std::array<int64_t, kMaxRank> dims_{};
    int rank_ = 0;
};

class Tensor {
public:
    Tensor() = default;

    static Tensor zeros(const Shape& shape, DType dtype = DType::F32);
    static Tensor full(const Shape& shape, float value);
    static Tensor from(const Shape& shape, std::vector<float> values);
    static Tensor from_ints(const Shape& shape, std::vector<int32_t> values);

    const Shape& shape() const { return shape_; }
    DType dtype() const { return dtype_; }
    int rank() const { return shape_.rank(); }
    int64_t dim(int axis) const { return shape_[axis]; }
    int64_t numel() const { return shape_.numel(); }
    bool empty() const { return shape_.rank() == 0; }

    // Float data; throws for an int32 tensor.
    float* data();
    const float* data() const;
    // Index data; throws for a float tensor.
    int32_t* ints();
    const int32_t* ints() const;

    // Values as a flat list (for tests and small results).
    std::vector<float> values() const { return floats_; }
    std::vector<int32_t> int_values() const { return ints_; }

    // Same data, other shape (the element count must match). Reshaping an
    // rvalue moves its storage instead of copying it.
    Tensor reshape(const Shape& shape) const&;
    Tensor reshape(const Shape& shape) &&;

private:
    Shape shape_;
    DType dtype_ = DType::F32;
    std::vector<float> floats_;
    std::vector<int32_t> ints_;
};

}  // namespace orvane::tts::neural
