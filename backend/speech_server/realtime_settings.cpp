/*
 * Brings a client's turn-detection JSON into a fixed, clamped form and derives the engine's
 * voice-activity settings from it. The second function puts its input through the first, so it
 * takes raw client values as well as settings that are already normalised. Neither changes its
 * arguments.
 */
#include "speech_server/realtime_settings.h"

#include "speech_server/clamp.h"
#include "speech_server/vad.h"

namespace orvane::speech_server {

Json normalize_turn_detection(const ServerConfig& config, const Json& turn_detection) {
    const Json& defaults = config.DEFAULT_REALTIME_TURN_DETECTION;
    if (!turn_detection.is_object()) return defaults;
    const auto enabled = turn_detection.find("enabled");
    // Just the boolean false counts here: {"enabled": 0} passes on and comes out with "enabled"
    // true, unless "type" turns detection off.
    if (enabled != turn_detection.end() && enabled->is_boolean() && !enabled->get<bool>()) return Json{{"enabled", false}};
    const auto type = turn_detection.find("type");
    if (type != turn_detection.end() && type->is_string() && (*type == "none" || *type == "disabled")) {
        return Json{{"enabled", false}};
    }
    auto member = [&](const char* key) -> Json {
        const auto it = turn_detection.find(key);
        return it == turn_detection.end() ? Json(nullptr) : *it;
    };
    Json out = Json::object();
    out["enabled"] = true;
    // The defaults are indexed as a const object, so the configuration must hold all five keys
    // used here; indexing a const Json by an absent key is not allowed.
    out["threshold"] = clamp_float(member("threshold"), defaults["threshold"], 0.01, 0.99);
    out["silence_duration_ms"] = clamp_int(member("silence_duration_ms"), defaults["silence_duration_ms"], 50, 5000);
    out["prefix_padding_ms"] = clamp_int(member("prefix_padding_ms"), defaults["prefix_padding_ms"], 0, 2000);
    out["min_speech_duration_ms"] = clamp_int(member("min_speech_duration_ms"), defaults["min_speech_duration_ms"], 50, 5000);
    out["max_speech_duration_s"] = clamp_int(member("max_speech_duration_s"), defaults["max_speech_duration_s"], 1, 300);
    return out;
}

Json turn_detection_to_engine_vad(const ServerConfig& config, const Json& turn_detection) {
    const Json normalized = normalize_turn_detection(config, turn_detection);
    const auto enabled = normalized.find("enabled");
    // For input that is no object the configured default comes back as it stands, so "enabled" is
    // tested for presence and truth instead of being taken for a boolean.
    if (enabled == normalized.end() || !json_truthy(*enabled)) return normalize_engine_vad_config(config, Json{{"enabled", false}});
    Json vad = Json::object();
    vad["enabled"] = true;
    vad["threshold"] = normalized["threshold"];
    vad["minSpeechDurationMs"] = normalized["min_speech_duration_ms"];
    vad["minSilenceDurationMs"] = normalized["silence_duration_ms"];
    vad["maxSpeechDurationS"] = normalized["max_speech_duration_s"];
    vad["speechPadMs"] = normalized["prefix_padding_ms"];
    return normalize_engine_vad_config(config, vad);
}

}  // namespace orvane::speech_server
