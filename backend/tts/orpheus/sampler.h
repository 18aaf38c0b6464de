#pragma once
// Next-token sampling in the order of the usual generation loop: repetition
// penalty, temperature, top-k, top-p, then a draw from the softmax with an
// injected generator. Logits are one row of the vocabulary's width.
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::tts::orpheus {

// Uniform draws in [0, 1) for sampling; injected so that a generation can be
// repeated exactly.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual double uniform() = 0;
};

// SplitMix64 with 53-bit doubles: the same seed gives the same draws on
// every platform.
class SeededRandom : public RandomSource {
public:
    explicit SeededRandom(uint64_t seed) : state_(seed) {}
    double uniform() override;

private:
    uint64_t state_;
};

// Each distinct id of `ids` once: a negative logit is multiplied by
// `penalty`, any other divided by it. Ids outside the row are ignored.
void apply_repetition_penalty(std::span<float> logits, std::span<const int64_t> ids, float penalty);
void apply_temperature(std::span<float> logits, float temperature);
// Sets to −inf every logit below the k-th largest; values equal to it stay,
// so ties at the border are all kept. k is clamped to 1..width.
void top_k_filter(std::span<float> logits, int64_t k);
// Keeps the smallest set of most probable tokens whose probabilities reach
// `top_p` (the tokens whose ascending cumulative probability stays at or
// below 1 − top_p go), and always at least the most probable one.
void top_p_filter(std::span<float> logits, float top_p);
// softmax of the row (−inf gives 0).
std::vector<double> softmax(std::span<const float> logits);
// An index drawn with the probabilities softmax(logits).
int64_t draw(std::span<const float> logits, RandomSource& random);
// Index of the largest logit (the first one on ties).
int64_t argmax(std::span<const float> logits);

struct SamplingSettings {
    float repetition_penalty = 1.0f;
    float temperature = 1.0f;
    int64_t top_k = 0;  // 0: no top-k step
    float top_p = 1.0f;
};

// The whole chain on `logits` (changed in place): penalty over `history`,
// temperature, top-k, top-p and the draw. Steps whose setting leaves the
// logits unchanged are skipped, as the generation loop skips them.
int64_t sample_next(std::span<float> logits, std::span<const int64_t> history, const SamplingSettings& settings,
                    RandomSource& random);

}  // namespace orvane::tts::orpheus
