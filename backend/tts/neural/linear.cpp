#include "tts/neural/linear.h"

#include <string>
#include <utility>

namespace orvane::tts::neural {

Linear::Linear(Matrix weight, Tensor bias) : w_(std::move(weight)), bias_(std::move(bias)) {
    if (!bias_.empty() && (bias_.dtype() != DType::F32 || bias_.numel() != w_.rows())) {
        throw ShapeError("bias " + bias_.shape().to_string() + " for a projection to " + std::to_string(w_.rows()) +
                         " features");
    }
}

Tensor Linear::operator()(const Tensor& x) const { return apply(x, matmul_transposed); }

Tensor Linear::rowwise(const Tensor& x) const { return apply(x, matmul_rows); }

Tensor Linear::apply(const Tensor& x, void (*product)(const Matrix&, const float*, int64_t, float*)) const {
    if (x.empty() || x.dtype() != DType::F32 || x.dim(-1) != w_.cols()) {
        throw ShapeError("projection of " + std::to_string(w_.cols()) + " features applied to shape " +
                         x.shape().to_string());
    }
    Shape shape = x.shape();
    shape.at(-1) = w_.rows();
    Tensor y = Tensor::zeros(shape);
    const int64_t n = x.numel() / w_.cols();
    product(w_, x.data(), n, y.data());
    if (!bias_.empty()) {
        const float* b = bias_.data();
        float* out = y.data();
        for (int64_t r = 0; r < n; ++r)
            for (int64_t o = 0; o < w_.rows(); ++o) out[r * w_.rows() + o] += b[o];
    }
    return y;
}

}  // namespace orvane::tts::neural
