// Our operations against libtorch on seeded data; libtorch computes from the
// same (widened) weights with its own, unfused formulation.
#include <gtest/gtest.h>

#include <torch/torch.h>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/torch_reference.h"
#include "orvane/testing/tts_fixtures.h"
#include "orvane/testing/float_close.h"
#include "tts/neural/layer.h"
#include "tts/neural/ops.h"
#include "tts/neural/safetensors.h"

namespace orvane::tts::neural {
namespace {

using neural_test::close;
using namespace torch_reference;

// Builds its own generator, so a tensor depends only on shape, seed and scale and not on the order
// of the tests.
Tensor seeded(const Shape& shape, uint64_t seed, float scale = 1.0f) {
    tts_fixtures::SeededValues rnd(seed);
    return Tensor::from(shape, rnd.take(static_cast<size_t>(shape.numel()), scale));
}

TEST(Oracle, LinearOnOneRowAndOnSeveral) {
    for (const WeightType type : {WeightType::F32, WeightType::BF16, WeightType::F16}) {
        tts_fixtures::SeededValues rnd(31);
        const int64_t out = 96, in = 200;
        // The weights are drawn before the bias from one generator, so each of the three types
        // starts from the same float values.
        tts_fixtures::FixtureTensor ft{"w", type, {out, in}, rnd.take(static_cast<size_t>(out * in), 0.1f)};
        const orvane::testing::TempDir dir;
        tts_fixtures::write_safetensors(dir / "w.safetensors", {ft, {"b", WeightType::F32, {out}, rnd.take(96, 1.0f)}});
        const auto store = WeightStore::open(dir / "w.safetensors");
        const Linear lin(store.matrix("w"), store.tensor("b"));
        // Taken from the store and not from ft: libtorch then computes with the weights as they
        // were stored, and the rounding to 16 bits does not count as an error of the product.
        const torch::Tensor tw = to_torch(store.tensor("w"));
        const torch::Tensor tb = to_torch(store.tensor("b"));
        for (const int64_t rows : {1, 5}) {
            SCOPED_TRACE(std::string(weight_type_name(type)) + " rows " + std::to_string(rows));
            const Tensor x = seeded({1, rows, in}, 40 + static_cast<uint64_t>(rows));
            // The matrix is stored as {out, in}, so libtorch multiplies by its transpose: {1,
            // rows, 200} becomes {1, rows, 96}, and the 96 bias values are added to every row.
            EXPECT_TRUE(close(lin(x).values(), values_of(torch::matmul(to_torch(x), tw.t()) + tb), 1e-5));
        }
    }
}

// The 8-bit product against libtorch's own product over the dequantised
// weights, on one row and many and on columns that end inside a block; the
// kernel's 16-bit rounding of the activations stays within 1e-4.
TEST(Oracle, EightBitProductsMatchTorchOnTheirDequantisedWeights) {
    tts_fixtures::SeededValues rnd(32);
    for (const auto& [out, in] : {std::pair<int64_t, int64_t>{96, 200}, {33, 1000}, {1, 64}}) {
        const Tensor w = Tensor::from({out, in}, rnd.take(static_cast<size_t>(out * in), 0.1f));
        const Matrix q = Matrix::from_tensor(w).converted(WeightType::Q8_0);
        // Converted back from the 8-bit form, so both sides share the quantisation loss and only
        // the product itself is compared.
        const torch::Tensor tw = to_torch(q.to_tensor());
        const Linear lin(q);
        for (const int64_t rows : {1, 3, 17}) {
            SCOPED_TRACE(std::to_string(out) + "x" + std::to_string(in) + " rows " + std::to_string(rows));
            const Tensor x = seeded({1, rows, in}, 50 + static_cast<uint64_t>(rows));
            EXPECT_TRUE(close(lin(x).values(), values_of(torch::matmul(to_torch(x), tw.t())), 1e-4));
        }
    }
}

TEST(Oracle, RmsNormAndSilu) {
    const Tensor x = seeded({2, 3, 64}, 1, 3.0f);
    const Tensor w = seeded({64}, 2);
    const torch::Tensor tx = to_torch(x);
    // Epsilon is added to the mean of squares, inside the root. The mean runs over the last axis
    // and keeps it, so it broadcasts over the row. A row {3, 4} has mean 12.5 and becomes about
    // {0.849, 1.131} before the weights.
    const torch::Tensor want = tx * torch::rsqrt(tx.pow(2).mean(-1, true) + 1e-6) * to_torch(w);
    EXPECT_TRUE(close(rms_norm(x, w, 1e-6f).values(), values_of(want), 1e-5));
    EXPECT_TRUE(close(silu(x).values(), values_of(torch::silu(tx)), 1e-5));
}

TEST(Oracle, RopeAtOffsetsZeroAndFive) {
    const Tensor q = seeded({1, 4, 6, 16}, 3);
    for (const double base : {10000.0, 1000000.0}) {
        const auto inv = rope_inv_freq(16, base);
        // The six rows of q stand at positions 0 to 5, then at 5 to 10.
        for (const int64_t offset : {0, 5}) {
            SCOPED_TRACE("offset " + std::to_string(offset));
            EXPECT_TRUE(close(rope(q, offset, inv).values(), values_of(torch_rope(to_torch(q), offset, inv)), 1e-5));
        }
    }
}

TEST(Oracle, GroupedQueryAttentionWithAndWithoutMask) {
    // Each of the 2 key/value heads serves 4 query heads. The 7 keys against 3 queries stand for 4
    // positions already cached, which the causal mask must not hide. The factor 0.25 is 1 /
    // sqrt(16) for heads of width 16.
    const Tensor q = seeded({1, 8, 3, 16}, 5);
    const Tensor k = seeded({1, 2, 7, 16}, 6);
    const Tensor v = seeded({1, 2, 7, 16}, 7);
    for (const bool causal : {false, true}) {
        SCOPED_TRACE(causal ? "causal" : "no mask");
        const Tensor got = attention(q, KVView::of(k), KVView::of(v), 0.25f, causal ? Mask::Causal : Mask::None);
        EXPECT_TRUE(close(got.values(), values_of(torch_attention(to_torch(q), to_torch(k), to_torch(v), 0.25, causal)), 1e-5));
    }
}

TEST(Oracle, WholeLayer) {
    for (const bool qwen : {true, false}) {
        SCOPED_TRACE(qwen ? "Qwen3 layer" : "Llama layer with scaled frequencies");
        tts_fixtures::ModelShape shape;
        // The shape has to be complete before write_fixture and layer_config, which both read it.
        // 4 heads of width 16 make up the 64 hidden values.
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
            // Turns the rotation eight times slower, so position 8 gets the angle position 1 had
            // before. The layer and the reference both receive this table through cfg, so a layer
            // that worked out its own frequencies would differ.
            for (auto& f : cfg.rope_inv_freq) f *= 0.125f;
        }
        const Layer layer(load_layer_weights(store, "model.layers.1."), cfg);
        const Tensor x = seeded({1, 6, shape.hidden}, 13);
        for (const int64_t offset : {0, 5}) {
            // No cache is passed, so offset 5 only moves the positions. The bound of 1e-4 is ten
            // times that of the single float operations above, as rounding adds up through the
            // layer.
            const Tensor got = layer(x, offset, Mask::Causal);
            const torch::Tensor want = torch_layer(store, "model.layers.1.", cfg, to_torch(x), offset);
            EXPECT_TRUE(close(got.values(), values_of(want), 1e-4)) << "offset " << offset;
        }
    }
}

}  // namespace
}  // namespace orvane::tts::neural
