// One frame's code predictor at the published Qwen3-TTS-12Hz-1.7B sizes:
// 5 layers of width 1024 (16 heads, 8 key/value heads of 128, inner width
// 3072), 16 code groups of 2048 codes, a 2048 -> 1024 input projection,
// weights in BF16. Each step runs its new row against the frame's key/value
// cache, so a frame runs 15 passes (the first over 2 rows, then 1). Also one
// talker sampler call (vocabulary 3072), and single passes over 1, 2, 9 and
// 16 rows to show what recomputing instead of caching would cost. No goal is
// asserted; the figures are for planning.
// Run: build/release/bin/bench/code_predictor_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "orvane/testing/random_weights.h"
#include "tts/neural/ops.h"
#include "tts/qwen/engine.h"
#include "tts/qwen/first_frame.h"

namespace {

using orvane::tts::neural::Matrix;
using orvane::tts::neural::Tensor;
using orvane::tts::neural::WeightType;

tts_fixtures::RandomWeights g_random(2024, WeightType::BF16);

Matrix bf16(int64_t rows, int64_t cols, float scale) { return g_random.matrix(rows, cols, scale); }

Tensor ones(int64_t n) { return Tensor::full({n}, 1.0f); }

orvane::tts::neural::LayerWeights layer(const orvane::tts::qwen::StackConfig& c) { return g_random.layer(c); }

// The talker's own layers are left out: only its heads and tables matter here.
std::unique_ptr<orvane::tts::qwen::Engine> published_engine() {
    auto m = std::make_shared<orvane::tts::qwen::QwenModel>();
    auto& tc = m->config.talker_config;
    tc.hidden_size = 2048;
    tc.vocab_size = 3072;
    tc.num_code_groups = 16;
    tc.rms_norm_eps = 1e-6;
    tc.codec_eos_token_id = 2150;
    tc.codec_bos_id = 2149;
    auto& cc = tc.code_predictor_config;
    cc = {1024, 3072, 5, 16, 8, 128, 1e-6, 1000000.0, 2048};
    m->talker.norm = ones(2048);
    m->talker.codec_head = bf16(3072, 2048, 1.0f / 45.0f);
    m->talker.codec_embedding = bf16(3072, 2048, 1.0f);
    for (int i = 0; i < 5; ++i) m->code_predictor.layers.push_back(layer(cc));
    m->code_predictor.norm = ones(1024);
    for (int g = 0; g < 15; ++g) {
        m->code_predictor.codec_embedding.push_back(bf16(2048, 2048, 1.0f));
        m->code_predictor.lm_head.push_back(bf16(2048, 1024, 1.0f / 32.0f));
    }
    m->code_predictor.small_to_mtp_projection.emplace(bf16(1024, 2048, 1.0f / 45.0f), ones(1024));
    return std::make_unique<orvane::tts::qwen::Engine>(m);
}

orvane::tts::qwen::Engine& engine() {
    static const auto e = published_engine();
    return *e;
}

void BM_CodePredictorFrame(benchmark::State& state) {
    auto& e = engine();
    orvane::tts::qwen::GumbelNoise rng(1);
    const Tensor hidden = Tensor::full({1, 1, 2048}, 0.1f);
    const Tensor tok = Tensor::from_ints({1, 1}, {123});
    const auto noise = e.frame_noise(&rng);
    for (auto _ : state) benchmark::DoNotOptimize(e.cp(hidden, tok, noise.code_predictor, 1.0f / 0.9f));
}
BENCHMARK(BM_CodePredictorFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One pass of the 5 layers over N rows: N = 1 is what a cached step costs,
// 2 the first step, 9 and 16 what recomputing steps would cost.
void BM_CodePredictorPass(benchmark::State& state) {
    auto& e = engine();
    const Tensor x = Tensor::full({1, state.range(0), 1024}, 0.1f);
    for (auto _ : state) {
        Tensor y = x;
        for (const auto& l : e.c_layers) y = l(y, 0, orvane::tts::neural::Mask::Causal);
        benchmark::DoNotOptimize(y);
    }
}
BENCHMARK(BM_CodePredictorPass)->Arg(1)->Arg(2)->Arg(9)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_TalkerSampler(benchmark::State& state) {
    auto& e = engine();
    orvane::tts::qwen::GumbelNoise rng(2);
    const Tensor logits = rng.draw({1, 3072});
    const Tensor history = orvane::tts::qwen::initial_history(e);
    const auto noise = e.frame_noise(&rng);
    for (auto _ : state) benchmark::DoNotOptimize(e.sample_talker(logits, history, noise.talker, 1.0f / 0.9f, 1.05f));
}
BENCHMARK(BM_TalkerSampler)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
