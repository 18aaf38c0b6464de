// The talker step and the code predictor loop against a libtorch
// composition of the same (widened) weights with unfused layers.
#include <gtest/gtest.h>

#include <torch/torch.h>

#include "orvane/testing/float_close.h"
#include "orvane/testing/torch_reference.h"
#include "qwen_test_support.h"
#include "tts/neural/safetensors.h"
#include "tts/qwen/qwen_constants.h"

namespace orvane::tts::qwen {
namespace {

using tts::neural::Tensor;
using tts::neural::WeightStore;
using neural_test::close;
using torch_reference::to_torch;
using torch_reference::torch_layer;
using torch_reference::values_of;

// Recomputes the model from the stored weights, looked up by name on each use, and keeps no cache
// or other state between calls. The test fills it by position, so the store must stay the first
// member and the config the second.
struct Reference {
    WeightStore store;
    QwenConfig cfg;

    torch::Tensor w(const std::string& name) const { return to_torch(store.tensor(name)); }
    torch::Tensor norm(const torch::Tensor& x, const std::string& name, double eps) const {
        // Divides by the root mean square of the last dimension, then scales by the weight. For
        // (3, 4) the mean square is 12.5, giving about (0.85, 1.13) before the weight. The eps
        // under the root keeps a row of zeros finite.
        return x * torch::rsqrt(x.pow(2).mean(-1, true) + eps) * w(name);
    }
    torch::Tensor stack(const torch::Tensor& x, const std::string& prefix, const StackConfig& c) const {
        torch::Tensor y = x;
        for (int64_t i = 0; i < c.num_hidden_layers; ++i) {
            // The prefix ends in a dot and the layer number follows it, as in
            // "talker.model.layers.0.".
            y = torch_layer(store, prefix + std::to_string(i) + ".", c.layer_config(), y, 0);
        }
        return y;
    }
    // The whole sequence at once; the last row's logits and normed state.
    std::pair<torch::Tensor, torch::Tensor> talker(const torch::Tensor& x) const {
        const auto& tc = cfg.talker_config;
        const torch::Tensor y = stack(x, "talker.model.layers.", tc);
        // Slicing, unlike indexing, keeps the row dimension, so the state has the shape {1, 1,
        // width}.
        const torch::Tensor h = norm(y.slice(1, y.size(1) - 1), "talker.model.norm.weight", tc.rms_norm_eps);
        return {torch::matmul(h, w("talker.codec_head.weight").t()), h};
    }
    torch::Tensor proj(const torch::Tensor& x) const {
        const std::string p = "talker.code_predictor.small_to_mtp_projection.";
        // A model without this weight feeds its rows to the predictor unchanged; the bias is
        // optional as well.
        if (!store.contains(p + "weight")) return x;
        torch::Tensor y = torch::matmul(x, w(p + "weight").t());
        return store.contains(p + "bias") ? y + w(p + "bias") : y;
    }
    // Takes one row of logits with at least TOP_K entries, as topk fails on fewer. Values equal to
    // the smallest kept one stay in, so ties can leave more than TOP_K candidates. Dropped entries
    // are minus infinity before the noise is added, so finite noise cannot bring them back.
    static int64_t pick(const torch::Tensor& logits, double inv_temp, const torch::Tensor& noise) {
        const torch::Tensor x = logits * inv_temp;
        const torch::Tensor kth = std::get<0>(x.topk(TOP_K, -1)).min();
        const torch::Tensor kept = x.masked_fill(x < kth, -std::numeric_limits<float>::infinity());
        return (kept + noise).argmax(-1).item<int64_t>();
    }
    std::pair<std::vector<int32_t>, torch::Tensor> cp_loop(const torch::Tensor& hidden, int32_t tok,
                                                           const torch::Tensor& noise, double inv_temp) const {
        const auto& tc = cfg.talker_config;
        const auto& cc = tc.code_predictor_config;
        const std::string p = "talker.code_predictor.";
        const torch::Tensor e0 = w("talker.model.codec_embedding.weight").index({tok}).view({1, 1, -1});
        // The sequence starts with two rows, the talker's state and the embedding of its code,
        // both projected.
        torch::Tensor seq = proj(torch::cat({hidden, e0}, 1));
        std::vector<int32_t> codes{tok};
        torch::Tensor sum = e0;
        // The first code is given, so four groups take three rounds and one group takes none.
        for (int64_t i = 0; i + 1 < tc.num_code_groups; ++i) {
            // Runs the whole sequence again in each round: two rows in the first, three in the
            // second.
            const torch::Tensor y = stack(seq, p + "model.layers.", cc);
            const torch::Tensor h = norm(y.slice(1, y.size(1) - 1).view({1, -1}), p + "model.norm.weight", cc.rms_norm_eps);
            const torch::Tensor logits = torch::matmul(h, w(p + "lm_head." + std::to_string(i) + ".weight").t());
            // Each round uses its own row of the noise; the slice stays two-dimensional to match
            // the logits.
            const int64_t nxt = pick(logits, inv_temp, noise.slice(0, i, i + 1));
            codes.push_back(static_cast<int32_t>(nxt));
            const torch::Tensor emb =
                w(p + "model.codec_embedding." + std::to_string(i) + ".weight").index({nxt}).view({1, 1, -1});
            // The sum adds up the embeddings as stored; only the rows fed back into the sequence
            // are projected.
            sum = sum + emb;
            seq = torch::cat({seq, proj(emb)}, 1);
        }
        return {codes, sum};
    }
};

Tensor seeded_input(uint64_t seed, int64_t rows, int64_t width) {
    tts_fixtures::SeededValues rnd(seed);
    return Tensor::from({1, rows, width}, rnd.take(static_cast<size_t>(rows * width), 1.0f));
}

TEST(Oracle, TalkerAndCodePredictorMatchLibtorch) {
    // The two shapes cover both ways through proj, with the projection weights and without them.
    for (const bool small : {false, true}) {
        SCOPED_TRACE(small ? "one width, no projection" : "projection with bias");
        const orvane::testing::TempDir dir;
        const auto shape = small ? tts_fixtures::qwen_small_shape() : tts_fixtures::QwenShape{};
        const auto folder = tts::qwen::test::write_folder(dir, "m", tts_fixtures::qwen_fixture(31, shape), 2);
        const Reference ref{WeightStore::open(folder), read_qwen_config(folder)};
        const Engine engine(QwenModel::load(folder), tts::neural::WeightFormat::Stored);

        // A prompt of five rows with the causal mask, then one row over the cache.
        const Tensor prompt = seeded_input(1, 5, 32);
        const Tensor next = seeded_input(2, 1, 32);
        auto cache = engine.new_cache();
        // The result is not needed, but the call must come first: it fills the cache that the
        // single row continues from.
        engine.talker(prompt, cache);
        const auto [logits, h] = engine.talker(next, cache);
        // The reference sees all six rows at once, so agreement shows that five cached rows plus
        // one give the same as a full pass.
        const auto [want_logits, want_h] = ref.talker(torch::cat({to_torch(prompt), to_torch(next)}, 1));
        EXPECT_TRUE(close(logits.values(), values_of(want_logits), 1e-4));
        EXPECT_TRUE(close(h.values(), values_of(want_h), 1e-4));

        const float inv_temp = 1.0f / 0.9f;
        GumbelNoise rng(77);
        for (const bool greedy : {true, false}) {
            SCOPED_TRACE(greedy ? "greedy" : "sampled");
            // Drawn once and handed to both sides; with separate draws the sampled codes could not
            // be compared.
            const FrameNoise noise = engine.frame_noise(greedy ? nullptr : &rng);
            // The token is only the common starting code of both loops and is not itself checked
            // against the reference.
            const Tensor tok = engine.talker_sample(logits.reshape({1, logits.dim(-1)}), Tensor::from_ints({64}, std::vector<int32_t>(64, static_cast<int32_t>(engine.tcfg->vocab_size - 1))), noise.talker, inv_temp, 1.05f);
            const auto [codes, sum] = engine.cp_loop(h, tok, noise.code_predictor, inv_temp);
            // Takes the engine's own state and token, so small differences from the talker step do
            // not carry over into this comparison.
            const auto [want_codes, want_sum] =
                ref.cp_loop(to_torch(h), tok.ints()[0], to_torch(noise.code_predictor), inv_temp);
            // Codes are integers and must match exactly; the sums of embeddings may differ by
            // rounding.
            EXPECT_EQ(codes.int_values(), want_codes);
            EXPECT_TRUE(close(sum.values(), values_of(want_sum), 1e-4));
        }
    }
}

}  // namespace
}  // namespace orvane::tts::qwen
