#pragma once
// The realtime endpoint's turn-detection settings: whatever a client sends
// becomes one fixed set of clamped values (or turn detection off), and the
// same settings drive the whisper engine's own voice-activity detection.
#include "speech_server/config.h"
#include "speech_server/json_body.h"

namespace orvane::speech_server {

// Not an object: a copy of DEFAULT_REALTIME_TURN_DETECTION as configured.
// "enabled" the boolean false, or "type" exactly "none" or "disabled":
// {"enabled": false}. Otherwise "enabled" true and "threshold" (0.01–0.99),
// "silence_duration_ms" (50–5000), "prefix_padding_ms" (0–2000),
// "min_speech_duration_ms" (50–5000), "max_speech_duration_s" (1–300) in
// this order, each clamped with the configured default as fallback; every
// other member is dropped. Never throws for a client's value.
Json normalize_turn_detection(const ServerConfig& config, const Json& turn_detection);

// The engine VAD settings for the normalised turn detection, through
// normalize_engine_vad_config: off gives the engine defaults with "enabled"
// false; on maps threshold, min speech, silence, max speech and padding onto
// their engine keys (no unit changes), "samplesOverlap" stays the default.
Json turn_detection_to_engine_vad(const ServerConfig& config, const Json& turn_detection);

}  // namespace orvane::speech_server
