#pragma once
// The live audio diagnostics of one call: what the call is doing, whether
// RTP arrives, the latest frame's level against the threshold in force, and
// the state of the current recording. A call keeps one record for its whole
// life; the manager's lock guards every record.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::voicebot {

struct AudioDebugRecord {
    std::string phase = "idle";
    double phase_started_at = 0;  // monotonic seconds
    bool rtp_tracking = false;
    std::int64_t rtp_packets = 0;
    std::optional<double> last_packet_at;
    std::int64_t rms = 0;
    std::int64_t threshold = 0;
    bool signal = false;
    std::optional<double> speech_deadline;
    double recorded_seconds = 0.0;
};

// The status snapshot of a record at monotonic time `now`: the seven kept
// keys, then last_packet_age_seconds, rtp_receiving, phase_seconds and
// silence_remaining_seconds, each rounded to two places (half to even), or
// the whole number 0 when not above 0. Without a record: {"phase": "idle"}.
nlohmann::ordered_json audio_debug_snapshot(const std::optional<AudioDebugRecord>& record, double now);

}  // namespace orvane::voicebot
