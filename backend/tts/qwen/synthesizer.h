#pragma once
// Thread-sichere Fassade: MLX-Streams sind thread-lokal, daher laeuft alles
// in einem eigenen Thread.
//
// The public face of the Qwen3-TTS engine: every other module reaches it
// through `Synthesizer`. Its worker ("mlx-tts") runs all engine work, started in
// submission order: loading and warm-up and the speaker query on its first
// thread before anything else, then the generations. An engine that can
// generate several at once (SpeechEngine::concurrent_generations) gets that
// many worker threads, each generation a session of its own (shared
// weights, its own caches and decoder state), so one call's reply starts
// while another's is still being generated; further generations wait in
// order for a free thread. Otherwise one thread runs them one at a time.
// Callers on other threads receive chunks through a per-generation queue; a
// caller that stops early waits until the worker has wound its generation
// down. The only engine operation that runs elsewhere is the text encoder,
// called by a TextFeed on the thread that pushes text.
//
// No facade call may be made on the worker itself (from inside a
// `should_stop`, `cancelled` or observer): it would wait for a task that
// cannot start, so it throws std::logic_error instead.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tts/shaping/audio_stream_cancelled.h"
#include "tts/shaping/pcm_bytes.h"
#include "tts/qwen/engine.h"
#include "tts/qwen/generation.h"
#include "tts/qwen/qwen_constants.h"
#include "tts/qwen/text_feed.h"

namespace orvane::tts::qwen {

// Loads a model folder into a ready engine and warms it up; on the worker.
std::unique_ptr<Engine> build_engine(const std::filesystem::path& model_path);

class Synthesizer {
    struct State;
    struct Channel;

public:
    static constexpr int sample_rate = SAMPLE_RATE;

    // A new worker builds the engine of `model_path` (load, construction,
    // warm-up). If that fails, the worker is joined and the same exception
    // leaves here.
    static std::unique_ptr<Synthesizer> from_pretrained(const std::filesystem::path& model_path);
    // The same with another way to build the engine (scripted engines in
    // tests, a wrapper that loads differently); `build` runs on the worker.
    static std::unique_ptr<Synthesizer> from_builder(std::function<std::unique_ptr<SpeechEngine>()> build);

    Synthesizer(const Synthesizer&) = delete;
    Synthesizer& operator=(const Synthesizer&) = delete;
    // Stops taking tasks; live chunk streams keep the worker until they end,
    // then the last owner lets the queued tasks run and joins it.
    ~Synthesizer() = default;

    // A new list of the preset speakers, fetched once at construction.
    std::vector<std::string> get_supported_speakers() const { return speakers_; }
    // A feed bound to the engine's encoder, for text still being written.
    std::shared_ptr<TextFeed> new_feed() const;

    // The chunks of one generation, pulled by the caller. Nothing is queued
    // until the first next(); however it ends (the last chunk, an error,
    // close() or destruction), it first marks itself abandoned and then
    // waits for its task on the worker to finish.
    class Stream {
    public:
        Stream(Stream&&) noexcept = default;
        Stream& operator=(Stream&&) = delete;
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        ~Stream() { close(); }

        // The next float32 chunk at 24 kHz, or none at the end; the
        // engine's error is raised here after the chunks before it.
        std::optional<std::vector<float>> next();
        void close();

    private:
        friend class Synthesizer;
        struct Request {
            SpeechSource source;
            std::string speaker;
            std::string language;
            std::optional<std::string> instruct;
            GenerateOptions options;
        };
        Stream(std::shared_ptr<State> state, Request request);
        void finish();

        std::shared_ptr<State> state_;
        std::optional<Request> request_;  // until the first next()
        std::shared_ptr<Channel> channel_;
        std::future<void> run_;
        bool finished_ = false;
    };

    // `options.should_stop` is the caller's cancellation test; it is not
    // asked once the stream is abandoned.
    Stream generate(SpeechSource source, std::string speaker, std::string language,
                    std::optional<std::string> instruct, GenerateOptions options = {});

    // The whole waveform and its rate (24000). Raises
    // tts::shaping::AudioStreamCancelled when `cancelled` answers true at the end
    // (also with audio made), std::runtime_error "MLX-TTS lieferte kein
    // Audio." when nothing came.
    std::pair<std::vector<float>, int> synthesize(const std::string& text, const std::string& speaker,
                                                  const std::string& language,
                                                  const std::optional<std::string>& instruct,
                                                  std::function<bool()> cancelled = {}, bool greedy = false);

    // PCM16 at `target_rate` to `emit` while the engine generates; stretching
    // and resampling run on the caller's thread. `cancelled` is required and
    // tested before each chunk and once after the last; it then raises
    // tts::shaping::AudioStreamCancelled with nothing flushed. A generation
    // without audio returns without calling `emit`.
    void stream(SpeechSource source, const std::string& speaker, const std::string& language,
                const std::optional<std::string>& instruct, const tts::shaping::PcmSink& emit,
                std::function<bool()> cancelled, double speed = 1.0, int target_rate = 8000);
    // The same with generation options (a tool's frame limit, seed and
    // observers); their should_stop is replaced by `cancelled`.
    void stream(SpeechSource source, const std::string& speaker, const std::string& language,
                const std::optional<std::string>& instruct, const tts::shaping::PcmSink& emit,
                std::function<bool()> cancelled, double speed, int target_rate, GenerateOptions options);

    // How fast each reply generates with `streams` replies at once: seconds
    // of computing per second of audio for each of them, the larger of the
    // period of the engine's shared frame step and the decoding of one frame
    // of every stream (the decoders take the decoder's cores a chunk at a
    // time), over a frame's 80 ms, as the engine measured them while working
    // (moving averages over about the last twenty steps and chunks). A count
    // it has not seen is estimated from those it has: linearly between the
    // nearest below and above, beyond the largest in proportion to the count,
    // below the smallest as the smallest. None until the engine has measured
    // anything (a scripted engine never does). A reply streams without gaps
    // while its figure stays below 1. Any thread.
    std::optional<double> stream_real_time_factor(int streams) const;
    // Generations running now: each counts from its task's start (a stream's
    // first next(), or synthesize/stream) to its end, waiting for text
    // included. Any thread.
    int running_generations() const;

    // The loaded model's size label ("0b6" for the 0.6B model).
    std::string tts_model_size;

private:
    explicit Synthesizer(std::shared_ptr<State> state);
    void refuse_on_worker() const;

    std::shared_ptr<State> state_;
    std::vector<std::string> speakers_;
};

}  // namespace orvane::tts::qwen
