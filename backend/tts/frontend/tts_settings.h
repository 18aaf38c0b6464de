#pragma once
// The TTS settings record. Every settings map that reaches the backend is
// normalised first (the provider follows from the model, legacy keys go) and
// then validated field by field; invalid input is refused with one issue per
// offending key, in the words of the settings library the clients know.
#include "tts/frontend/tts_catalog.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::tts::frontend {

// Model id -> local model folder, in the order the client sent them.
using ModelPaths = nlohmann::ordered_map<std::string, std::string>;

// One offending key: its location ("ttsPreviewText", "ttsModelPaths.<id>",
// or empty for the whole input), the message and the error type.
struct ValidationIssue {
    std::string loc;
    std::string msg;
    std::string type;
    bool operator==(const ValidationIssue&) const = default;
};

// A record that did not validate. what() lists every issue:
// "1 validation error for TtsSettings\nttsPreviewText\n  String should have
// at least 1 character [type=string_too_short]".
class SettingsValidationError : public std::invalid_argument {
public:
    SettingsValidationError(const std::string& title, std::vector<ValidationIssue> issues);
    const std::vector<ValidationIssue>& issues() const { return issues_; }

private:
    std::vector<ValidationIssue> issues_;
};

struct TtsSettings {
    std::string ttsModel = std::string(QWEN_MODELS.front());
    ModelPaths ttsModelPaths;
    std::string ttsSpeaker = "de_female_1";
    std::string ttsProvider = "qwen";  // "qwen" or "orpheus"
    std::string ttsPreviewText = std::string(PREVIEW_TEXT);
    std::string sttLanguage = "de";

    TtsSettings() = default;
    TtsSettings(const TtsSettings&) = default;
    TtsSettings& operator=(const TtsSettings&) = default;
    virtual ~TtsSettings() = default;

    // An independent copy of the whole record (a derived record stays
    // derived), for work that runs later on another thread.
    virtual std::unique_ptr<TtsSettings> clone() const;
    // Every field by its JSON key, in declaration order. Derived records
    // append their own fields.
    virtual nlohmann::ordered_json model_dump() const;

    // The normalisation every incoming map passes before validation. Works on
    // a copy of the keys the settings read (other keys are left out);
    // anything but an object comes back unchanged. Never throws.
    static nlohmann::ordered_json normalize_provider(const nlohmann::ordered_json& data);
    // Normalises and validates `data`: missing keys take their defaults, keys
    // that are not fields are ignored. Throws SettingsValidationError.
    static TtsSettings model_validate(const nlohmann::ordered_json& data);
    static TtsSettings model_validate(const nlohmann::json& data);

protected:
    // Reads the TTS fields of an already normalised object into *this and
    // appends an issue for each invalid one, so that a derived record can
    // validate its own fields too and report all issues at once.
    void read_tts_fields(const nlohmann::ordered_json& normalised, std::vector<ValidationIssue>& issues);
};

bool operator==(const TtsSettings& a, const TtsSettings& b);

}  // namespace orvane::tts::frontend
