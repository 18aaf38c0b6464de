#include "server/vad.h"

#include "server/clamp.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace hubrin {
namespace {

// A float as a shortest round-trip text that always shows it is a float.
std::string float_text(double d) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".eni") == std::string::npos) s += ".0";
    return s;
}

std::string scalar_text(const Json& v) {
    if (v.is_number_float()) return float_text(v.get<double>());
    return v.dump();
}

}  // namespace

Json normalize_engine_vad_config(const ServerConfig& config, const Json& vad_config) {
    const Json& defaults = config.DEFAULT_ENGINE_VAD_CONFIG;
    Json merged = defaults;
    if (vad_config.is_object()) {
        for (const auto& [key, value] : vad_config.items()) merged[key] = value;
    }
    auto member = [&](const char* key) -> Json { return merged.contains(key) ? merged[key] : Json(nullptr); };

    Json out = Json::object();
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
    std::vector<std::string> keys;
    for (const auto& [key, value] : normalized.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::string text = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) text += ", ";
        text += Json(keys[i]).dump() + ": " + scalar_text(normalized[keys[i]]);
    }
    return text + "}";
}

}  // namespace hubrin
