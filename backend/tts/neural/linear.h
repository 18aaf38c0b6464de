#pragma once
// A projection x · Wᵀ (+ bias) over the last axis, with W kept as stored.
#include <cstdint>

#include "tts/neural/matrix.h"
#include "tts/neural/tensor.h"

namespace orvane::tts::neural {

class Linear {
public:
    Linear() = default;
    // `bias`, when not empty, has one value per output row of `weight`.
    explicit Linear(Matrix weight, Tensor bias = {});

    // x: (…, in) -> (…, out).
    Tensor operator()(const Tensor& x) const;
    // The same, each output row a function of its own input row alone, bit
    // for bit whatever rows are beside it (matmul_rows).
    Tensor rowwise(const Tensor& x) const;

    const Matrix& weight() const { return w_; }
    const Tensor& bias() const { return bias_; }
    int64_t in_features() const { return w_.cols(); }
    int64_t out_features() const { return w_.rows(); }

private:
    Tensor apply(const Tensor& x, void (*product)(const Matrix&, const float*, int64_t, float*)) const;

    Matrix w_;
    Tensor bias_;
};

}  // namespace orvane::tts::neural
