#include "voicebot/audio_debug.h"

#include "orvane/common/rounding.h"

namespace orvane::voicebot {
namespace {

// A positive span rounded to two places, else the whole number 0.
nlohmann::ordered_json seconds_or_zero(double span) {
    if (!(span > 0)) return 0;
    return orvane::common::round_half_even(span, 2);
}

}  // namespace

nlohmann::ordered_json audio_debug_snapshot(const std::optional<AudioDebugRecord>& record, double now) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (!record) {
        out["phase"] = "idle";
        return out;
    }
    const AudioDebugRecord& r = *record;
    out["phase"] = r.phase;
    out["rtp_tracking"] = r.rtp_tracking;
    out["rtp_packets"] = r.rtp_packets;
    out["rms"] = r.rms;
    out["threshold"] = r.threshold;
    out["signal"] = r.signal;
    out["recorded_seconds"] = r.recorded_seconds;
    out["last_packet_age_seconds"] = r.last_packet_at ? seconds_or_zero(now - *r.last_packet_at) : nullptr;
    out["rtp_receiving"] = r.last_packet_at.has_value() && now - *r.last_packet_at <= 1.0;
    out["phase_seconds"] = seconds_or_zero(now - r.phase_started_at);
    out["silence_remaining_seconds"] = r.speech_deadline ? seconds_or_zero(*r.speech_deadline - now) : nullptr;
    return out;
}

}  // namespace orvane::voicebot
