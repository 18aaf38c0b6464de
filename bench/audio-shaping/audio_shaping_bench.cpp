// Real-time factors of the time-stretch and the telephone resampler on one
// core. The input is raw mono float32 speech at 24000 and 22050 Hz, named by
// ORVANE_AUDIO_24K and ORVANE_AUDIO_22K (compare_sox.sh makes them with
// espeak-ng and sox); without them a synthetic voice is used.
// The counter "x_realtime" is seconds of audio processed per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "tts/shaping/telephone_audio_stream.h"
#include "tts/shaping/time_scaler.h"

namespace {

std::vector<float> synthetic_voice(int rate, double seconds) {
  std::vector<float> x(static_cast<std::size_t>(rate * seconds));
  double phase = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    phase += 2.0 * std::numbers::pi * (130.0 + 40.0 * std::sin(2.0 * std::numbers::pi * 0.5 * t)) / rate;
    const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
    x[i] = static_cast<float>(envelope * (0.4 * std::sin(phase) + 0.2 * std::sin(2 * phase) + 0.1 * std::sin(5 * phase)));
  }
  return x;
}

const std::vector<float>& speech(int rate) {
  static const auto load = [](int r, const char* env) {
    if (const char* path = std::getenv(env)) {
      std::ifstream in(path, std::ios::binary);
      std::vector<float> x;
      float v = 0.0f;
      while (in.read(reinterpret_cast<char*>(&v), sizeof v)) x.push_back(v);
      if (!x.empty()) return x;
    }
    return synthetic_voice(r, 10.0);
  };
  static const std::vector<float> at24 = load(24000, "ORVANE_AUDIO_24K");
  static const std::vector<float> at22 = load(22050, "ORVANE_AUDIO_22K");
  return rate == 24000 ? at24 : at22;
}

void set_realtime(benchmark::State& state, std::size_t samples, int rate) {
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(samples) / rate,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

// range(0): speed x 100; range(1): 0 whole buffer, 1 chunks of 20 ms.
void BM_Stretch(benchmark::State& state) {
  const int rate = 24000;
  const auto& x = speech(rate);
  const double speed = static_cast<double>(state.range(0)) / 100.0;
  const bool chunked = state.range(1) != 0;
  const std::size_t chunk = chunked ? rate / 50 : x.size();
  for (auto _ : state) {
    orvane::tts::shaping::TimeScaler scaler(rate, speed);
    std::size_t produced = 0;
    for (std::size_t at = 0; at < x.size(); at += chunk) {
      produced += scaler.process(std::span<const float>(x).subspan(at, std::min(chunk, x.size() - at))).size();
    }
    produced += scaler.flush().size();
    benchmark::DoNotOptimize(produced);
  }
  set_realtime(state, x.size(), rate);
}
BENCHMARK(BM_Stretch)->ArgNames({"speed_pct", "chunked"})->Args({75, 0})->Args({75, 1})->Args({125, 0})->Args({125, 1});

// range(0): input rate, range(1): line rate; 20 ms chunks as the engines deliver them.
void BM_Resample(benchmark::State& state) {
  const auto in_rate = static_cast<int>(state.range(0));
  const auto out_rate = static_cast<int>(state.range(1));
  const auto& x = speech(in_rate);
  const std::size_t chunk = static_cast<std::size_t>(in_rate / 50);
  for (auto _ : state) {
    orvane::tts::shaping::TelephoneAudioStream line(in_rate, out_rate);
    std::size_t bytes = 0;
    for (std::size_t at = 0; at < x.size(); at += chunk) {
      bytes += line.convert(std::span<const float>(x).subspan(at, std::min(chunk, x.size() - at))).size();
    }
    bytes += line.finish().size();
    benchmark::DoNotOptimize(bytes);
  }
  set_realtime(state, x.size(), in_rate);
}
BENCHMARK(BM_Resample)
    ->ArgNames({"in", "out"})
    ->Args({24000, 8000})
    ->Args({24000, 16000})
    ->Args({24000, 24000})
    ->Args({22050, 8000})
    ->Args({22050, 16000})
    ->Args({22050, 24000});

}  // namespace

BENCHMARK_MAIN();
