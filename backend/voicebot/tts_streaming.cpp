// Streaming synthesis: PCM16 for the line while the engine still works.
//
//   streaming engine                 its own stream (a growing feed too)
//   Orpheus on a "cuda..." device    blocks stretched and resampled as they
//                                    come; the tails after the lock is freed
//   Orpheus elsewhere                the whole sentence first, one emit
//   whole-sentence model on "cpu"    the whole sentence first, one emit
//   whole-sentence model elsewhere   the incremental custom-voice decoder,
//                                    its generation state reset around it
//
// The engine and its device are looked at under the TTS lock in the same
// hold as their use. `emit` and `cancelled` run with the lock held (except
// the Orpheus tails and the whole-sentence emit): they must not synthesise.
// The streaming engine generates several utterances at once (the replies of
// concurrent calls), so its stream lets the lock go once engine, voice and
// language are chosen, as a counted use that a load waits for; a synthesis
// from its `emit` or `cancelled` is refused all the same.
#include "voicebot/voicebot_manager.h"

#include "voicebot/scope_exit.h"

#include "tts/shaping/audio_stream_cancelled.h"
#include "tts/shaping/custom_voice_stream.h"
#include "tts/shaping/line_audio_shaper.h"
#include "tts/shaping/time_scaler.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace orvane::voicebot {
namespace {

constexpr const char* kNoEngine = "Kein TTS-Modell geladen.";
constexpr const char* kFeedNeedsStreaming = "Text-Streaming wird nur von der Streaming-Engine unterstützt.";
constexpr const char* kNotCustomVoice = "Audio-Streaming benoetigt ein Qwen3-TTS-12Hz-CustomVoice-Modell.";
constexpr const char* kCpuBuffering =
    "CPU-TTS: Puffere diesen Satz vor der Wiedergabe, um Audio-Unterläufe zu vermeiden.";
constexpr const char* kOrpheusBuffering =
    "Orpheus-TTS ohne CUDA: Puffere diesen Satz vor der Wiedergabe, um Audio-Unterläufe zu vermeiden.";

bool is_cancelled(const CancelTest& cancelled) { return cancelled && cancelled(); }

}  // namespace

// Registered with the TTS lock held; its end wakes a load waiting for it.
class VoiceBotManager::StreamingUse {
public:
    explicit StreamingUse(VoiceBotManager& manager) : manager_(manager) {
        const std::lock_guard guard(manager_.streaming_uses_lock_);
        manager_.streaming_uses_.push_back(std::this_thread::get_id());
    }
    ~StreamingUse() {
        {
            const std::lock_guard guard(manager_.streaming_uses_lock_);
            auto& uses = manager_.streaming_uses_;
            uses.erase(std::find(uses.begin(), uses.end(), std::this_thread::get_id()));
        }
        manager_.streaming_uses_ended_.notify_all();
    }
    StreamingUse(const StreamingUse&) = delete;
    StreamingUse& operator=(const StreamingUse&) = delete;

private:
    VoiceBotManager& manager_;
};

void VoiceBotManager::emit_whole_sentence(std::unique_lock<OwnedMutex>& hold, const char* buffering_line,
                                          const std::string& text, const tts::shaping::PcmSink& emit,
                                          const CancelTest& cancelled, double speed, int target_rate) {
    add_log(buffering_line, true);
    const SynthesizedAudio audio =
        synthesize_waveform_locked(text, std::nullopt, tts_language(), cancelled, std::nullopt, true);
    // Stretching, conversion and the emit need no engine.
    hold.unlock();
    if (is_cancelled(cancelled)) return;
    const std::vector<float> stretched = tts::shaping::stretch_audio(mono_samples(audio.waveform), audio.sample_rate, speed);
    emit(voicebot::pcm16_audio(stretched, audio.sample_rate, target_rate));
}

void VoiceBotManager::stream_orpheus_audio(std::unique_lock<OwnedMutex>& hold,
                                           const std::shared_ptr<OrpheusTtsEngine>& model, const std::string& text,
                                           const tts::shaping::PcmSink& emit, const CancelTest& cancelled, double speed,
                                           int target_rate) {
    if (!model->device().starts_with("cuda")) {
        emit_whole_sentence(hold, kOrpheusBuffering, text, emit, cancelled, speed, target_rate);
        return;
    }
    // One stretcher and one resampler for the whole reply.
    tts::shaping::LineAudioShaper shaper(model->sample_rate(), speed, target_rate, emit);
    const auto push = [&](std::span<const float> block) {
        if (is_cancelled(cancelled)) throw OrpheusCancelled();
        shaper.push(block);
    };
    try {
        model->stream(text, push, cancelled);
    } catch (const OrpheusCancelled&) {
        std::throw_with_nested(tts::shaping::AudioStreamCancelled());
    }
    hold.unlock();
    // Stretcher tail first, resampler tail last.
    shaper.finish();
}

void VoiceBotManager::stream_synthesize_audio(const TtsText& text, const tts::shaping::PcmSink& emit,
                                              const CancelTest& cancelled, int target_rate) {
    const double speed = config()->ttsSpeed;
    auto hold = hold_tts();
    const LoadedTtsEngine engine = tts_engine_;
    if (std::holds_alternative<std::monostate>(engine)) throw std::runtime_error(kNoEngine);

    if (const auto* streaming = std::get_if<std::shared_ptr<StreamingTtsEngine>>(&engine)) {
        const std::string language = tts_language();
        const std::string voice = speaker_for(engine, std::nullopt);
        const std::optional<std::string> instruction = tts_instruction(language);
        const StreamingUse use(*this);
        hold.unlock();
        (*streaming)->stream(text, voice, language, instruction, emit, cancelled, speed, target_rate);
        return;
    }
    if (!std::holds_alternative<std::string>(text)) throw std::invalid_argument(kFeedNeedsStreaming);
    const std::string& plain = std::get<std::string>(text);

    if (const auto* orpheus = std::get_if<std::shared_ptr<OrpheusTtsEngine>>(&engine)) {
        stream_orpheus_audio(hold, *orpheus, plain, emit, cancelled, speed, target_rate);
        return;
    }

    const auto& model = std::get<std::shared_ptr<SentenceQwenEngine>>(engine);
    const std::optional<std::string> device = model->device_type();
    if (device && *device == "cpu") {
        emit_whole_sentence(hold, kCpuBuffering, plain, emit, cancelled, speed, target_rate);
        return;
    }
    const std::string language = tts_language();
    reset_tts_generation_context();
    const ScopeExit reset([this] { reset_tts_generation_context(); },
                          [this](std::exception_ptr) { add_log("TTS-Zustand nach einem Fehler nicht zurückgesetzt.", true); });
    const std::string voice = speaker_for(engine, std::nullopt);
    tts::shaping::CustomVoiceModel* decoder_model = model->custom_voice_model();
    if (decoder_model == nullptr) throw std::invalid_argument(kNotCustomVoice);
    const CancelTest never = [] { return false; };
    tts::shaping::stream_custom_voice(*decoder_model, plain, voice, language, tts_instruction(language), emit,
                                 cancelled ? cancelled : never, speed, target_rate);
}

}  // namespace orvane::voicebot
