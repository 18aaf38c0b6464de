/*
 * Turns one row of logits into a token index. The filters rewrite the row in place and mark a
 * removed token with −inf, which softmax maps to probability 0 and draw passes over. sample_next
 * chains the steps, each seeing what the one before left, so the row must be filled afresh for the
 * next token. Randomness enters through the RandomSource alone, one number per draw.
 */
#include "tts/orpheus/sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvane::tts::orpheus {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

}  // namespace

double SeededRandom::uniform() {
    state_ += 0x9e3779b97f4a7c15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // Keeping the top 53 bits and scaling by 2^-53 makes the largest result 1 − 2^-53, so 1.0
    // itself cannot come out.
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
}

void apply_repetition_penalty(std::span<float> logits, std::span<const int64_t> ids, float penalty) {
    // All penalised values are read before any is written, so an id that
    // occurs several times is still penalised once.
    std::vector<int64_t> distinct;
    distinct.reserve(ids.size());
    for (const int64_t id : ids)
        if (id >= 0 && id < static_cast<int64_t>(logits.size())) distinct.push_back(id);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const int64_t id : distinct) {
        float& v = logits[static_cast<size_t>(id)];
        // Both branches push the logit down when the penalty is above 1: with 1.1, 2.2 becomes 2.0
        // and −2.0 becomes −2.2. Dividing a negative value would raise it.
        v = v < 0.0f ? v * penalty : v / penalty;
    }
}

void apply_temperature(std::span<float> logits, float temperature) {
    // The negated comparison refuses NaN as well as zero and negative values.
    if (!(temperature > 0.0f)) throw std::invalid_argument("temperature must be positive");
    for (float& v : logits) v /= temperature;
}

void top_k_filter(std::span<float> logits, int64_t k) {
    if (logits.empty()) return;
    const auto width = static_cast<int64_t>(logits.size());
    k = std::clamp<int64_t>(k, 1, width);
    if (k == width) return;
    std::vector<float> copy(logits.begin(), logits.end());
    // Works on a copy because the row must keep its index order. For 3, 1, 2, 2 and k = 2 the
    // threshold is 2, so three values survive.
    std::nth_element(copy.begin(), copy.begin() + (k - 1), copy.end(), std::greater<float>());
    const float kth = copy[static_cast<size_t>(k - 1)];
    for (float& v : logits)
        if (v < kth) v = kNegInf;
}

std::vector<double> softmax(std::span<const float> logits) {
    std::vector<double> p(logits.size(), 0.0);
    if (logits.empty()) return p;
    const float top = *std::max_element(logits.begin(), logits.end());
    if (top == kNegInf) throw std::invalid_argument("every logit is -inf");
    double sum = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        // Subtracting the maximum keeps exp from overflowing: with a finite top the largest term
        // is 1, so the sum is at least 1.
        p[i] = logits[i] == kNegInf ? 0.0 : std::exp(static_cast<double>(logits[i]) - top);
        sum += p[i];
    }
    for (double& v : p) v /= sum;
    return p;
}

void top_p_filter(std::span<float> logits, float top_p) {
    if (logits.empty()) return;
    const std::vector<double> p = softmax(logits);
    // Only tokens still possible take part: the filtered ones have
    // probability 0 and stay filtered, and after top-k they are nearly all.
    std::vector<size_t> order;
    for (size_t i = 0; i < logits.size(); ++i)
        if (logits[i] != kNegInf) order.push_back(i);
    // Ascending; equal logits keep index order, so the result is reproducible.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return logits[a] < logits[b]; });
    const double cut = 1.0 - static_cast<double>(top_p);
    double cumulative = 0.0;
    for (size_t r = 0; r + 1 < order.size(); ++r) {  // the last (most probable) always stays
        cumulative += p[order[r]];
        // With probabilities 0.1, 0.2, 0.7 and top_p 0.75 the cut is 0.25: the first goes at 0.1,
        // the second stays at 0.3.
        if (cumulative <= cut) logits[order[r]] = kNegInf;
    }
}

int64_t draw(std::span<const float> logits, RandomSource& random) {
    const std::vector<double> p = softmax(logits);
    const double u = random.uniform();
    double cumulative = 0.0;
    int64_t last = -1;
    for (size_t i = 0; i < p.size(); ++i) {
        // Without this skip, last could end on a filtered token, which the fallback below would
        // then return.
        if (p[i] <= 0.0) continue;
        cumulative += p[i];
        last = static_cast<int64_t>(i);
        if (u < cumulative) return last;
    }
    return last;  // u beyond the rounded total: the last possible token
}

int64_t argmax(std::span<const float> logits) {
    if (logits.empty()) throw std::invalid_argument("argmax of no logits");
    return std::max_element(logits.begin(), logits.end()) - logits.begin();
}

int64_t sample_next(std::span<float> logits, std::span<const int64_t> history, const SamplingSettings& s,
                    RandomSource& random) {
    if (s.repetition_penalty != 1.0f) apply_repetition_penalty(logits, history, s.repetition_penalty);
    if (s.temperature != 1.0f) apply_temperature(logits, s.temperature);
    // The guard matters for 0, which top_k_filter would clamp to 1, leaving just the largest
    // logit.
    if (s.top_k > 0) top_k_filter(logits, s.top_k);
    if (s.top_p < 1.0f) top_p_filter(logits, s.top_p);
    return draw(logits, random);
}

}  // namespace orvane::tts::orpheus
