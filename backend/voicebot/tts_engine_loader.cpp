// The engines of this build behind the loader seam of tts_engines.h: the
// streaming facade `orvane::tts::qwen::Synthesizer`, the whole-sentence model (the same
// Qwen3-TTS core, generating on the calling thread) and `orvane::tts::orpheus::Engine`.
#include "voicebot/tts_engines.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "tts/qwen/generation.h"
#include "tts/qwen/synthesizer.h"
#include "tts/qwen/qwen_constants.h"
#include "tts/orpheus/engine.h"

namespace orvane::voicebot {
namespace {

const CancelTest& or_never(const CancelTest& cancelled) {
    static const CancelTest never = [] { return false; };
    return cancelled ? cancelled : never;
}

class QwenStreamingEngine final : public StreamingTtsEngine {
public:
    explicit QwenStreamingEngine(std::unique_ptr<tts::qwen::Synthesizer> facade) : facade_(std::move(facade)) {}
    std::vector<std::string> get_supported_speakers() override { return facade_->get_supported_speakers(); }
    std::optional<double> real_time_factor() const override { return facade_->real_time_factor; }
    std::shared_ptr<tts::qwen::TextFeed> new_feed() override { return facade_->new_feed(); }
    SynthesizedAudio synthesize(const std::string& text, const std::string& speaker, const std::string& language,
                                const std::optional<std::string>& instruct, const CancelTest& cancelled,
                                bool greedy) override {
        auto [samples, rate] = facade_->synthesize(text, speaker, language, instruct, cancelled, greedy);
        return {Waveform{std::move(samples), {}}, rate};
    }
    void stream(const TtsText& source, const std::string& speaker, const std::string& language,
                const std::optional<std::string>& instruct, const tts::shaping::PcmSink& emit, const CancelTest& cancelled,
                double speed, int target_rate) override {
        facade_->stream(source, speaker, language, instruct, emit, or_never(cancelled), speed, target_rate);
    }

private:
    std::unique_ptr<tts::qwen::Synthesizer> facade_;
};

// The Qwen3-TTS core without its worker: each generation runs on the
// calling thread (the manager's, under its TTS lock) and is gathered into one
// waveform. The pre-hooks run where the loop asks whether to stop, before
// every talker step.
class SentenceQwenModel final : public SentenceQwenEngine {
public:
    explicit SentenceQwenModel(std::unique_ptr<tts::qwen::Engine> engine) : engine_(std::move(engine)) {}
    std::vector<std::string> get_supported_speakers() override { return engine_->get_supported_speakers(); }
    std::optional<std::string> device_type() const override { return "cpu"; }
    GeneratedWaveforms generate_custom_voice(const CustomVoiceRequest& request) override {
        tts::qwen::GenerateOptions options;
        options.greedy = !request.do_sample;
        // Never past the text's own frame budget: a limit of "any number"
        // (the previews pass one) must not let a model that misses its end
        // code grow without bound.
        if (request.max_new_tokens) {
            options.max_frames = static_cast<int>(
                std::min<std::int64_t>(*request.max_new_tokens, tts::qwen::max_frames_for(request.text)));
        }
        options.should_stop = [this] {
            for (const auto& [id, hook] : hooks_) hook();
            return false;
        };
        tts::qwen::ChunkSequence chunks =
            tts::qwen::generate(*engine_, request.text, request.speaker, request.language, request.instruct, options);
        std::vector<float> all;
        while (auto chunk = chunks.next()) all.insert(all.end(), chunk->begin(), chunk->end());
        GeneratedWaveforms out;
        out.waveforms.push_back(Waveform{std::move(all), {}});
        out.sample_rate = tts::qwen::SAMPLE_RATE;
        return out;
    }
    std::int64_t register_talker_pre_hook(TalkerPreHook hook) override {
        hooks_.emplace_back(++next_hook_, std::move(hook));
        return next_hook_;
    }
    void remove_talker_pre_hook(std::int64_t id) override {
        std::erase_if(hooks_, [id](const auto& h) { return h.first == id; });
    }
    // Caches and positions live in each generation; what carries over is the
    // codec decoder's streaming state.
    void reset_generation_state() override { engine_->reset_decoder(); }
    tts::shaping::CustomVoiceModel* custom_voice_model() override { return nullptr; }

private:
    std::unique_ptr<tts::qwen::Engine> engine_;
    std::vector<std::pair<std::int64_t, TalkerPreHook>> hooks_;
    std::int64_t next_hook_ = 0;
};

class OrpheusSpeechEngine final : public OrpheusTtsEngine {
public:
    explicit OrpheusSpeechEngine(std::unique_ptr<tts::orpheus::Engine> engine) : engine_(std::move(engine)) {}
    std::vector<std::string> get_supported_speakers() override { return engine_->get_supported_speakers(); }
    std::string device() const override { return engine_->device; }
    int sample_rate() const override { return tts::orpheus::Engine::sample_rate; }
    SynthesizedAudio synthesize(const std::string& text, const CancelTest& cancelled) override {
        auto [samples, rate] = engine_->synthesize(text, cancelled);
        return {Waveform{std::move(samples), {}}, rate};
    }
    void stream(const std::string& text, const BlockSink& push, const CancelTest& cancelled) override {
        engine_->stream(text, [&push](const std::vector<float>& block) { push(block); }, cancelled);
    }

private:
    std::unique_ptr<tts::orpheus::Engine> engine_;
};

}  // namespace

TtsEngineLoader real_tts_engine_loader() {
    TtsEngineLoader loader;
    loader.load_streaming = [](const std::string& path) -> std::shared_ptr<StreamingTtsEngine> {
        return std::make_shared<QwenStreamingEngine>(tts::qwen::Synthesizer::from_pretrained(path));
    };
    loader.load_sentence_qwen = [](const std::string& path,
                                   const SentenceQwenLoadOptions& options) -> std::shared_ptr<SentenceQwenEngine> {
        if (options.device_map != "cpu") {
            throw std::invalid_argument("Die Satz-Engine läuft nur auf der CPU, nicht auf " + options.device_map + ".");
        }
        return std::make_shared<SentenceQwenModel>(tts::qwen::build_engine(path));
    };
    loader.load_orpheus = [](const std::string& model_path, const std::string& snac_path, const std::string& device,
                             const std::string& dtype) -> std::shared_ptr<OrpheusTtsEngine> {
        return std::make_shared<OrpheusSpeechEngine>(tts::orpheus::Engine::from_pretrained(model_path, snac_path, device, dtype));
    };
    return loader;
}

}  // namespace orvane::voicebot
