#pragma once
// The three kinds of speech engine the voice bot can hold, as the manager
// uses them, and the seams through which they are made and through which
// the machine is asked what it can run:
//
//   StreamingTtsEngine    the Qwen3-TTS streaming engine (its own worker
//                         thread; can speak a growing text feed)
//   OrpheusTtsEngine      the Orpheus engine with the SNAC decoder
//   SentenceQwenEngine    the whole-sentence Qwen3-TTS model, generating on
//                         the calling thread
//
// The manager holds one of them at a time and calls it only under its TTS
// lock; none of them takes a lock of the manager.
#include "voicebot/orpheus_cancelled.h"
#include "voicebot/pcm16_audio.h"
#include "voicebot/stream_throughput.h"

#include "tts/shaping/custom_voice_model.h"
#include "tts/shaping/pcm_bytes.h"
#include "tts/qwen/text_feed.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace orvane::tts::qwen {
class Synthesizer;
}

namespace orvane::voicebot {

// Polled often while an engine works; true asks it to stop. Empty: never.
using CancelTest = std::function<bool()>;

// What a synthesis speaks: a whole text, or a feed that grows while the
// language model writes (only the streaming engine reads feeds).
using TtsText = std::variant<std::string, std::shared_ptr<tts::qwen::TextFeed>>;

// A whole utterance: one waveform and its rate in Hz.
struct SynthesizedAudio {
    Waveform waveform;
    int sample_rate = 0;
};

class StreamingTtsEngine {
public:
    virtual ~StreamingTtsEngine() = default;
    // A new list each call.
    virtual std::vector<std::string> get_supported_speakers() = 0;
    // How fast it generates with one and with several utterances at once,
    // measured when it was loaded and while it speaks; null when not known.
    virtual std::shared_ptr<const StreamThroughput> throughput() const { return nullptr; }
    // A feed bound to this engine's text encoder.
    virtual std::shared_ptr<tts::qwen::TextFeed> new_feed() = 0;
    // The whole text as one waveform. Cancellation: tts::shaping::AudioStreamCancelled.
    virtual SynthesizedAudio synthesize(const std::string& text, const std::string& speaker, const std::string& language,
                                        const std::optional<std::string>& instruct, const CancelTest& cancelled,
                                        bool greedy) = 0;
    // PCM16 at `target_rate` to `emit` while generating, on the calling
    // thread. Cancellation: tts::shaping::AudioStreamCancelled.
    virtual void stream(const TtsText& source, const std::string& speaker, const std::string& language,
                        const std::optional<std::string>& instruct, const tts::shaping::PcmSink& emit,
                        const CancelTest& cancelled, double speed, int target_rate) = 0;
};

class OrpheusTtsEngine {
public:
    // Receives one decoded block of samples at sample_rate().
    using BlockSink = std::function<void(std::span<const float>)>;

    virtual ~OrpheusTtsEngine() = default;
    virtual std::vector<std::string> get_supported_speakers() = 0;
    // The device the models run on, as the loader named it ("cpu", "cuda:0").
    virtual std::string device() const = 0;
    virtual int sample_rate() const = 0;
    // Cancellation: OrpheusCancelled, polled once per generated token.
    virtual SynthesizedAudio synthesize(const std::string& text, const CancelTest& cancelled) = 0;
    // Blocks in order, on the calling thread; an exception thrown by `push`
    // ends the generation and leaves this call unchanged.
    virtual void stream(const std::string& text, const BlockSink& push, const CancelTest& cancelled) = 0;
};

// One whole-sentence generation request.
struct CustomVoiceRequest {
    std::string text;
    std::string speaker;
    std::string language;
    std::string instruct;
    bool do_sample = true;
    bool subtalker_dosample = true;
    std::optional<std::int64_t> max_new_tokens;
};

// The waveforms of one generation (one per input text) and their rate.
struct GeneratedWaveforms {
    std::vector<Waveform> waveforms;
    double sample_rate = 0;
};

class SentenceQwenEngine {
public:
    // Runs on the generating thread before every talker step; an exception
    // it throws ends the generation and leaves generate unchanged.
    using TalkerPreHook = std::function<void()>;

    virtual ~SentenceQwenEngine() = default;
    virtual std::vector<std::string> get_supported_speakers() = 0;
    // The type of the device the model runs on ("cpu", "cuda", "mps"); none
    // when the model names none.
    virtual std::optional<std::string> device_type() const = 0;
    virtual GeneratedWaveforms generate_custom_voice(const CustomVoiceRequest& request) = 0;
    // The returned id removes the hook again.
    virtual std::int64_t register_talker_pre_hook(TalkerPreHook hook) = 0;
    virtual void remove_talker_pre_hook(std::int64_t id) = 0;
    // Clears what one generation leaves behind for the next (position
    // offsets, the talker's and the code predictor's caches).
    virtual void reset_generation_state() = 0;
    // The model as the incremental custom-voice decoder streams it; null
    // when this model cannot be streamed that way.
    virtual tts::shaping::CustomVoiceModel* custom_voice_model() = 0;
};

// The loaded engine: exactly one kind, or none.
using LoadedTtsEngine = std::variant<std::monostate, std::shared_ptr<StreamingTtsEngine>,
                                     std::shared_ptr<OrpheusTtsEngine>, std::shared_ptr<SentenceQwenEngine>>;

// Options of the whole-sentence model, by the names its loader knows.
struct SentenceQwenLoadOptions {
    std::string device_map;                         // "cuda:0", "mps" or "cpu"
    std::string dtype;                              // "bfloat16" or "float32"
    std::optional<std::string> attn_implementation;  // "sdpa" on CUDA
};

// How each kind is built from its folders. Each call builds a new engine or
// throws.
struct TtsEngineLoader {
    std::function<std::shared_ptr<StreamingTtsEngine>(const std::string& model_path)> load_streaming;
    std::function<std::shared_ptr<OrpheusTtsEngine>(const std::string& model_path, const std::string& snac_path,
                                                    const std::string& device, const std::string& dtype)>
        load_orpheus;
    std::function<std::shared_ptr<SentenceQwenEngine>(const std::string& model_path,
                                                      const SentenceQwenLoadOptions& options)>
        load_sentence_qwen;
};

// The loaders of the engines this build carries.
TtsEngineLoader real_tts_engine_loader();
// The streaming engine over a loaded facade (what load_streaming builds):
// it runs the warm-up of one, two and four streams at once now.
std::shared_ptr<StreamingTtsEngine> streaming_engine_of(std::unique_ptr<tts::qwen::Synthesizer> facade);

// What the machine offers the engines, asked anew at every load: whether the
// streaming engine can be built, the GPUs, and the KESTO_TTS_BACKEND choice.
struct TtsPlatform {
    std::function<bool()> streaming_available;
    std::function<bool()> cuda_available;
    std::function<bool()> cuda_bf16_supported;
    // Whether the machine has an Apple Metal GPU at all (never on Linux).
    std::function<bool()> mps_available;
    // The raw value of KESTO_TTS_BACKEND; none when it is not set.
    std::function<std::optional<std::string>()> tts_backend;

    // This machine: the streaming engine's own probe, no GPU, the variable
    // from the environment.
    static TtsPlatform current();
};

}  // namespace orvane::voicebot
