/*
 * Builds the starting inputs of a generation and runs a single talker step followed by the code
 * predictor, returning that frame's codes.
 */
#include "tts/qwen/first_frame.h"

#include <algorithm>

#include "tts/neural/ops.h"

namespace orvane::tts::qwen {

// With a vocab_size of 100 the result is 64 entries of 99.
tts::neural::Tensor initial_history(const Engine& engine) {
    return tts::neural::Tensor::from_ints(
        {kHistoryLength},
        std::vector<int32_t>(static_cast<size_t>(kHistoryLength), static_cast<int32_t>(engine.tcfg->vocab_size - 1)));
}

tts::neural::Tensor codec_bos_input(const Engine& engine) {
    return tts::neural::embedding(engine.emb0,
                             tts::neural::Tensor::from_ints({1, 1}, {static_cast<int32_t>(engine.tcfg->codec_bos_id)}));
}

std::vector<int32_t> first_frame(const Engine& engine, const tts::neural::Tensor& x, std::optional<uint64_t> seed) {
    std::optional<GumbelNoise> rng;
    // This tests whether a seed is present, not its value, so a seed of 0 still gives Gumbel
    // noise.
    if (seed) rng.emplace(*seed);
    auto cache = engine.new_cache();
    const auto [logits, h] = engine.talker(x, cache);
    const FrameNoise noise = engine.frame_noise(rng ? &*rng : nullptr);
    // 0.9 gives about 1.11; the floor keeps a temperature of 0 from dividing by zero.
    const float inv_temp = 1.0f / std::max(1e-5f, kDefaultTemperature);
    // The reshape holds only if the logits are a single row of dim(-1) values.
    const tts::neural::Tensor tok = engine.sample_talker(logits.reshape({1, logits.dim(-1)}), initial_history(engine),
                                                    noise.talker, inv_temp, kDefaultRepetitionPenalty);
    const auto [codes, sum] = engine.cp(h, tok, noise.code_predictor, inv_temp);
    return codes.int_values();
}

}  // namespace orvane::tts::qwen
