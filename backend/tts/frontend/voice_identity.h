#pragma once
// What tells one synthesis set-up from another: the identity of a settings
// record, the voice-catalogue key that names a profile of the voice library,
// the model check and the voices a model offers.
#include "tts/frontend/tts_settings.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace orvane::tts::frontend {

inline constexpr const char* kUnsupportedModel = "Kein unterstuetztes TTS-Modell.";

// {"ttsProvider", "ttsModel", "ttsModelPaths", "ttsPreviewText",
// "sttLanguage"} of the record validated again as TtsSettings (so it is
// normalised, and a derived record's own fields fall away). The speaker is
// not part of it. Throws SettingsValidationError.
nlohmann::ordered_json synthesis_identity(const TtsSettings& config);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 (64 lower-case hex digits) of the UTF-8 JSON text of `value` with
// keys sorted at every level, ", " and ": " as separators and every character
// outside printable ASCII escaped (Python's json.dumps with sort_keys). Stored
// file names depend on these bytes.
std::string identity_digest(const nlohmann::ordered_json& value);

// identity_digest of the synthesis identity without the preview text: the
// same for records that differ only in the preview text or the speaker.
std::string voice_catalog_key(const TtsSettings& config);

// Accepts a catalogued model id or an existing folder (absolute, or relative
// to the working directory); otherwise std::invalid_argument
// kUnsupportedModel. Only ttsModel counts, not a configured model folder.
void validate_provider(const TtsSettings& config);

// The voices of the record's model, in table order; validate_provider first.
std::vector<std::string> voices(const TtsSettings& config);

}  // namespace orvane::tts::frontend
