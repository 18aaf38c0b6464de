/*
 * Sizes and trims PCM16 byte buffers and tells chunk by chunk whether audio holds speech.
 * Detection measures a chunk, compares it with gates taken from the noise floor in the caller's
 * state, then moves that floor. Chunks of one session must therefore come in order, since each is
 * judged by what came before.
 */
#include "speech_server/speech_gate.h"

#include "orvane/common/rounding.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvane::speech_server {

std::int64_t bytes_for_duration_ms(double sample_rate, double duration_ms) {
    // Written as negations so that NaN gives 0 too.
    if (!(sample_rate > 0) || !(duration_ms > 0)) return 0;
    // Whole samples are rounded before doubling, which keeps the result even: 24000 Hz and 20 ms
    // give 480 samples, 960 bytes.
    return 2 * orvane::common::round_half_even(sample_rate * duration_ms / 1000.0);
}

void append_with_limit(std::string& target, std::string_view chunk, std::int64_t max_bytes) {
    if (chunk.empty() || max_bytes <= 0) return;
    const auto limit = static_cast<std::size_t>(max_bytes);
    if (chunk.size() >= limit) {
        target.assign(chunk.substr(chunk.size() - limit));
        return;
    }
    target.append(chunk);
    if (target.size() > limit) target.erase(0, target.size() - limit);
}

ChunkSpeech detect_chunk_speech(std::string_view chunk, double sample_rate, const Json& turn_detection,
                                SpeechGateState& state, bool speech_active) {
    if (chunk.empty()) return {};
    if (chunk.size() % 2 != 0) throw std::invalid_argument("buffer size must be a multiple of element size");
    double threshold = 0.5;
    if (turn_detection.is_object()) {
        if (const auto it = turn_detection.find("threshold"); it != turn_detection.end()) {
            if (!it->is_number() && !it->is_boolean()) throw std::invalid_argument("threshold is no number");
            threshold = it->is_boolean() ? (it->get<bool>() ? 1.0 : 0.0) : it->get<double>();
        }
    }
    const std::size_t samples = chunk.size() / 2;
    double sum_squares = 0.0;
    float peak = 0.0f;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto lo = static_cast<unsigned char>(chunk[2 * i]);
        const auto hi = static_cast<unsigned char>(chunk[2 * i + 1]);
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
        const float x = static_cast<float>(value) / 32768.0f;
        sum_squares += static_cast<double>(x) * static_cast<double>(x);
        peak = std::max(peak, std::fabs(x));
    }
    const double rms = std::sqrt(sum_squares / static_cast<double>(samples));
    const double floor = state.noise_floor;
    const double sensitivity = 1.4 + 2.8 * threshold;
    const double scale = speech_active ? 0.65 : 1.0;
    // With floor 0.0015 and threshold 0.5 the sensitivity is 2.8: the RMS gate is 0.0042, and the
    // peak gate, 0.01197 by the floor, is raised to 0.018. An open utterance lowers them to
    // 0.00273 and 0.0117.
    const double rms_gate = std::max(floor * sensitivity, 0.002) * scale;
    const double peak_gate = std::max(floor * (sensitivity * 1.6 + 3.5), 0.018) * scale;
    const bool is_speech = rms >= rms_gate || static_cast<double>(peak) >= peak_gate;
    // Speech moves the floor as well; the upper bound of 0.05 keeps long loud audio from raising
    // the gates without end.
    state.noise_floor = std::max(std::min(floor * 0.92 + rms * 0.08, 0.05), kDefaultNoiseFloor);
    return {is_speech, static_cast<double>(samples) / std::max(1.0, sample_rate) * 1000.0};
}

}  // namespace orvane::speech_server
