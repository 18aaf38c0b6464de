// Matrix-vector products at the Qwen3-TTS-0.6B talker's fused shapes
// (wqkv 4096×1024, wgu 6144×1024, wo 1024×2048, wd 1024×3072), one pass over
// all 28 layers per iteration, so the weights (1.76 GB in F32, 0.88 GB in
// BF16) come from memory and not from the 32 MB L3 cache:
//  - F32 through OpenBLAS (our Linear on F32 weights),
//  - BF16 through our widening kernel,
//  - libtorch's mv on the same F32 matrices,
//  - a streaming read of the F32 bytes and of the BF16 bytes: what memory
//    gives on the same threads.
// All on 8 threads. After the Google Benchmark runs it times the passes in
// interleaved rounds and prints the goals from the best round of each: F32
// not slower than libtorch, BF16 at least 1.7× faster than F32, each within
// 1.3× of the read of its own bytes.
// Run: build/release/bin/bench/tensor_ops_bench
#include <benchmark/benchmark.h>

#include <torch/torch.h>

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tts/neural/compute_pool.h"
#include "tts/neural/half.h"
#include "tts/neural/matrix.h"

namespace {

constexpr int kLayers = 28;
constexpr int kThreads = 8;
struct MatShape {
    int64_t rows, cols;
};
constexpr MatShape kShapes[] = {{4096, 1024}, {6144, 1024}, {1024, 2048}, {1024, 3072}};

struct WorkingSet {
    std::vector<std::unique_ptr<float[]>> f32;
    std::vector<std::unique_ptr<uint16_t[]>> bf16;
    std::vector<orvane::tts::neural::Matrix> m32, m16;
    std::vector<torch::Tensor> t32;
    std::vector<std::vector<float>> x, y;
    size_t bytes32 = 0, bytes16 = 0;

    WorkingSet() {
        uint64_t state = 12345;
        for (int l = 0; l < kLayers; ++l) {
            for (const auto& s : kShapes) {
                const auto n = static_cast<size_t>(s.rows * s.cols);
                auto w = std::make_unique<float[]>(n);
                auto h = std::make_unique<uint16_t[]>(n);
                orvane::tts::neural::compute_pool().run(64, [&](int64_t t) {
                    uint64_t z = state + static_cast<uint64_t>(t) * 0x9e3779b97f4a7c15ull;
                    for (size_t i = n * static_cast<size_t>(t) / 64; i < n * static_cast<size_t>(t + 1) / 64; ++i) {
                        z = z * 6364136223846793005ull + 1442695040888963407ull;
                        w[i] = static_cast<float>(static_cast<int64_t>(z >> 40) - (1 << 23)) * 0x1.0p-33f;
                        h[i] = orvane::tts::neural::f32_to_bf16(w[i]);
                    }
                });
                state += 977;
                m32.emplace_back(orvane::tts::neural::WeightType::F32, s.rows, s.cols, w.get(), nullptr);
                m16.emplace_back(orvane::tts::neural::WeightType::BF16, s.rows, s.cols, h.get(), nullptr);
                t32.push_back(torch::from_blob(w.get(), {s.rows, s.cols}, torch::kFloat32));
                bytes32 += n * 4;
                bytes16 += n * 2;
                f32.push_back(std::move(w));
                bf16.push_back(std::move(h));
            }
        }
        for (const auto& s : kShapes) {
            x.emplace_back(static_cast<size_t>(s.cols), 0.01f);
            y.emplace_back(static_cast<size_t>(s.rows), 0.0f);
        }
    }
};

WorkingSet& working_set() {
    static WorkingSet ws;
    return ws;
}

// Sums the bytes as floats with eight independent accumulators: nothing but
// the loads limits it.
__attribute__((target("avx2"))) float read_bytes(const void* data, size_t bytes) {
    const auto* p = static_cast<const float*>(data);
    const size_t n = bytes / 4;
    __m256 a[8];
    for (auto& v : a) v = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        for (int u = 0; u < 8; ++u) a[u] = _mm256_add_ps(a[u], _mm256_loadu_ps(p + i + 8 * u));
    }
    for (int u = 1; u < 8; ++u) a[0] = _mm256_add_ps(a[0], a[u]);
    float out[8];
    _mm256_storeu_ps(out, a[0]);
    float s = out[0] + out[1] + out[2] + out[3] + out[4] + out[5] + out[6] + out[7];
    for (; i < n; ++i) s += p[i];
    return s;
}


// One pass of each variant over the whole working set.
struct Pass {
    const char* name;
    bool half;  // counts the BF16 bytes, else the F32 bytes
    std::function<void()> run;
};

