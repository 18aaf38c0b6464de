// The bounded parse against the library's own parser on the documents whose
// cost grows fastest: one object with many keys (the library looks each key
// up in the members before it when the object keeps its order) and one long
// array. Linear time shows as a throughput that stays the same as the
// document grows.
#include "orvane/common/json_limits.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string object_with_keys(std::int64_t keys) {
    std::string text = "{";
    for (std::int64_t i = 0; i < keys; ++i) text += "\"key" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    return text + "\"last\": [true, null, \"text\"]}";
}

std::string array_of_zeros(std::int64_t items) {
    std::string text = "[";
    for (std::int64_t i = 0; i < items; ++i) text += "0,";
    return text + "0]";
}

template <class JsonT>
void bounded(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(orvane::common::parse_json<JsonT>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class JsonT>
void library(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(JsonT::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BoundedOrderedKeys(benchmark::State& state) { bounded<nlohmann::ordered_json>(state, object_with_keys(state.range(0))); }
void BM_LibraryOrderedKeys(benchmark::State& state) { library<nlohmann::ordered_json>(state, object_with_keys(state.range(0))); }
void BM_BoundedKeys(benchmark::State& state) { bounded<nlohmann::json>(state, object_with_keys(state.range(0))); }
void BM_LibraryKeys(benchmark::State& state) { library<nlohmann::json>(state, object_with_keys(state.range(0))); }
void BM_BoundedOrderedZeros(benchmark::State& state) { bounded<nlohmann::ordered_json>(state, array_of_zeros(state.range(0))); }
void BM_LibraryOrderedZeros(benchmark::State& state) { library<nlohmann::ordered_json>(state, array_of_zeros(state.range(0))); }

BENCHMARK(BM_BoundedOrderedKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryOrderedKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundedKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundedOrderedZeros)->RangeMultiplier(8)->Range(1 << 12, 1 << 24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryOrderedZeros)->RangeMultiplier(8)->Range(1 << 12, 1 << 24)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
