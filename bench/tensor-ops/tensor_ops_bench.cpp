// Matrix-vector products at the Qwen3-TTS-0.6B talker's fused shapes
// (wqkv 4096×1024, wgu 6144×1024, wo 1024×2048, wd 1024×3072), one pass over
// all 28 layers per iteration, so the weights (1.76 GB in F32, 0.88 GB in
// BF16) come from memory and not from the 32 MB L3 cache:
//  - F32 through OpenBLAS (our Linear on F32 weights),
//  - BF16 through our widening kernel,
//  - libtorch's mv on the same F32 matrices,
//  - a streaming read of the F32 bytes and of the BF16 bytes: what memory
//    gives on the same threads.
// All on 8 threads. After the runs it prints the goals: F32 not slower than
// libtorch, BF16 at least 1.7× faster than F32, each within 1.3× of the read
// of its own bytes.
#include <benchmark/benchmark.h>

#include <torch/torch.h>

#include <immintrin.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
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
    std::vector<neural::Matrix> m32, m16;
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
                neural::compute_pool().run(64, [&](int64_t t) {
                    uint64_t z = state + static_cast<uint64_t>(t) * 0x9e3779b97f4a7c15ull;
                    for (size_t i = n * static_cast<size_t>(t) / 64; i < n * static_cast<size_t>(t + 1) / 64; ++i) {
                        z = z * 6364136223846793005ull + 1442695040888963407ull;
                        w[i] = static_cast<float>(static_cast<int64_t>(z >> 40) - (1 << 23)) * 0x1.0p-33f;
                        h[i] = neural::f32_to_bf16(w[i]);
                    }
                });
                state += 977;
                m32.emplace_back(neural::WeightType::F32, s.rows, s.cols, w.get(), nullptr);
                m16.emplace_back(neural::WeightType::BF16, s.rows, s.cols, h.get(), nullptr);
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

