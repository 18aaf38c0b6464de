#pragma once
// Random weights at published model sizes, made in memory for benchmarks
// (no file is written). Values are uniform in ±scale from SplitMix64.
#include <cmath>
#include <cstdint>
#include <memory>

#include "tts/neural/half.h"
#include "tts/neural/layer.h"
#include "tts/neural/matrix.h"
#include "tts/qwen/qwen_config.h"

namespace tts_fixtures {

class RandomWeights {
public:
    RandomWeights(uint64_t seed, orvane::tts::neural::WeightType type) : state_(seed), type_(type) {}

    float next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        return static_cast<float>(static_cast<double>(z >> 11) * 0x1.0p-53 * 2.0 - 1.0);
    }

    // A BF16 or F32 matrix, as the weight type given at construction.
    orvane::tts::neural::Matrix matrix(int64_t rows, int64_t cols, float scale) {
        const auto n = static_cast<size_t>(rows * cols);
        if (type_ == orvane::tts::neural::WeightType::BF16) {
            std::shared_ptr<uint16_t[]> data(new uint16_t[n]);
            for (size_t i = 0; i < n; ++i) data[i] = orvane::tts::neural::f32_to_bf16(next() * scale);
            return orvane::tts::neural::Matrix(type_, rows, cols, data.get(), std::shared_ptr<const void>(data, data.get()));
        }
        std::shared_ptr<float[]> data(new float[n]);
        for (size_t i = 0; i < n; ++i) data[i] = next() * scale;
        return orvane::tts::neural::Matrix(orvane::tts::neural::WeightType::F32, rows, cols, data.get(),
                              std::shared_ptr<const void>(data, data.get()));
    }

    // One decoder layer of `c`, norms at 1, projections scaled by 1/√width.
    orvane::tts::neural::LayerWeights layer(const orvane::tts::qwen::StackConfig& c) {
        const int64_t d = c.hidden_size, q = c.num_attention_heads * c.head_dim, kv = c.num_key_value_heads * c.head_dim;
        const float s = 1.0f / std::sqrt(static_cast<float>(d));
        auto ones = [](int64_t n) { return orvane::tts::neural::Tensor::full({n}, 1.0f); };
        orvane::tts::neural::LayerWeights w;
        w.q_proj = matrix(q, d, s);
        w.k_proj = matrix(kv, d, s);
        w.v_proj = matrix(kv, d, s);
        w.o_proj = matrix(d, q, s);
        w.q_norm = ones(c.head_dim);
        w.k_norm = ones(c.head_dim);
        w.input_layernorm = ones(d);
        w.post_attention_layernorm = ones(d);
        w.gate_proj = matrix(c.intermediate_size, d, s);
        w.up_proj = matrix(c.intermediate_size, d, s);
        w.down_proj = matrix(d, c.intermediate_size, s);
        return w;
    }

private:
    uint64_t state_;
    orvane::tts::neural::WeightType type_;
};

}  // namespace tts_fixtures