std::vector<Pass> make_passes() {
    auto& ws = working_set();
    static std::vector<float> sink(64);
    static std::vector<torch::Tensor> xs;
    for (auto& x : ws.x) xs.push_back(torch::from_blob(x.data(), {static_cast<int64_t>(x.size())}, torch::kFloat32));
    // The code predictor recomputes its short sequence (up to 16 rows)
    // through matrices of the same shapes: one weight pass serves all rows.
    static std::vector<std::vector<float>> x16, y16;
    for (const auto& s : kShapes) {
        x16.emplace_back(static_cast<size_t>(s.cols * 16), 0.01f);
        y16.emplace_back(static_cast<size_t>(s.rows * 16), 0.0f);
    }
    auto read = [&ws](bool half) {
        for (size_t m = 0; m < ws.m32.size(); ++m) {
            const auto& mat = half ? ws.m16[m] : ws.m32[m];
            const size_t bytes = mat.bytes();
            const auto* base = static_cast<const unsigned char*>(mat.data());
            // Chunks of 64 rows, as the products split their work.
            const size_t chunk = 64 * (bytes / static_cast<size_t>(mat.rows()));
            orvane::tts::neural::compute_pool().run((mat.rows() + 63) / 64, [&](int64_t t) {
                const size_t begin = static_cast<size_t>(t) * chunk;
                sink[static_cast<size_t>(t) % 64] += read_bytes(base + begin, std::min(bytes, begin + chunk) - begin);
            });
        }
        benchmark::DoNotOptimize(sink.data());
    };
    return {
        {"read_f32_bytes", false, [read] { read(false); }},
        {"f32_openblas", false,
         [&ws] {
             for (size_t m = 0; m < ws.m32.size(); ++m) {
                 orvane::tts::neural::matmul_transposed(ws.m32[m], ws.x[m % 4].data(), 1, ws.y[m % 4].data());
             }
         }},
        {"f32_torch_mv", false,
         [&ws] {
             for (size_t m = 0; m < ws.t32.size(); ++m) {
                 const torch::Tensor y = torch::mv(ws.t32[m], xs[m % 4]);
                 benchmark::DoNotOptimize(y.data_ptr<float>());
             }
         }},
        {"f32_own_kernel", false,
         [&ws] {
             for (size_t m = 0; m < ws.m32.size(); ++m) {
                 orvane::tts::neural::kernels::pooled_matmul(ws.m32[m], ws.x[m % 4].data(), 1, ws.y[m % 4].data(), true);
             }
         }},
        {"read_bf16_bytes", true, [read] { read(true); }},
        {"bf16_widening", true,
         [&ws] {
             for (size_t m = 0; m < ws.m16.size(); ++m) {
                 orvane::tts::neural::matmul_transposed(ws.m16[m], ws.x[m % 4].data(), 1, ws.y[m % 4].data());
             }
         }},
        {"bf16_widening_16_rows", true,
         [&ws] {
             for (size_t m = 0; m < ws.m16.size(); ++m) {
                 orvane::tts::neural::matmul_transposed(ws.m16[m], x16[m % 4].data(), 16, y16[m % 4].data());
             }
         }},
    };
}

// The passes in turn, round after round, each keeping its fastest round:
// load from other programs on the machine then hits all of them alike, and
// only ever makes a round slower.
std::map<std::string, double> interleaved_best_ms(const std::vector<Pass>& passes, int rounds) {
    std::map<std::string, double> best;
    for (int r = 0; r < rounds; ++r) {
        for (const auto& p : passes) {
            const auto t0 = std::chrono::steady_clock::now();
            p.run();
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            auto [it, fresh] = best.emplace(p.name, ms);
            if (!fresh) it->second = std::min(it->second, ms);
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (orvane::tts::neural::compute_pool().threads() != kThreads) {
        std::fprintf(stderr, "note: the compute pool has %d threads, not %d\n", orvane::tts::neural::compute_pool().threads(),
                     kThreads);
    }
    at::set_num_threads(kThreads);
    auto& ws = working_set();
    const auto passes = make_passes();
    for (const auto& p : passes) {
        const int64_t bytes = static_cast<int64_t>(p.half ? ws.bytes16 : ws.bytes32);
        benchmark::RegisterBenchmark(p.name, [&p, bytes](benchmark::State& state) {
            for (auto _ : state) p.run();
            state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
        })->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();

    const auto best = interleaved_best_ms(passes, 20);
    std::printf("\nbest of 20 interleaved rounds, one pass over 28 layers:\n");
    for (const auto& p : passes) {
        const double ms = best.at(p.name);
        const double mb = static_cast<double>(p.half ? ws.bytes16 : ws.bytes32) / 1e6;
        std::printf("  %-22s %8.2f ms  %6.1f GB/s\n", p.name, ms, mb / ms);
    }
    const double f32 = best.at("f32_openblas"), bf16 = best.at("bf16_widening");
    const double torch_mv = best.at("f32_torch_mv");
    const double read32 = best.at("read_f32_bytes"), read16 = best.at("read_bf16_bytes");
    auto goal = [](const char* what, double value, bool met, const char* target) {
        std::printf("  %-26s %5.2f  (goal %s) %s\n", what, value, target, met ? "met" : "MISSED");
    };
    std::printf("goals:\n");
    goal("f32 / libtorch", f32 / torch_mv, f32 <= torch_mv, "<= 1.00");
    goal("bf16 speed-up over f32", f32 / bf16, f32 / bf16 >= 1.7, ">= 1.70");
    goal("f32 / read of its bytes", f32 / read32, f32 / read32 <= 1.3, "<= 1.30");
    goal("bf16 / read of its bytes", bf16 / read16, bf16 / read16 <= 1.3, "<= 1.30");
    benchmark::Shutdown();
    return 0;
}
