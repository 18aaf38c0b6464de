#pragma once
// The voice-activity settings a whisper engine runs with, and the text that
// tells whether two such settings are the same.
#include "speech_server/config.h"
#include "speech_server/json_body.h"

#include <string>

namespace orvane::speech_server {

// Any value (null, a client's JSON object, settings normalised before) →
// new settings with exactly "enabled", "threshold", "minSpeechDurationMs",
// "minSilenceDurationMs", "maxSpeechDurationS", "speechPadMs",
// "samplesOverlap" in that order, each of its kind and inside its range.
// Members of an object replace the defaults (DEFAULT_ENGINE_VAD_CONFIG) key by
// key; anything other than an object leaves the defaults. "enabled" is its
// truth combined with VAD_FILTER.
Json normalize_engine_vad_config(const ServerConfig& config, const Json& vad_config = nullptr);

// Normalises `vad_config` and writes it as JSON with sorted keys, ", " and
// ": " as separators: equal exactly when all seven normalised values are.
std::string engine_signature_for(const ServerConfig& config, const Json& vad_config);

}  // namespace orvane::speech_server
