/*
 * Keeps moving averages by number of concurrent utterances and turns them into a real-time factor.
 * Steps set the count under which later decodes are filed. Public methods take the mutex, and
 * measured() relies on its caller holding it.
 */
#include "tts/qwen/stream_speed.h"

#include <algorithm>
#include <iterator>

#include "tts/qwen/qwen_constants.h"

namespace orvane::tts::qwen {

void StreamSpeed::Average::add(double v) {
    // The plain mean of the first samples, then an average over about the
    // last twenty, so the figure follows the machine's load within seconds.
    ++samples;
    // 1/samples gives the plain mean up to sample 20, where it reaches 0.05 and stays. Samples 2
    // and 4 get weights 1 and 0.5, so the value goes 2, then 3.
    const double weight = std::max(1.0 / samples, 0.05);
    value += weight * (v - value);
}

void StreamSpeed::note_step(int utterances, double seconds) {
    // The negated comparison also drops NaN, which would otherwise stay in the average for good.
    if (utterances < 1 || !(seconds >= 0.0)) return;
    const std::lock_guard lock(mutex_);
    step_[utterances].add(seconds);
    latest_ = utterances;
}

void StreamSpeed::note_decode(double seconds, int64_t frames) {
    if (frames < 1 || !(seconds >= 0.0)) return;
    const std::lock_guard lock(mutex_);
    // Before the first step latest_ is 0, so such a chunk is filed under one utterance.
    decode_[std::max(latest_, 1)].add(seconds / static_cast<double>(frames));
}

int StreamSpeed::utterances() const {
    const std::lock_guard lock(mutex_);
    return latest_;
}

std::vector<int> StreamSpeed::measured_counts() const {
    const std::lock_guard lock(mutex_);
    std::vector<int> counts;
    for (const auto& [n, average] : step_) counts.push_back(n);
    return counts;
}

StreamSpeed::Sides StreamSpeed::sides(int streams) const {
    const std::lock_guard lock(mutex_);
    Sides out;
    if (const auto it = step_.find(streams); it != step_.end()) out.step = it->second.value;
    if (const auto it = decode_.find(streams); it != decode_.end()) out.decode = it->second.value;
    return out;
}

std::optional<double> StreamSpeed::measured(int streams) const {
    const auto step = step_.find(streams);
    if (step == step_.end()) return std::nullopt;
    double frame = step->second.value;
    if (const auto decode = decode_.find(streams); decode != decode_.end()) {
        // With 4 streams, a step of 0.05 s and decoding of 0.02 s, the decoder dominates at 0.08
        // s, a factor of 1.0 for 80 ms frames.
        frame = std::max(frame, decode->second.value * streams);
    }
    return frame * FRAME_RATE;
}

std::optional<double> StreamSpeed::real_time_factor(int streams) const {
    if (streams < 1) return std::nullopt;
    const std::lock_guard lock(mutex_);
    if (step_.empty()) return std::nullopt;
    if (const auto exact = measured(streams)) return exact;
    const auto above = step_.upper_bound(streams);
    if (above == step_.begin()) return measured(above->first);
    const int low = std::prev(above)->first;
    const double low_rtf = *measured(low);
    // If 2 streams are the most measured, at 0.5, then 5 streams give 0.5 * 5 / 2 = 1.25.
    if (above == step_.end()) return low_rtf * streams / low;
    const int high = above->first;
    const double high_rtf = *measured(high);
    // With 0.4 at 2 streams and 0.8 at 6, 3 streams give 0.4 + 0.4 * 1 / 4 = 0.5. The double
    // factor comes first, so nothing is divided as integers.
    return low_rtf + (high_rtf - low_rtf) * (streams - low) / (high - low);
}

}  // namespace orvane::tts::qwen
