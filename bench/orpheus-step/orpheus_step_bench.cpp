// One generation step of the Orpheus language model at the published 3B
// sizes (hidden 3072, 28 layers, 24 heads and 8 key/value heads of 128,
// inner width 8192, vocabulary 156940, tied head), random BF16 weights:
//  - the step: one token through every layer over a 64-position cache, the
//    final norm, the head and the sampler (penalty, temperature, top-k 50,
//    top-p 0.95, draw);
//  - a streaming read of the same weight bytes on the same threads (the
//    floor a memory-bound step cannot beat);
//  - libtorch `mv` of the same BF16 matrices against one BF16 vector (with
//    BF16 weights only).
// The weights are converted as a load converts them: KESTO_TTS_WEIGHTS=q8
// (the default) or bf16 chooses the row.
// `--layers N` builds N layers instead of 28; the figures for the whole
// model are then scaled per layer (the head and sampler counted once).
// Goal: the step within 1.5× of the read. Tokens per second are printed
// too: real time needs about 82 (7 tokens per 2048 samples at 24 kHz).
// Run: build/release/bin/bench/orpheus_step_bench [--layers N] [--rounds R]
#include <benchmark/benchmark.h>

#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tts/orpheus/llama_model.h"
#include "tts/orpheus/sampler.h"
#include "tts/neural/compute_pool.h"
#include "tts/neural/half.h"
#include "tts/neural/weight_format.h"

