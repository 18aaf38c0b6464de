// Making one voice preview for the preview cache's worker, and serving a
// stored one. Calls come first: no preview starts while a call runs, and a
// running one stops at the engine's next step once a call begins and starts
// again from the beginning afterwards.
//
// Lock order: the preview lock, then one manager's TTS lock, then the
// preview cache's lock.
#include "voicebot/pcm_level.h"
#include "voicebot/voicebot_manager.h"

#include "tts/frontend/model_paths.h"
#include "tts/frontend/voice_identity.h"
#include "tts/shaping/audio_stream_cancelled.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <thread>

namespace orvane::voicebot {
namespace {

constexpr auto kPreviewPoll = std::chrono::milliseconds(250);
constexpr double kProgressEverySeconds = 15.0;

bool holds_engine(const LoadedTtsEngine& engine) { return !std::holds_alternative<std::monostate>(engine); }

std::string whole_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", seconds);
    return text;
}

}  // namespace

// Who speaks the preview; `keep` holds the second manager while it does.
struct VoiceBotManager::PreviewOwner {
    VoiceBotManager* manager = nullptr;
    std::shared_ptr<VoiceBotManager> keep;
};

std::shared_ptr<VoiceBotManager> VoiceBotManager::preview_manager() const {
    std::lock_guard guard(preview_state_lock_);
    return preview_manager_;
}

// With the preview lock held. `retry_now` true: no owner now, try again.
VoiceBotManager::PreviewOwner VoiceBotManager::choose_preview_owner(const tts::frontend::TtsSettings& config,
                                                                    bool& retry_now) {
    retry_now = false;
    const std::string source = tts::frontend::model_source(config);
    if (holds_engine(tts_engine()) && tts::frontend::model_source(*this->config()) == source) return {this, nullptr};
    if (is_running.load()) {
        if (tts::frontend::model_source(*this->config()) != source) {
            std::this_thread::sleep_for(kPreviewPoll);
            retry_now = true;
            return {};
        }
        return {this, nullptr};
    }
    // A starting bot may already hold the engine it is about to run on:
    // that one stays; the second manager speaks meanwhile.
    if (!is_starting.load()) {
        auto hold = hold_tts();
        set_tts_engine({});
    }
    std::shared_ptr<VoiceBotManager> second = ensure_preview_manager();
    second->load_tts_model_for(config);
    return {second.get(), second};
}

tts::frontend::PreviewAudio VoiceBotManager::generate_preview(const tts::frontend::TtsSettings& config, const std::string& speaker) {
    for (;;) {
        if (!previews_->current(config, speaker)) throw tts::shaping::AudioStreamCancelled();
        if (active_calls_.load() != 0) {
            std::this_thread::sleep_for(kPreviewPoll);
            continue;
        }
        std::unique_lock preview(preview_lock_);
        if (active_calls_.load() != 0) continue;  // a call began while we waited for the lock
        bool retry_now = false;
        const PreviewOwner owner = choose_preview_owner(config, retry_now);
        if (retry_now) continue;

        // One attempt's progress, touched only by its own callback.
        const double started = debug_->now();
        double last_progress = started;
        long steps = 0;
        const CancelTest cancelled = [&] {
            ++steps;
            const double now = debug_->now();
            if (now - last_progress >= kProgressEverySeconds) {
                add_log("TTS-Hörprobe (" + speaker + ") generiert: " + std::to_string(steps) + " Schritte, " +
                            whole_seconds(now - started) + " s vergangen.",
                        true);
                last_progress = now;
            }
            return active_calls_.load() > 0 || !previews_->current(config, speaker);
        };
        try {
            add_log("Starte TTS-Hörprobe (" + config.ttsModel + ", " + speaker + ") mit frischem Kontext.", true);
            // The owner's engine is checked again in the synthesis's own hold
            // of its TTS lock: a synthesis for the app may have loaded
            // another model on the second manager meanwhile, which is then
            // loaded back; the bot's own engine is never replaced here.
            const std::optional<SynthesizedAudio> audio = owner.manager->synthesize_with_model(
                config, owner.manager != this, config.ttsPreviewText, speaker, config.sttLanguage, cancelled,
                std::numeric_limits<std::int64_t>::max(), true);
            if (!audio) {
                preview.unlock();
                std::this_thread::sleep_for(kPreviewPoll);
                continue;
            }
            const std::span<const float> samples = mono_samples(audio->waveform);
            return {std::vector<float>(samples.begin(), samples.end()), audio->sample_rate};
        } catch (const tts::shaping::AudioStreamCancelled&) {
            if (!previews_->current(config, speaker)) throw;
            add_log("TTS-Hörprobe pausiert während eines Anrufs; wird danach fortgesetzt.", true);
        }
    }
}

bool VoiceBotManager::adopt_preview_engine() {
    std::lock_guard preview(preview_lock_);
    auto hold = hold_tts();
    return adopt_preview_engine_locked();
}

bool VoiceBotManager::adopt_preview_engine_locked() {
    std::shared_ptr<VoiceBotManager> second = preview_manager();
    if (second) {
        auto second_hold = second->hold_tts();
        if (holds_engine(second->tts_engine()) &&
            tts::frontend::model_source(*second->config()) == tts::frontend::model_source(*config())) {
            set_tts_engine(second->take_tts_engine());
            return true;
        }
    }
    std::lock_guard guard(preview_state_lock_);
    preview_manager_.reset();
    return false;
}

speech_server::Response VoiceBotManager::preview_voice(const VoicePreviewRequest& request) {
    VoiceBotConfigModel chosen = request.config ? *request.config : *config();
    chosen.ttsModel = request.modelId;
    chosen.sttLanguage = request.language.empty() ? "de" : request.language;
    const std::string speaker = tts::frontend::canonical_speaker(chosen.ttsModel, request.speaker);
    if (const std::optional<std::string> stored = previews_->read(chosen, speaker)) {
        speech_server::Response answer;
        answer.content_type = "audio/wav";
        answer.body = stretch_wav_bytes(std::move(*stored), chosen.ttsSpeed);
        return answer;
    }
    const std::vector<tts::frontend::PreviewJob> states = previews_->status(chosen, list_voices(chosen));
    const auto found = std::find_if(states.begin(), states.end(),
                                    [&](const tts::frontend::PreviewJob& job) { return job.speaker == speaker; });
    if (found == states.end()) throw speech_server::HttpError(400, "Stimme wird von diesem Anbieter nicht angeboten.");
    if (found->state == "error") {
        throw speech_server::HttpError(503, found->error && !found->error->empty() ? *found->error : "Vorschauerzeugung fehlgeschlagen.");
    }
    return speech_server::json_response(
        {{"state", found->state},
         {"detail", "Vorschau noch nicht vorbereitet. Modellprofil speichern und Bibliotheksstatus prüfen."}},
        202);
}

}  // namespace orvane::voicebot
