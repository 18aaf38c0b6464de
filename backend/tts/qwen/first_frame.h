#pragma once
// The first frame a fresh generation produces from one input row, with the
// generation loop's defaults (temperature 0.9, repetition penalty 1.05, a
// 64-entry history of V−1). A check that a model folder loads and runs.
#include <cstdint>
#include <optional>
#include <vector>

#include "tts/neural/tensor.h"
#include "tts/qwen/engine.h"

namespace orvane::tts::qwen {

inline constexpr float kDefaultTemperature = 0.9f;
inline constexpr float kDefaultRepetitionPenalty = 1.05f;
inline constexpr int64_t kHistoryLength = 64;

// A history window of `kHistoryLength` entries, all V−1.
tts::neural::Tensor initial_history(const Engine& engine);

// x (1, L, D_t); greedy when `seed` is empty, else Gumbel noise from it.
std::vector<int32_t> first_frame(const Engine& engine, const tts::neural::Tensor& x, std::optional<uint64_t> seed);

// The talker's codec embedding of codec_bos_id, (1, 1, D_t).
tts::neural::Tensor codec_bos_input(const Engine& engine);

}  // namespace orvane::tts::qwen