namespace {

using orvane::tts::neural::Matrix;
using orvane::tts::neural::Tensor;

constexpr int64_t kPublishedLayers = 28;
constexpr int64_t kContext = 64;

int64_t g_layers = kPublishedLayers;
int g_rounds = 5;
uint64_t g_state = 3;

float next_value() {
    uint64_t z = (g_state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<float>(static_cast<double>(z >> 11) * 0x1.0p-53 * 2.0 - 1.0);
}

Matrix bf16(int64_t rows, int64_t cols, float scale) {
    const auto n = static_cast<size_t>(rows * cols);
    std::shared_ptr<uint16_t[]> data(new uint16_t[n]);
    for (size_t i = 0; i < n; ++i) data[i] = orvane::tts::neural::f32_to_bf16(next_value() * scale);
    return Matrix(orvane::tts::neural::WeightType::BF16, rows, cols, data.get(), std::shared_ptr<const void>(data, data.get()));
}

orvane::tts::orpheus::LlamaConfig published_config(int64_t layers) {
    orvane::tts::orpheus::LlamaConfig c;
    c.hidden_size = 3072;
    c.intermediate_size = 8192;
    c.num_hidden_layers = layers;
    c.num_attention_heads = 24;
    c.num_key_value_heads = 8;
    c.head_dim = 128;
    c.rms_norm_eps = 1e-5f;
    c.rope_theta = 500000.0;
    c.rope_scaling = orvane::tts::orpheus::Llama3RopeScaling{32.0, 1.0, 4.0, 8192.0};
    c.vocab_size = 156940;
    c.tie_word_embeddings = true;
    return c;
}

struct Setup {
    std::unique_ptr<orvane::tts::orpheus::LlamaModel> model;
    std::vector<const Matrix*> matrices;  // every weight a step reads, once
    std::vector<orvane::tts::neural::KVCache> cache;
    std::vector<int64_t> history;
    orvane::tts::orpheus::SeededRandom random{9};
    size_t bytes = 0;
    size_t layer_bytes = 0;
    size_t head_bytes = 0;

    Setup() {
        const orvane::tts::orpheus::LlamaConfig c = published_config(g_layers);
        const int64_t d = c.hidden_size, q = c.num_attention_heads * c.head_dim, kv = c.num_key_value_heads * c.head_dim;
        const float s = 1.0f / 55.0f;
        std::vector<orvane::tts::neural::LayerWeights> layers;
        for (int64_t i = 0; i < c.num_hidden_layers; ++i) {
            orvane::tts::neural::LayerWeights w;
            w.q_proj = bf16(q, d, s);
            w.k_proj = bf16(kv, d, s);
            w.v_proj = bf16(kv, d, s);
            w.o_proj = bf16(d, q, s);
            w.input_layernorm = Tensor::full({d}, 1.0f);
            w.post_attention_layernorm = Tensor::full({d}, 1.0f);
            w.gate_proj = bf16(c.intermediate_size, d, s);
            w.up_proj = bf16(c.intermediate_size, d, s);
            w.down_proj = bf16(d, c.intermediate_size, 1.0f / 90.0f);
            layers.push_back(std::move(w));
        }
        model = std::make_unique<orvane::tts::orpheus::LlamaModel>(c, bf16(c.vocab_size, d, 1.0f), std::move(layers),
                                                     Tensor::full({d}, 1.0f), Matrix());
        for (const auto& l : model->layers()) {
            for (const auto* m : {&l.wqkv().weight(), &l.wo().weight(), &l.wgu().weight(), &l.wd().weight()}) {
                matrices.push_back(m);
                layer_bytes += m->bytes();
            }
        }
        layer_bytes /= static_cast<size_t>(std::max<int64_t>(1, g_layers));
        matrices.push_back(&model->lm_head());
        head_bytes = model->lm_head().bytes();
        for (const auto* m : matrices) bytes += m->bytes();
        reset();
    }

    // A fresh cache holding a 64-token prompt, so every step attends over
    // the same number of positions.
    void reset() {
        cache = model->new_cache();
        history.clear();
        for (int64_t i = 0; i < kContext; ++i) history.push_back(128000 + i);
        model->forward(history, &cache);
    }

    int64_t step() {
        if (cache.front().offset() > kContext + 64) reset();
        Tensor logits = model->forward({history.back()}, &cache);
        orvane::tts::orpheus::SamplingSettings s{1.1f, 0.6f, 50, 0.95f};
        const int64_t next =
            orvane::tts::orpheus::sample_next({logits.data(), static_cast<size_t>(logits.numel())}, history, s, random);
        history.push_back(next % 156940);
        return next;
    }

    // The same bytes, read once in large blocks split over the compute
    // pool's threads.
    uint64_t stream_read() const {
        constexpr size_t kBlock = size_t{1} << 20;
        std::vector<std::pair<const uint64_t*, size_t>> blocks;
        for (const auto* m : matrices) {
            const auto* p = static_cast<const uint64_t*>(m->data());
            const size_t words = m->bytes() / 8;
            for (size_t at = 0; at < words; at += kBlock / 8) blocks.emplace_back(p + at, std::min(kBlock / 8, words - at));
        }
        std::vector<uint64_t> sums(blocks.size(), 0);
        orvane::tts::neural::compute_pool().run(static_cast<int64_t>(blocks.size()), [&](int64_t b) {
            const auto [p, n] = blocks[static_cast<size_t>(b)];
            uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
            size_t i = 0;
            for (; i + 4 <= n; i += 4) {
                a0 += p[i];
                a1 += p[i + 1];
                a2 += p[i + 2];
                a3 += p[i + 3];
            }
            for (; i < n; ++i) a0 += p[i];
            sums[static_cast<size_t>(b)] = a0 + a1 + a2 + a3;
        });
        uint64_t total = 0;
        for (const uint64_t v : sums) total += v;
        return total;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

struct TorchSide {
    std::vector<torch::Tensor> weights;
    torch::Tensor x;
    TorchSide() {
        torch::set_num_threads(orvane::tts::neural::compute_pool().threads());
        for (const auto* m : setup().matrices) {
            if (m->type() != orvane::tts::neural::WeightType::BF16) continue;  // libtorch has no 8-bit product
            weights.push_back(torch::from_blob(const_cast<void*>(m->data()), {m->rows(), m->cols()}, torch::kBFloat16));
        }
        x = torch::ones({3072}, torch::kBFloat16);
    }
    // Each matrix against a vector of its own width (the down projection
    // reads the inner width).
    void run() {
        torch::NoGradGuard guard;
        for (const auto& w : weights) {
            const torch::Tensor v = w.size(1) == x.size(0) ? x : torch::ones({w.size(1)}, torch::kBFloat16);
            benchmark::DoNotOptimize(torch::mv(w, v));
        }
    }
};

TorchSide& torch_side() {
    static TorchSide t;
    return t;
}

void BM_Step(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(setup().step());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(setup().bytes));
}
BENCHMARK(BM_Step)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamingRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(setup().stream_read());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(setup().bytes));
}
BENCHMARK(BM_StreamingRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TorchMv(benchmark::State& state) {
    for (auto _ : state) torch_side().run();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(setup().bytes));
}
BENCHMARK(BM_TorchMv)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class F>
double seconds(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Per-layer scaling: a whole-model figure from a run of N layers, the head
// counted once. The byte split stands in for the time split, which holds for
// a memory-bound pass.
double scaled(double t, const Setup& s) {
    const double n = static_cast<double>(g_layers);
    const double head = t * static_cast<double>(s.head_bytes) / static_cast<double>(s.bytes);
    return head + (t - head) * static_cast<double>(kPublishedLayers) / n;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--layers") == 0 && i + 1 < argc) {
            g_layers = std::clamp<int64_t>(std::stoll(argv[++i]), 1, kPublishedLayers);
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            g_rounds = std::max(1, std::stoi(argv[++i]));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    Setup& s = setup();
    std::printf("weights %s, layers %lld, %.2f GB of weights (%.1f MB per layer, %.1f MB head), %d threads\n",
                orvane::tts::neural::weight_format_name(orvane::tts::neural::weight_format_setting()), static_cast<long long>(g_layers), static_cast<double>(s.bytes) / 1e9, static_cast<double>(s.layer_bytes) / 1e6,
                static_cast<double>(s.head_bytes) / 1e6, orvane::tts::neural::compute_pool().threads());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Interleaved rounds; the best of each side counts.
    double step = 1e9, read = 1e9, mv = 1e9;
    for (int r = 0; r < g_rounds; ++r) {
        step = std::min(step, seconds([&] { s.step(); }));
        read = std::min(read, seconds([&] { benchmark::DoNotOptimize(s.stream_read()); }));
        mv = std::min(mv, seconds([&] { torch_side().run(); }));
    }
    const double full_step = scaled(step, s), full_read = scaled(read, s), full_mv = scaled(mv, s);
    std::printf("best of %d rounds, %lld layers: step %.1f ms, read %.1f ms, libtorch mv %.1f ms\n", g_rounds,
                static_cast<long long>(g_layers), step * 1e3, read * 1e3, mv * 1e3);
    std::printf("scaled to %lld layers: step %.1f ms, read %.1f ms, libtorch mv %.1f ms\n",
                static_cast<long long>(kPublishedLayers), full_step * 1e3, full_read * 1e3, full_mv * 1e3);
    std::printf("step / read = %.2f (goal <= 1.5: %s); step / libtorch mv = %.2f\n", step / read,
                step / read <= 1.5 ? "met" : "missed", step / mv);
    std::printf("%.1f tokens/s at 28 layers (real time needs about 82)\n", 1.0 / full_step);
    return 0;
}
