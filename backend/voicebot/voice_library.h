#pragma once
// The voice library's state inside the manager and its record on disk,
// library.json in the preview folder. Published lists are immutable and
// replaced whole, so a reader that took them under the library lock may
// keep using them after releasing it.
#include "voicebot/voicebot_config.h"

#include "tts/frontend/preview_cache.h"
#include "tts/frontend/tts_settings.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::voicebot {

// One offered model: its TTS profile and its voice ids in order.
struct LibraryEntry {
    std::shared_ptr<const tts::frontend::TtsSettings> profile;
    std::vector<std::string> voices;
    // Worked out once when the entry is published, for the frequent polls:
    // each voice with its preview file, and the profile's catalogue key.
    // Left empty, they are computed at each use.
    std::vector<std::pair<std::string, std::filesystem::path>> files;
    std::string catalog_key;
};

// A failure of one model ("Bibliothek" for the library as a whole).
struct LibraryError {
    std::string model;
    std::string error;
    bool operator==(const LibraryError&) const = default;
};

// Guarded by the manager's library lock, as is every write of library.json.
struct VoiceLibraryState {
    long revision = 0;                      // configurations accepted so far
    std::optional<long> prepared_revision;  // the revision whose preparation ended
    std::shared_ptr<const VoiceBotConfigModel> config;  // the one accepted last
    std::shared_ptr<const std::vector<LibraryEntry>> entries = std::make_shared<const std::vector<LibraryEntry>>();
    std::shared_ptr<const std::vector<LibraryError>> errors = std::make_shared<const std::vector<LibraryError>>();
    // Catalogue key -> voice ids last seen for it (a JSON object of arrays).
    std::shared_ptr<const nlohmann::ordered_json> known_voices =
        std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::object());

    bool configured() const { return config != nullptr; }
    bool prepared() const { return prepared_revision && *prepared_revision == revision; }
};

// A whole voice-bot configuration of `config`: a copy when it is one,
// else its TTS settings with the voice bot's own fields at their defaults.
std::shared_ptr<const VoiceBotConfigModel> as_config_model(const tts::frontend::TtsSettings& config);

// {"speaker", "state"} of a preview, and "error" when its job failed.
nlohmann::ordered_json preview_job_json(const tts::frontend::PreviewJob& job);

inline constexpr const char* kLibraryFileName = "library.json";

// The text of library.json: the six TTS settings of `settings` and
// `knownVoices`, on one line with ", " and ": ", non-ASCII characters raw,
// no final line break.
std::string library_json_text(const tts::frontend::TtsSettings& settings, const nlohmann::ordered_json& known_voices);

// Writes `text` as <folder>/library.json through a temporary file in the
// same folder and one rename; creates the folder. Call it holding the
// library lock.
void write_library_file(const std::filesystem::path& folder, const std::string& text);

}  // namespace orvane::voicebot