void streaming_read(benchmark::State& state, bool half) {
    auto& ws = working_set();
    std::vector<float> sink(64);
    for (auto _ : state) {
        for (size_t m = 0; m < ws.m32.size(); ++m) {
            const auto& mat = half ? ws.m16[m] : ws.m32[m];
            const size_t bytes = mat.bytes();
            const auto* base = static_cast<const unsigned char*>(mat.data());
            // Chunks of 64 rows, as the products split their work.
            const auto row_bytes = bytes / static_cast<size_t>(mat.rows());
            const int64_t tasks = (mat.rows() + 63) / 64;
            neural::compute_pool().run(tasks, [&](int64_t t) {
                const size_t begin = static_cast<size_t>(t) * 64 * row_bytes;
                const size_t end = std::min(bytes, begin + 64 * row_bytes);
                sink[static_cast<size_t>(t) % 64] += read_bytes(base + begin, end - begin);
            });
        }
        benchmark::DoNotOptimize(sink.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(half ? ws.bytes16 : ws.bytes32));
}

void gemv_ours(benchmark::State& state, bool half) {
    auto& ws = working_set();
    for (auto _ : state) {
        for (size_t m = 0; m < ws.m32.size(); ++m) {
            const size_t s = m % 4;
            neural::matmul_transposed(half ? ws.m16[m] : ws.m32[m], ws.x[s].data(), 1, ws.y[s].data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(half ? ws.bytes16 : ws.bytes32));
}

void gemv_pooled_f32(benchmark::State& state) {
    auto& ws = working_set();
    for (auto _ : state) {
        for (size_t m = 0; m < ws.m32.size(); ++m) {
            const size_t s = m % 4;
            neural::kernels::pooled_matmul(ws.m32[m], ws.x[s].data(), 1, ws.y[s].data(), true);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ws.bytes32));
}

void gemv_torch(benchmark::State& state) {
    auto& ws = working_set();
    std::vector<torch::Tensor> xs;
    for (auto& x : ws.x) xs.push_back(torch::from_blob(x.data(), {static_cast<int64_t>(x.size())}, torch::kFloat32));
    for (auto _ : state) {
        for (size_t m = 0; m < ws.t32.size(); ++m) {
            const torch::Tensor y = torch::mv(ws.t32[m], xs[m % 4]);
            benchmark::DoNotOptimize(y.data_ptr<float>());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ws.bytes32));
}

// The code predictor recomputes its short sequence (up to 16 rows) through
// the same matrices: one weight pass must serve every row.
void gemv_rows(benchmark::State& state, int64_t n) {
    auto& ws = working_set();
    std::vector<std::vector<float>> xs, ys;
    for (const auto& s : kShapes) {
        xs.emplace_back(static_cast<size_t>(s.cols * n), 0.01f);
        ys.emplace_back(static_cast<size_t>(s.rows * n), 0.0f);
    }
    for (auto _ : state) {
        for (size_t m = 0; m < ws.m16.size(); ++m) {
            neural::matmul_transposed(ws.m16[m], xs[m % 4].data(), n, ys[m % 4].data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ws.bytes16));
}

class GoalReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // The best of the repetitions: other load on the machine only
            // ever makes a pass slower.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
                ms_[r.run_name.function_name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double ms(const std::string& name) const {
        const auto it = ms_.find(name);
        return it == ms_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> ms_;
};

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (neural::compute_pool().threads() != kThreads) {
        std::fprintf(stderr, "note: the compute pool has %d threads, not %d\n", neural::compute_pool().threads(), kThreads);
    }
    at::set_num_threads(kThreads);
    working_set();
    const std::pair<const char*, std::function<void(benchmark::State&)>> passes[] = {
        {"streaming_read/f32_bytes", [](benchmark::State& st) { streaming_read(st, false); }},
        {"gemv_ours/f32_openblas", [](benchmark::State& st) { gemv_ours(st, false); }},
        {"gemv_torch_mv_f32", [](benchmark::State& st) { gemv_torch(st); }},
        {"gemv_ours/f32_pooled", [](benchmark::State& st) { gemv_pooled_f32(st); }},
        {"streaming_read/bf16_bytes", [](benchmark::State& st) { streaming_read(st, true); }},
        {"gemv_ours/bf16_widening", [](benchmark::State& st) { gemv_ours(st, true); }},
        {"gemv_ours/bf16_widening_16_rows", [](benchmark::State& st) { gemv_rows(st, 16); }},
    };
    for (const auto& [name, fn] : passes) {
        benchmark::RegisterBenchmark(name, fn)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(5)
            ->ComputeStatistics("min", minimum);
    }
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double read32 = reporter.ms("streaming_read/f32_bytes");
    const double read16 = reporter.ms("streaming_read/bf16_bytes");
    const double f32 = reporter.ms("gemv_ours/f32_openblas");
    const double bf16 = reporter.ms("gemv_ours/bf16_widening");
    const double torch_mv = reporter.ms("gemv_torch_mv_f32");
    if (read32 > 0 && read16 > 0 && f32 > 0 && bf16 > 0 && torch_mv > 0) {
        const double gb32 = static_cast<double>(working_set().bytes32) / 1e6;
        const double gb16 = static_cast<double>(working_set().bytes16) / 1e6;
        std::printf("\nper pass over 28 layers (ms, GB/s):\n");
        std::printf("  read f32 bytes   %7.2f  %6.1f\n", read32, gb32 / read32);
        std::printf("  f32 OpenBLAS     %7.2f  %6.1f\n", f32, gb32 / f32);
        std::printf("  libtorch mv      %7.2f  %6.1f\n", torch_mv, gb32 / torch_mv);
        const double pooled = reporter.ms("gemv_ours/f32_pooled");
        std::printf("  f32 own kernel   %7.2f  %6.1f\n", pooled, gb32 / pooled);
        std::printf("  read bf16 bytes  %7.2f  %6.1f\n", read16, gb16 / read16);
        std::printf("  bf16 widening    %7.2f  %6.1f\n", bf16, gb16 / bf16);
        const double rows16 = reporter.ms("gemv_ours/bf16_widening_16_rows");
        std::printf("  bf16, 16 rows    %7.2f  %6.1f  (information, no goal)\n", rows16, gb16 / rows16);
        std::printf("goals:\n");
        std::printf("  f32 / libtorch        %.2f  (goal <= 1.00) %s\n", f32 / torch_mv, f32 <= torch_mv ? "met" : "MISSED");
        std::printf("  f32 / bf16 speed-up   %.2f  (goal >= 1.70) %s\n", f32 / bf16, f32 / bf16 >= 1.7 ? "met" : "MISSED");
        std::printf("  f32 / read of bytes   %.2f  (goal <= 1.30) %s\n", f32 / read32, f32 / read32 <= 1.3 ? "met" : "MISSED");
        std::printf("  bf16 / read of bytes  %.2f  (goal <= 1.30) %s\n", bf16 / read16, bf16 / read16 <= 1.3 ? "met" : "MISSED");
    }
    benchmark::Shutdown();
    return 0;
}
