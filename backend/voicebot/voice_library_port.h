#pragma once
// What the TTS model download asks of the voice library once a model has
// arrived, so that the new model's voices get their previews. The library
// itself lives elsewhere; until it is built, the default port only says so.
#include "tts/frontend/tts_settings.h"

#include <functional>
#include <memory>
#include <string>

namespace orvane::voicebot {

class VoiceLibraryPort {
public:
    virtual ~VoiceLibraryPort() = default;
    // Writes library.json for `config` and prepares its previews again
    // (`force`: also when nothing changed).
    virtual void configure_library(const tts::frontend::TtsSettings& config, bool force) = 0;
    // Prepares the previews of `config`'s model in the background.
    virtual void prepare_previews(const tts::frontend::TtsSettings& config) = 0;
};

inline constexpr const char* kVoiceLibraryUnavailable = "Die Stimmbibliothek ist in dieser Version noch nicht verfügbar.";

// A port that logs kVoiceLibraryUnavailable through `log` for either call.
std::shared_ptr<VoiceLibraryPort> unavailable_voice_library(std::function<void(const std::string&)> log);

class VoiceBotManager;
// The manager's own library (configure_library, prepare_previews); the
// manager owns the port, so it never outlives it.
std::shared_ptr<VoiceLibraryPort> own_voice_library(VoiceBotManager& manager);

}  // namespace orvane::voicebot
