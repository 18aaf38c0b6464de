// Which engine speaks for the app and for previews: the bot's own when it
// is loaded for the same model files, else the second manager's, loaded
// once per model source and kept. The engine a synthesis speaks with is
// checked, loaded and used in one hold of its manager's TTS lock, so a
// request for another model can never swap it between the choice and the
// synthesis, and a running synthesis keeps the engine it started with.
#include "voicebot/voicebot_manager.h"

#include "voicebot/pcm16_audio.h"

#include "tts/frontend/model_paths.h"
#include "tts/frontend/voice_identity.h"
#include "tts/shaping/time_scaler.h"
#include "tts/shaping/wav_encoding.h"

#include <cstdint>
#include <limits>

namespace orvane::voicebot {

bool VoiceBotManager::serves_locked(const std::string& source) const {
    return !std::holds_alternative<std::monostate>(tts_engine()) && tts::frontend::model_source(*config()) == source;
}

void VoiceBotManager::load_tts_model_for_locked(const tts::frontend::TtsSettings& config) {
    require_tts_lock("load_tts_model_for");
    if (serves_locked(tts::frontend::model_source(config))) return;
    replace_config(as_config_model(config));
    load_tts_model();
}

void VoiceBotManager::load_tts_model_for(const tts::frontend::TtsSettings& config) {
    auto hold = hold_tts();
    load_tts_model_for_locked(config);
}

std::optional<SynthesizedAudio> VoiceBotManager::synthesize_with_model(
    const tts::frontend::TtsSettings& config, bool load, const std::string& text, const std::optional<std::string>& speaker,
    const std::optional<std::string>& language_code, const CancelTest& cancelled,
    std::optional<std::int64_t> max_new_tokens, bool fresh_context) {
    auto hold = hold_tts();
    if (load) {
        load_tts_model_for_locked(config);
    } else if (!serves_locked(tts::frontend::model_source(config))) {
        return std::nullopt;
    }
    return synthesize_waveform_locked(text, speaker, tts_language(language_code), cancelled, max_new_tokens,
                                      fresh_context);
}

std::shared_ptr<VoiceBotManager> VoiceBotManager::ensure_preview_manager() {
    std::lock_guard guard(preview_state_lock_);
    if (!preview_manager_) {
        // The second manager shares this one's seams (engines, hub, folder,
        // clock) but keeps its own configuration, engine, locks and log.
        VoiceBotManagerOptions options;
        options.write_line = options_.write_line;
        options.monotonic = options_.monotonic;
        options.preview_directory = options_.preview_directory;
        options.tts_loader = tts_loader_;
        options.tts_platform = tts_platform_;
        options.hub_settings = options_.hub_settings;
        options.local_models = options_.local_models;
        options.tts_voices = options_.tts_voices;
        preview_manager_ = std::make_shared<VoiceBotManager>(std::move(options));
    }
    return preview_manager_;
}

std::string VoiceBotManager::synthesize_for_app(const std::string& text,
                                                std::shared_ptr<const VoiceBotConfigModel> requested) {
    const std::shared_ptr<const VoiceBotConfigModel> config = requested ? std::move(requested) : this->config();
    const std::string speaker = tts::frontend::canonical_speaker(config->ttsModel, config->ttsSpeaker);
    // The untrimmed text, a fresh generation context and no length limit.
    constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
    std::optional<SynthesizedAudio> audio =
        synthesize_with_model(*config, false, text, speaker, config->sttLanguage, {}, kNoLimit, true);
    if (!audio) {
        // Held until the synthesis ends, even if the bot's start drops it.
        const std::shared_ptr<VoiceBotManager> second = ensure_preview_manager();
        audio = second->synthesize_with_model(*config, true, text, speaker, config->sttLanguage, {}, kNoLimit, true);
    }
    const std::vector<float> stretched =
        tts::shaping::stretch_audio(mono_samples(audio->waveform), audio->sample_rate, config->ttsSpeed);
    return tts::shaping::wav_bytes(stretched, audio->sample_rate);
}

}  // namespace orvane::voicebot
