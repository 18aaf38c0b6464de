#pragma once
// Energy-based speech detection for the realtime endpoint, chunk by chunk,
// against a noise floor that follows the signal, and the PCM16 byte
// arithmetic its buffers are sized with. Audio is signed 16-bit
// little-endian mono.
#include "speech_server/json_body.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::speech_server {

// The starting and lowest noise floor (RMS of samples scaled to [-1, 1)).
inline constexpr double kDefaultNoiseFloor = 0.0015;

// One session's detection state; it lives as long as the session.
struct SpeechGateState {
    double noise_floor = kDefaultNoiseFloor;
};

struct ChunkSpeech {
    bool is_speech = false;
    double duration_ms = 0.0;
};

// 2 × round-half-even(rate × ms ÷ 1000); 0 when either is 0 or less.
std::int64_t bytes_for_duration_ms(double sample_rate, double duration_ms);

// Appends `chunk` and keeps only the newest `max_bytes`; an empty chunk or
// a limit of 0 or less changes nothing.
void append_with_limit(std::string& target, std::string_view chunk, std::int64_t max_bytes);

// Speech when the chunk's RMS reaches max(floor × s, 0.002) or its peak
// max(floor × (1.6 s + 3.5), 0.018), s = 1.4 + 2.8 × threshold, both gates
// × 0.65 while an utterance is open; then the floor moves 8 % toward the
// chunk's RMS, kept within [kDefaultNoiseFloor, 0.05]. "threshold" of
// `turn_detection` (0.5 when missing). An empty chunk: not speech, 0 ms,
// state untouched. Throws std::invalid_argument for an odd byte count or a
// threshold that is no number (state untouched).
ChunkSpeech detect_chunk_speech(std::string_view chunk, double sample_rate, const Json& turn_detection,
                                SpeechGateState& state, bool speech_active);

}  // namespace orvane::speech_server
