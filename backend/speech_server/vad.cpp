/*
 * Turns voice-activity settings of unknown quality into a full, in-range set, and into a text that
 * can be compared. The signature is built from the normalised settings, so two inputs that clamp
 * to the same values give the same text.
 */
#include "speech_server/vad.h"

#include "speech_server/clamp.h"

#include "orvane/common/json_text.h"


namespace orvane::speech_server {

Json normalize_engine_vad_config(const ServerConfig& config, const Json& vad_config) {
    const Json& defaults = config.DEFAULT_ENGINE_VAD_CONFIG;
    Json merged = defaults;
    if (vad_config.is_object()) {
        for (const auto& [key, value] : vad_config.items()) merged[key] = value;
    }
    // A missing key yields null instead of being inserted into merged; the clamp gets the default
    // separately, as its second argument.
    auto member = [&](const char* key) -> Json { return merged.contains(key) ? merged[key] : Json(nullptr); };

    Json out = Json::object();
    // A missing "enabled" counts as true, but a false VAD_FILTER switches it off whatever the
    // client sent.
    out["enabled"] = (merged.contains("enabled") ? json_truthy(merged["enabled"]) : true) && config.VAD_FILTER;
    out["threshold"] = clamp_float(member("threshold"), defaults["threshold"], 0.01, 0.99);
    out["minSpeechDurationMs"] = clamp_int(member("minSpeechDurationMs"), defaults["minSpeechDurationMs"], 50, 5000);
    out["minSilenceDurationMs"] = clamp_int(member("minSilenceDurationMs"), defaults["minSilenceDurationMs"], 50, 5000);
    out["maxSpeechDurationS"] = clamp_int(member("maxSpeechDurationS"), defaults["maxSpeechDurationS"], 1, 300);
    out["speechPadMs"] = clamp_int(member("speechPadMs"), defaults["speechPadMs"], 0, 2000);
    out["samplesOverlap"] = clamp_float(member("samplesOverlap"), defaults["samplesOverlap"], 0.0, 0.95);
    return out;
}

std::string engine_signature_for(const ServerConfig& config, const Json& vad_config) {
    const Json normalized = normalize_engine_vad_config(config, vad_config);
    orvane::common::PyJsonOptions sorted;
    sorted.sort_keys = true;
    return orvane::common::py_json_dumps(normalized, sorted);
}

}  // namespace orvane::speech_server
