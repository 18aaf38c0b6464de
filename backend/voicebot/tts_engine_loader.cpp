// The engines of this build behind the loader seam of tts_engines.h: the
// streaming facade `orvane::tts::qwen::Synthesizer`, the whole-sentence model (the same
// Qwen3-TTS core, generating on the calling thread) and `orvane::tts::orpheus::Engine`.
#include "voicebot/tts_engines.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <latch>
#include <stdexcept>
#include <thread>

#include "voicebot/scope_exit.h"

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

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The warm-up's figures: with 1, 2 and 4 utterances at once, each runs
// kWarmupFrames frames of a short text, and each one's real-time factor is
// taken from its first chunk (the prompt and a warm frame) to its last; the
// slowest of them counts, since a stream that falls behind speaks in pieces
// while one measured too slow only waits its turn. A count that yields less
// than two chunks a stream (an early end of speech) gives no figure.
constexpr int kWarmupFrames = 27;  // the first 3-frame chunk, then 24 frames
constexpr int kWarmupStreams[] = {1, 2, 4};

std::optional<double> measure_streams(tts::qwen::Synthesizer& facade, const std::string& speaker, int streams) {
    struct Run {
        double first = 0, last = 0;
        std::size_t samples_after_first = 0;
        bool ok = false;
    };
    std::vector<Run> runs(static_cast<std::size_t>(streams));
    std::latch start(streams);
    {
        std::vector<std::jthread> threads;
        // Threads that could not be started still count as arrived, so that
        // the started ones do not wait for them before they are joined.
        ScopeExit arrive_for_missing([&] {
            const auto missing = static_cast<std::ptrdiff_t>(streams) - static_cast<std::ptrdiff_t>(threads.size());
            if (missing > 0) start.count_down(missing);
        });
        for (int i = 0; i < streams; ++i) {
            threads.emplace_back([&facade, &speaker, &start, &run = runs[static_cast<std::size_t>(i)]] {
                try {
                    tts::qwen::GenerateOptions options;
                    options.max_frames = kWarmupFrames;
                    start.arrive_and_wait();
                    tts::qwen::Synthesizer::Stream chunks =
                        facade.generate(std::string("Hallo, guten Tag."), speaker, "German", std::nullopt, options);
                    bool first = true;
                    while (auto chunk = chunks.next()) {
                        const double now = steady_seconds();
                        if (first) {
                            run.first = now;
                            first = false;
                        } else {
                            run.samples_after_first += chunk->size();
                        }
                        run.last = now;
                    }
                    run.ok = run.samples_after_first > 0;
                } catch (...) {
                    // No figure from this stream; the others still count.
                    run.ok = false;
                }
            });
        }
    }
    double slowest = 0;
    for (const Run& r : runs) {
        if (!r.ok) return std::nullopt;
        slowest = std::max(slowest, (r.last - r.first) / (static_cast<double>(r.samples_after_first) /
                                                           tts::qwen::Synthesizer::sample_rate));
    }
    return slowest;
}

std::vector<ThroughputPoint> measure_warmup(tts::qwen::Synthesizer& facade) {
    const std::vector<std::string> speakers = facade.get_supported_speakers();
    std::vector<ThroughputPoint> points;
    if (speakers.empty()) return points;
    for (const int streams : kWarmupStreams) {
        if (const std::optional<double> rtf = measure_streams(facade, speakers.front(), streams)) {
            points.push_back({streams, *rtf});
        }
    }
    return points;
}

// The facade with its speed: the warm-up's figures, and beside them the
// facade's own count of running generations and its engine's live figure at
// that count.
class QwenStreamingEngine final : public StreamingTtsEngine, private EngineSpeed {
public:
    explicit QwenStreamingEngine(std::unique_ptr<tts::qwen::Synthesizer> facade)
        : facade_(std::move(facade)), throughput_(std::make_shared<MeasuredThroughput>(measure_warmup(*facade_), own_speed())) {}
    // The throughput may outlive this engine in a reply that still holds it.
    ~QwenStreamingEngine() override { throughput_->detach_engine(); }
    QwenStreamingEngine(const QwenStreamingEngine&) = delete;
    QwenStreamingEngine& operator=(const QwenStreamingEngine&) = delete;

    std::vector<std::string> get_supported_speakers() override { return facade_->get_supported_speakers(); }
    std::shared_ptr<const StreamThroughput> throughput() const override { return throughput_; }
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
    const EngineSpeed* own_speed() const { return this; }
    int generating() const override { return facade_->running_generations(); }
    std::optional<double> real_time_factor(int streams) const override {
        return facade_->stream_real_time_factor(streams);
    }

    const std::unique_ptr<tts::qwen::Synthesizer> facade_;
    const std::shared_ptr<MeasuredThroughput> throughput_;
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

std::shared_ptr<StreamingTtsEngine> streaming_engine_of(std::unique_ptr<tts::qwen::Synthesizer> facade) {
    return std::make_shared<QwenStreamingEngine>(std::move(facade));
}

TtsEngineLoader real_tts_engine_loader() {
    TtsEngineLoader loader;
    loader.load_streaming = [](const std::string& path) -> std::shared_ptr<StreamingTtsEngine> {
        return streaming_engine_of(tts::qwen::Synthesizer::from_pretrained(path));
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
