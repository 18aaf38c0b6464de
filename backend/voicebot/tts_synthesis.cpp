// Whole-text synthesis with the loaded engine. The engine's kind is looked
// at under the TTS lock, in the same hold as its use, so that a reload on
// another thread can never send a text down the wrong engine's path.
#include "voicebot/voicebot_manager.h"

#include "voicebot/scope_exit.h"
#include "voicebot/tts_voice.h"

#include "tts/shaping/audio_stream_cancelled.h"
#include "tts/shaping/time_scaler.h"

#include <exception>
#include <stdexcept>

namespace orvane::voicebot {
namespace {

constexpr const char* kOneWaveform = "TTS muss genau eine Audiowellenform liefern.";

}  // namespace

SynthesizedAudio VoiceBotManager::synthesize_waveform_locked(const std::string& text,
                                                             const std::optional<std::string>& speaker,
                                                             const std::string& language, const CancelTest& cancelled,
                                                             std::optional<std::int64_t> max_new_tokens,
                                                             bool fresh_context) {
    require_tts_lock("synthesize_waveform");
    const LoadedTtsEngine& engine = tts_engine_;
    if (const auto* orpheus = std::get_if<std::shared_ptr<OrpheusTtsEngine>>(&engine)) {
        // The voice is only checked: the engine speaks its one preset voice
        // and takes neither language nor instruction.
        speaker_for(engine, speaker);
        try {
            return (*orpheus)->synthesize(text, cancelled);
        } catch (const OrpheusCancelled&) {
            std::throw_with_nested(tts::shaping::AudioStreamCancelled());
        }
    }
    if (const auto* streaming = std::get_if<std::shared_ptr<StreamingTtsEngine>>(&engine)) {
        const std::string voice = speaker_for(engine, speaker);
        return (*streaming)->synthesize(text, voice, language, tts_instruction(language), cancelled, !fresh_context);
    }

    // The whole-sentence model, or no engine at all (then the voice check
    // reports it before anything is generated).
    const std::string voice = speaker_for(engine, speaker);
    const auto& model = std::get<std::shared_ptr<SentenceQwenEngine>>(engine);
    std::optional<std::int64_t> hook;
    GeneratedWaveforms generated;
    {
        // However the block ends: the hook goes first, then the state.
        const ScopeExit cleanup(
            [&] {
                if (hook) model->remove_talker_pre_hook(*hook);
                if (fresh_context) reset_tts_generation_context();
            },
            [this](std::exception_ptr e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    add_log(std::string("TTS-Aufräumen nach einem Fehler fehlgeschlagen: ") + x.what(), true);
                } catch (...) {
                    add_log("TTS-Aufräumen nach einem Fehler fehlgeschlagen.", true);
                }
            });
        if (fresh_context) reset_tts_generation_context();
        if (cancelled) {
            auto check_cancelled = [cancelled] {
                if (cancelled()) throw tts::shaping::AudioStreamCancelled();
            };
            // A synthesis cancelled before it began ends here, before any
            // generation.
            check_cancelled();
            hook = model->register_talker_pre_hook(check_cancelled);
        }
        CustomVoiceRequest request;
        request.text = text;
        request.speaker = voice;
        request.language = language;
        request.instruct = tts_instruction(language);
        request.do_sample = fresh_context;
        request.subtalker_dosample = fresh_context;
        request.max_new_tokens = max_new_tokens;
        generated = model->generate_custom_voice(request);
    }
    if (generated.waveforms.size() != 1) throw std::invalid_argument(kOneWaveform);
    return {std::move(generated.waveforms.front()), static_cast<int>(generated.sample_rate)};
}

SynthesizedAudio VoiceBotManager::synthesize_waveform(const std::string& text,
                                                      const std::optional<std::string>& speaker,
                                                      const std::optional<std::string>& language_code,
                                                      const CancelTest& cancelled,
                                                      std::optional<std::int64_t> max_new_tokens, bool fresh_context) {
    const std::string language = tts_language(language_code);
    auto hold = hold_tts();
    return synthesize_waveform_locked(text, speaker, language, cancelled, max_new_tokens, fresh_context);
}

tts::shaping::PcmBytes VoiceBotManager::synthesize_audio(const std::string& text, const std::optional<std::string>& speaker,
                                                    const std::optional<std::string>& language_code,
                                                    std::optional<double> speed, int target_rate,
                                                    const CancelTest& cancelled) {
    const SynthesizedAudio audio = synthesize_waveform(text, speaker, language_code, cancelled);
    const double factor = speed ? *speed : config()->ttsSpeed;
    const std::vector<float> stretched = tts::shaping::stretch_audio(mono_samples(audio.waveform), audio.sample_rate, factor);
    return voicebot::pcm16_audio(stretched, audio.sample_rate, target_rate);
}

void VoiceBotManager::reset_tts_generation_context() {
    require_tts_lock("reset_tts_generation_context");
    if (const auto* model = std::get_if<std::shared_ptr<SentenceQwenEngine>>(&tts_engine_)) {
        (*model)->reset_generation_state();
    }
}

}  // namespace orvane::voicebot
