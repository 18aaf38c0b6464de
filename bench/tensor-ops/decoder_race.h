#pragma once
// The harness shared by the decoder benchmarks that race our decoder against
// the same network composed from libtorch on the same weights. A set-up type
// offers `run_ours()` and `run_torch()`; both are registered as Google
// benchmarks, then raced in interleaved rounds so that a slow spell of the
// machine hits both sides alike.
#include <benchmark/benchmark.h>

#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "orvane/testing/torch_blas_threads.h"
#include "tts/neural/compute_pool.h"

namespace decoder_race {

constexpr int kTorchThreads = 8;

template <class Fn>
double seconds(Fn&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// libtorch on min(8, cores) threads; ours on the compute pool (the
// generation's share of thread_split), whose threads also run the float32
// products through single-threaded OpenBLAS.
inline void set_threads() {
    torch::set_num_threads(kTorchThreads);
    orvane::tts::neural::compute_pool();
}

// "<name>Ours" and "<name>Libtorch", in milliseconds of real time.
template <class Setup>
void register_benchmarks(const std::string& name, Setup& (*setup)()) {
    benchmark::RegisterBenchmark((name + "Ours").c_str(), [setup](benchmark::State& state) {
        for (auto _ : state) benchmark::DoNotOptimize(setup().run_ours());
    })->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark((name + "Libtorch").c_str(), [setup](benchmark::State& state) {
        const tts_fixtures::TorchBlasThreads blas(kTorchThreads);
        for (auto _ : state) benchmark::DoNotOptimize(setup().run_torch());
    })->Unit(benchmark::kMillisecond)->UseRealTime();
}

struct Best {
    double ours = 1e9;
    double torch = 1e9;
    double ratio() const { return ours / torch; }
};

// The best of `rounds` interleaved runs of each side, in seconds.
template <class Setup>
Best race(Setup& s, int rounds = 8) {
    Best best;
    for (int round = 0; round < rounds; ++round) {
        best.ours = std::min(best.ours, seconds([&] { s.run_ours(); }));
        best.torch = std::min(best.torch, seconds([&] {
            const tts_fixtures::TorchBlasThreads blas(kTorchThreads);
            s.run_torch();
        }));
    }
    return best;
}

// Sets the threads, makes the set-up (not timed), runs the Google benchmarks
// "<name>Ours" and "<name>Libtorch" and then the race. The caller prints the
// goals and ends with benchmark::Shutdown().
template <class Setup>
Best run(int& argc, char** argv, const std::string& name, Setup& (*setup)()) {
    set_threads();
    Setup& s = setup();
    register_benchmarks(name, setup);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return race(s);
}

}  // namespace decoder_race
