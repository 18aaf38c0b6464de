#pragma once
// Standard Gumbel noise −log(−log U) from a seeded generator, so that a
// seed repeats a sampled generation exactly. Adding it to scaled logits and
// taking the largest entry draws from their softmax (the Gumbel-max method).
#include <cstdint>

#include "tts/neural/tensor.h"

namespace orvane::tts::qwen {

class GumbelNoise {
public:
    explicit GumbelNoise(uint64_t seed) : state_(seed) {}
    // A float tensor of `shape`, every entry drawn afresh.
    tts::neural::Tensor draw(const tts::neural::Shape& shape);

private:
    double uniform();  // in (0, 1), never 0 or 1
    uint64_t state_;
};

}  // namespace orvane::tts::qwen
