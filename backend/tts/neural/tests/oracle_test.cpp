// Our operations against libtorch on seeded data; libtorch computes from the
// same (widened) weights with its own, unfused formulation.
#include <gtest/gtest.h>

#include <torch/torch.h>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/tts_fixtures.h"
#include "test_support.h"
#include "tts/neural/layer.h"
#include "tts/neural/ops.h"
#include "tts/neural/safetensors.h"

namespace neural {
namespace {

using neural_test::close;

torch::Tensor to_torch(const Tensor& t) {
    auto values = t.values();
    return torch::from_blob(values.data(), t.shape().to_vector(), torch::kFloat32).clone();
}

std::vector<float> values_of(const torch::Tensor& t) {
    const torch::Tensor c = t.contiguous().to(torch::kFloat32);
    return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

Tensor seeded(const Shape& shape, uint64_t seed, float scale = 1.0f) {
    tts_fixtures::SeededValues rnd(seed);
    return Tensor::from(shape, rnd.take(static_cast<size_t>(shape.numel()), scale));
}

TEST(Oracle, LinearOnOneRowAndOnSeveral) {
    for (const WeightType type : {WeightType::F32, WeightType::BF16, WeightType::F16}) {
        tts_fixtures::SeededValues rnd(31);
        const int64_t out = 96, in = 200;
        tts_fixtures::FixtureTensor ft{"w", type, {out, in}, rnd.take(static_cast<size_t>(out * in), 0.1f)};
        const orvane::testing::TempDir dir;
        tts_fixtures::write_safetensors(dir / "w.safetensors", {ft, {"b", WeightType::F32, {out}, rnd.take(96, 1.0f)}});
        const auto store = WeightStore::open(dir / "w.safetensors");
        const Linear lin(store.matrix("w"), store.tensor("b"));
        const torch::Tensor tw = to_torch(store.tensor("w"));
        const torch::Tensor tb = to_torch(store.tensor("b"));
        for (const int64_t rows : {1, 5}) {
            SCOPED_TRACE(std::string(weight_type_name(type)) + " rows " + std::to_string(rows));
            const Tensor x = seeded({1, rows, in}, 40 + static_cast<uint64_t>(rows));
            EXPECT_TRUE(close(lin(x).values(), values_of(torch::matmul(to_torch(x), tw.t()) + tb), 1e-5));
        }
    }
}

TEST(Oracle, RmsNormAndSilu) {
    const Tensor x = seeded({2, 3, 64}, 1, 3.0f);
    const Tensor w = seeded({64}, 2);
    const torch::Tensor tx = to_torch(x);
    const torch::Tensor want = tx * torch::rsqrt(tx.pow(2).mean(-1, true) + 1e-6) * to_torch(w);
    EXPECT_TRUE(close(rms_norm(x, w, 1e-6f).values(), values_of(want), 1e-5));
    EXPECT_TRUE(close(silu(x).values(), values_of(torch::silu(tx)), 1e-5));
}

torch::Tensor torch_rope(const torch::Tensor& x, int64_t offset, const std::vector<float>& inv) {
    const int64_t len = x.size(2);
    const torch::Tensor pos = torch::arange(offset, offset + len, torch::kFloat32);
    const torch::Tensor freqs = torch::outer(pos, torch::tensor(inv));
    const torch::Tensor emb = torch::cat({freqs, freqs}, -1);
    const int64_t half = x.size(3) / 2;
    const torch::Tensor rotated = torch::cat({-x.slice(3, half), x.slice(3, 0, half)}, -1);
    return x * emb.cos() + rotated * emb.sin();
}

TEST(Oracle, RopeAtOffsetsZeroAndFive) {
    const Tensor q = seeded({1, 4, 6, 16}, 3);
    for (const double base : {10000.0, 1000000.0}) {
        const auto inv = rope_inv_freq(16, base);
        for (const int64_t offset : {0, 5}) {
            SCOPED_TRACE("offset " + std::to_string(offset));
            EXPECT_TRUE(close(rope(q, offset, inv).values(), values_of(torch_rope(to_torch(q), offset, inv)), 1e-5));
        }
    }
}

torch::Tensor torch_attention(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v, double scale,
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

TEST(Oracle, GroupedQueryAttentionWithAndWithoutMask) {
    const Tensor q = seeded({1, 8, 3, 16}, 5);
    const Tensor k = seeded({1, 2, 7, 16}, 6);
    const Tensor v = seeded({1, 2, 7, 16}, 7);
    for (const bool causal : {false, true}) {
        SCOPED_TRACE(causal ? "causal" : "no mask");
        const Tensor got = attention(q, KVView::of(k), KVView::of(v), 0.25f, causal ? Mask::Causal : Mask::None);
        EXPECT_TRUE(close(got.values(), values_of(torch_attention(to_torch(q), to_torch(k), to_torch(v), 0.25, causal)), 1e-5));
    }
}

// The decoder layer written out with separate projections.
torch::Tensor torch_layer(const WeightStore& s, const std::string& p, const LayerConfig& c, const torch::Tensor& x,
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

TEST(Oracle, WholeLayer) {
    for (const bool qwen : {true, false}) {
        SCOPED_TRACE(qwen ? "Qwen3 layer" : "Llama layer with scaled frequencies");
        tts_fixtures::ModelShape shape;
        shape.hidden = 64;
        shape.heads = 4;
        shape.kv_heads = 2;
        shape.head_dim = 16;
        shape.inter = 96;
        shape.qk_norm = qwen;
        const orvane::testing::TempDir dir;
        tts_fixtures::write_fixture(12, dir.path(), 1, shape);
        const auto store = WeightStore::open(dir.path());
        LayerConfig cfg = tts_fixtures::layer_config(shape);
        if (!qwen) {
            cfg.rope_inv_freq = rope_inv_freq(shape.head_dim, 500000.0);
            for (auto& f : cfg.rope_inv_freq) f *= 0.125f;
        }
        const Layer layer(load_layer_weights(store, "model.layers.1."), cfg);
        const Tensor x = seeded({1, 6, shape.hidden}, 13);
        for (const int64_t offset : {0, 5}) {
            const Tensor got = layer(x, offset, Mask::Causal);
            const torch::Tensor want = torch_layer(store, "model.layers.1.", cfg, to_torch(x), offset);
            EXPECT_TRUE(close(got.values(), values_of(want), 1e-4)) << "offset " << offset;
        }
    }
}

}  // namespace
}  // namespace neural
