#include "tts/frontend/tts_settings.h"

#include "orvane/common/json_limits.h"
#include "orvane/common/unicode_text.h"

#include <algorithm>

using Json = nlohmann::ordered_json;

namespace orvane::tts::frontend {
namespace {

constexpr std::size_t kPreviewTextMax = 1000;

std::string describe(const std::string& title, const std::vector<ValidationIssue>& issues) {
    std::string text = std::to_string(issues.size()) + (issues.size() == 1 ? " validation error" : " validation errors") +
                       " for " + title;
    for (const auto& issue : issues) text += "\n" + issue.loc + "\n  " + issue.msg + " [type=" + issue.type + "]";
    return text;
}

bool known_provider(const Json& value) {
    return value.is_string() &&
           std::find(TTS_PROVIDERS.begin(), TTS_PROVIDERS.end(), value.get<std::string>()) != TTS_PROVIDERS.end();
}

// A value that Python counts as false (absent, empty, zero) reads as no model.
bool falsy(const Json& value) {
    return value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
           (value.is_boolean() && !value.get<bool>()) || (value.is_number() && value == 0) ||
           (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

// The model text of the "voxtral" test: a text as it stands, anything else
// in its written form (which holds every text inside it).
std::string model_text(const Json& value) {
    if (falsy(value)) return "";
    return value.is_string() ? value.get<std::string>() : value.dump();
}

void read_text(const Json& data, const char* key, std::string& field, std::vector<ValidationIssue>& issues) {
    if (!data.contains(key)) return;
    const Json& v = data.at(key);
    if (!v.is_string()) {
        issues.push_back({key, "Input should be a valid string", "string_type"});
        return;
    }
    field = v.get<std::string>();
}

}  // namespace

SettingsValidationError::SettingsValidationError(const std::string& title, std::vector<ValidationIssue> issues)
    : std::invalid_argument(describe(title, issues)), issues_(std::move(issues)) {}

std::unique_ptr<TtsSettings> TtsSettings::clone() const { return std::make_unique<TtsSettings>(*this); }

Json TtsSettings::model_dump() const {
    Json paths = Json::object();
    for (const auto& [id, folder] : ttsModelPaths) paths[id] = folder;
    return Json{{"ttsModel", ttsModel},   {"ttsModelPaths", paths},         {"ttsSpeaker", ttsSpeaker},
                {"ttsProvider", ttsProvider}, {"ttsPreviewText", ttsPreviewText}, {"sttLanguage", sttLanguage}};
}

Json TtsSettings::normalize_provider(const Json& data) {
    if (!data.is_object()) return data;
    // Only the keys the settings read: the rest of a body is no concern of
    // theirs, and copying it whole would copy whatever a sender nested there.
    Json copy = Json::object();
    for (const char* key : {"ttsModel", "ttsModelPaths", "ttsSpeaker", "ttsProvider", "ttsPreviewText", "sttLanguage"}) {
        if (const auto it = data.find(key); it != data.end()) copy[key] = *it;
    }
    const Json requested = copy.contains("ttsProvider") ? copy["ttsProvider"] : Json("qwen");
    bool reset = !known_provider(requested);
    if (!reset) {
        const Json model = copy.contains("ttsModel") ? copy["ttsModel"] : Json();
        reset = orvane::common::py_lower(model_text(model)).find("voxtral") != std::string::npos;
    }
    if (reset) {
        copy["ttsModel"] = std::string(QWEN_MODELS.front());
        copy["ttsSpeaker"] = "serena";
    }
    const Json model = copy.contains("ttsModel") ? copy["ttsModel"] : Json();
    const std::string effective = falsy(model) ? std::string(QWEN_MODELS.front())
                                  : model.is_string() ? model.get<std::string>()
                                                      : std::string();
    copy["ttsProvider"] = provider_for(effective);
    return copy;
}

void TtsSettings::read_tts_fields(const Json& data, std::vector<ValidationIssue>& issues) {
    read_text(data, "ttsModel", ttsModel, issues);
    if (data.contains("ttsModelPaths")) {
        const Json& v = data.at("ttsModelPaths");
        if (!v.is_object()) {
            issues.push_back({"ttsModelPaths", "Input should be a valid dictionary", "dict_type"});
        } else {
            ModelPaths paths;
            for (const auto& [id, folder] : v.items()) {
                if (!folder.is_string()) {
                    issues.push_back({"ttsModelPaths." + id, "Input should be a valid string", "string_type"});
                } else {
                    paths[id] = folder.get<std::string>();
                }
            }
            ttsModelPaths = std::move(paths);
        }
    }
    read_text(data, "ttsSpeaker", ttsSpeaker, issues);
    if (data.contains("ttsProvider")) {
        if (known_provider(data.at("ttsProvider"))) {
            ttsProvider = data.at("ttsProvider").get<std::string>();
        } else {
            issues.push_back({"ttsProvider", "Input should be 'qwen' or 'orpheus'", "literal_error"});
        }
    }
    const std::size_t before = issues.size();
    read_text(data, "ttsPreviewText", ttsPreviewText, issues);
    if (issues.size() == before) {
        // Lengths count code points, as the clients' settings library does.
        const std::size_t length = orvane::common::codepoint_length(ttsPreviewText);
        if (length < 1) {
            issues.push_back({"ttsPreviewText", "String should have at least 1 character", "string_too_short"});
        } else if (length > kPreviewTextMax) {
            issues.push_back({"ttsPreviewText", "String should have at most 1000 characters", "string_too_long"});
        }
    }
    read_text(data, "sttLanguage", sttLanguage, issues);
}

TtsSettings TtsSettings::model_validate(const Json& data) {
    const Json normalised = normalize_provider(data);
    std::vector<ValidationIssue> issues;
    TtsSettings settings;
    if (!normalised.is_object()) {
        issues.push_back({"", "Input should be a valid dictionary or instance of TtsSettings", "model_type"});
    } else {
        settings.read_tts_fields(normalised, issues);
    }
    if (!issues.empty()) throw SettingsValidationError("TtsSettings", std::move(issues));
    return settings;
}

TtsSettings TtsSettings::model_validate(const nlohmann::json& data) { return model_validate(orvane::common::parse_json<Json>(data.dump())); }

bool operator==(const TtsSettings& a, const TtsSettings& b) { return a.model_dump() == b.model_dump(); }

}  // namespace orvane::tts::frontend
