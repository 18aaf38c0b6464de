#pragma once
// Reference formulations in libtorch of the tensor layer's operations and of
// the decoder layer, written out with separate projections. Only the oracle
// tests include this; nothing else links libtorch.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "tts/neural/attention.h"
#include "tts/neural/layer.h"
#include "tts/neural/safetensors.h"
#include "tts/neural/tensor.h"

namespace torch_reference {

using orvane::tts::neural::LayerConfig;
using orvane::tts::neural::Tensor;
using orvane::tts::neural::WeightStore;
using orvane::tts::neural::rope_inv_freq;

inline torch::Tensor to_torch(const Tensor& t) {
    auto values = t.values();
    return torch::from_blob(values.data(), t.shape().to_vector(), torch::kFloat32).clone();
}

inline std::vector<float> values_of(const torch::Tensor& t) {
    const torch::Tensor c = t.contiguous().to(torch::kFloat32);
    return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

inline torch::Tensor torch_rope(const torch::Tensor& x, int64_t offset, const std::vector<float>& inv) {
    const int64_t len = x.size(2);
    const torch::Tensor pos = torch::arange(offset, offset + len, torch::kFloat32);
    const torch::Tensor freqs = torch::outer(pos, torch::tensor(inv));
    const torch::Tensor emb = torch::cat({freqs, freqs}, -1);
    const int64_t half = x.size(3) / 2;
    const torch::Tensor rotated = torch::cat({-x.slice(3, half), x.slice(3, 0, half)}, -1);
    return x * emb.cos() + rotated * emb.sin();
}

inline torch::Tensor torch_attention(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v, double scale,
                              bool causal) {
    const int64_t group = q.size(1) / k.size(1);
    const torch::Tensor kr = k.repeat_interleave(group, 1);
    const torch::Tensor vr = v.repeat_interleave(group, 1);
    torch::Tensor scores = torch::matmul(q, kr.transpose(-2, -1)) * scale;
    if (causal) {
        const int64_t len = q.size(2), keys = k.size(2);
        // Bottom-right alignment: query i sees keys up to keys - len + i.
        const torch::Tensor banned = torch::ones({len, keys}, torch::kBool).triu(keys - len + 1);
        scores = scores.masked_fill(banned, -std::numeric_limits<float>::infinity());
    }
    return torch::matmul(torch::softmax(scores, -1), vr);
}

// The decoder layer written out with separate projections.
inline torch::Tensor torch_layer(const WeightStore& s, const std::string& p, const LayerConfig& c, const torch::Tensor& x,
                          int64_t offset) {
    auto w = [&](const std::string& name) { return to_torch(s.tensor(p + name)); };
    auto norm = [&](const torch::Tensor& t, const torch::Tensor& weight) {
        return t * torch::rsqrt(t.pow(2).mean(-1, true) + c.rms_eps) * weight;
    };
    const int64_t len = x.size(1);
    const bool qk_norm = s.contains(p + "self_attn.q_norm.weight");
    const auto inv = c.rope_inv_freq.empty() ? rope_inv_freq(c.head_dim, c.rope_theta) : c.rope_inv_freq;
    const torch::Tensor h = norm(x, w("input_layernorm.weight"));
    torch::Tensor q = torch::matmul(h, w("self_attn.q_proj.weight").t()).view({1, len, c.num_heads, c.head_dim});
    torch::Tensor k = torch::matmul(h, w("self_attn.k_proj.weight").t()).view({1, len, c.num_kv_heads, c.head_dim});
    torch::Tensor v = torch::matmul(h, w("self_attn.v_proj.weight").t()).view({1, len, c.num_kv_heads, c.head_dim});
    if (qk_norm) {
        q = norm(q, w("self_attn.q_norm.weight"));
        k = norm(k, w("self_attn.k_norm.weight"));
    }
    q = torch_rope(q.transpose(1, 2), offset, inv);
    k = torch_rope(k.transpose(1, 2), offset, inv);
    const torch::Tensor o = torch_attention(q, k, v.transpose(1, 2), 1.0 / std::sqrt(static_cast<double>(c.head_dim)), true);
    const torch::Tensor x1 =
        x + torch::matmul(o.transpose(1, 2).reshape({1, len, c.num_heads * c.head_dim}), w("self_attn.o_proj.weight").t());
    const torch::Tensor h2 = norm(x1, w("post_attention_layernorm.weight"));
    const torch::Tensor gate = torch::matmul(h2, w("mlp.gate_proj.weight").t());
    const torch::Tensor up = torch::matmul(h2, w("mlp.up_proj.weight").t());
    return x1 + torch::matmul(torch::silu(gate) * up, w("mlp.down_proj.weight").t());
}

}  // namespace torch_reference
