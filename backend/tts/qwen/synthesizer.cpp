/*
 * Runs speech generation on worker threads and hands the audio to callers on other threads. A
 * Stream submits its task at the first next(); the task borrows a session, generates, and puts
 * chunks into a Channel that next() empties. State holds engine, sessions and worker and is shared
 * by the facade and its streams, while tasks see it through a bare pointer. This works because a
 * stream waits for its task before letting go of State. synthesize() and stream() are loops over
 * such a Stream.
 */
#include "tts/qwen/synthesizer.h"

#include <stdexcept>

#include "tts/shaping/telephone_audio_stream.h"
#include "tts/shaping/time_scaler.h"
#include "tts/qwen/qwen_model.h"
#include "tts/qwen/task_worker.h"

namespace orvane::tts::qwen {

// Shared by the facade and its live streams. The last owner's destruction
// stops taking tasks, lets the queued ones run and joins the worker before
// the engine goes; tasks themselves never own it.
struct Synthesizer::State {
    // Members are destroyed in reverse order, so the worker and the sessions go before the engine
    // that made them. Keep the engine first.
    std::unique_ptr<SpeechEngine> engine;
    // With an engine that generates several at once: one session per worker
    // thread, lent to a generation for its whole run. Empty: the engine
    // itself serves the one worker thread.
    std::mutex sessions_lock;
    std::vector<std::unique_ptr<GenerationCore>> free_sessions;  // under sessions_lock
    std::atomic<int> running{0};  // generation tasks started and not yet ended
    TaskWorker worker{"mlx-tts"};
    ~State() {
        try {
            // Joining here, while the engine and sessions still exist, lets queued tasks use them
            // through their bare State pointer.
            worker.shutdown();
        } catch (const std::exception&) {
            // The last owner let go on the worker; TaskWorker's destructor
            // logs it and lets the thread end on its own.
        }
    }
};

// The generation core a task runs on: a free session, given back at the
// end, or the engine itself when it has none.
class SessionLease {
public:
    SessionLease(std::mutex& lock, std::vector<std::unique_ptr<GenerationCore>>& pool, GenerationCore& engine)
        : lock_(lock), pool_(pool) {
        const std::lock_guard hold(lock_);
        // With several sessions there are as many as worker threads, and a thread runs one task at
        // a time, so a task finds one free. The engine is used when no sessions were made.
        if (pool_.empty()) {
            core_ = &engine;
            return;
        }
        session_ = std::move(pool_.back());
        pool_.pop_back();
        core_ = session_.get();
    }
    ~SessionLease() {
        if (!session_) return;
        const std::lock_guard hold(lock_);
        pool_.push_back(std::move(session_));
    }
    SessionLease(const SessionLease&) = delete;
    SessionLease& operator=(const SessionLease&) = delete;
    GenerationCore& core() { return *core_; }

private:
    std::mutex& lock_;
    std::vector<std::unique_ptr<GenerationCore>>& pool_;
    std::unique_ptr<GenerationCore> session_;
    GenerationCore* core_ = nullptr;
};

// One generation's messages, written by its task, read by its consumer.
struct Synthesizer::Channel {
    // A task sends its Audio messages, then an Error if it failed, and Done last. The consumer
    // stops reading at the first message that is not Audio, so a Done after an Error stays unread.
    enum class Kind { Audio, Error, Done };
    struct Message {
        Kind kind;
        std::vector<float> audio;
        std::exception_ptr error;
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Message> messages;
    // Set by the consumer and polled by the task through should_stop, without taking the mutex.
    std::atomic<bool> abandoned{false};

    // The queue has no limit, so the task never waits for its reader. That matters in finish(),
    // which waits for the task without reading any further; a full bounded queue would block both
    // sides.
    void put(Message m) {
        {
            const std::lock_guard lock(mutex);
            messages.push_back(std::move(m));
        }
        ready.notify_one();
    }
    // Waits without a timeout and so depends on the task ending with an Error or Done message.
    Message take() {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return !messages.empty(); });
        Message m = std::move(messages.front());
        messages.pop_front();
        return m;
    }
};

std::unique_ptr<Engine> build_engine(const std::filesystem::path& model_path) {
    // The setting is read first, so a wrong value is refused before the
    // weights are read.
    const tts::neural::WeightFormat format = tts::neural::weight_format_setting();
    auto engine = std::make_unique<Engine>(QwenModel::load(model_path), format);
    engine->warmup();
    return engine;
}

std::unique_ptr<Synthesizer> Synthesizer::from_pretrained(const std::filesystem::path& model_path) {
    return from_builder([model_path]() -> std::unique_ptr<SpeechEngine> { return build_engine(model_path); });
}

std::unique_ptr<Synthesizer> Synthesizer::from_builder(std::function<std::unique_ptr<SpeechEngine>()> build) {
    auto state = std::make_shared<State>();
    try {
        // get() waits for the build and rethrows its exception here, on the caller's thread.
        state->engine = state->worker.submit(std::move(build)).get();
        if (!state->engine) throw std::invalid_argument("MLX-TTS: kein Engine gebaut.");
    } catch (...) {
        // Joins the worker before the exception leaves. State's destructor calls shutdown() again,
        // which then finds no thread to join and returns.
        state->worker.shutdown();
        throw;
    }
    return std::unique_ptr<Synthesizer>(new Synthesizer(std::move(state)));
}

Synthesizer::Synthesizer(std::shared_ptr<State> state) : state_(std::move(state)) {
    SpeechEngine* engine = state_->engine.get();
    // Until add_threads() below there is a single worker thread, so this query and the session
    // setup run on the thread that built the engine.
    speakers_ = state_->worker.submit([engine] { return engine->get_supported_speakers(); }).get();
    tts_model_size = state_->engine->tts_model_size();
    // Several utterances (the replies of concurrent calls) generate at once,
    // one per worker thread and session; more wait in order for a thread.
    const int at_once = engine->concurrent_generations();
    if (at_once > 1) {
        // Written without sessions_lock because no generation can have been submitted before the
        // constructor returns.
        state_->free_sessions = state_->worker
                                    .submit([engine, at_once] {
                                        std::vector<std::unique_ptr<GenerationCore>> sessions;
                                        for (int i = 0; i < at_once; ++i) sessions.push_back(engine->new_session());
                                        return sessions;
                                    })
                                    .get();
        // One thread already exists, so 4 at once adds 3. The sessions must be in place first, to
        // keep their number equal to that of the threads.
        state_->worker.add_threads(at_once - 1);
    }
}

std::optional<double> Synthesizer::stream_real_time_factor(int streams) const {
    return state_->engine->stream_real_time_factor(streams);
}

int Synthesizer::running_generations() const { return state_->running.load(); }

void Synthesizer::refuse_on_worker() const {
    if (state_->worker.on_worker_thread()) {
        throw std::logic_error("Sprell: Aufruf im eigenen MLX-Thread wuerde fuer immer warten.");
    }
}

std::shared_ptr<TextFeed> Synthesizer::new_feed() const {
    SpeechEngine* engine = state_->engine.get();
    // The feed holds a bare engine pointer and does not keep State alive, so text may be pushed
    // only while the Synthesizer or one of its streams exists.
    return std::make_shared<TextFeed>([engine](const std::string& text) { return engine->encode_text(text); });
}

Synthesizer::Stream Synthesizer::generate(SpeechSource source, std::string speaker, std::string language,
                                std::optional<std::string> instruct, GenerateOptions options) {
    refuse_on_worker();
    // Refused here, on the caller's thread, instead of surfacing later from inside the task.
    if (const auto* feed = std::get_if<std::shared_ptr<TextFeed>>(&source); feed && !*feed) {
        throw std::invalid_argument("MLX-TTS: kein TextFeed angegeben.");
    }
    return Stream(state_, Stream::Request{std::move(source), std::move(speaker), std::move(language),
                                          std::move(instruct), std::move(options)});
}

Synthesizer::Stream::Stream(std::shared_ptr<State> state, Request request)
    : state_(std::move(state)), request_(std::move(request)) {}

std::optional<std::vector<float>> Synthesizer::Stream::next() {
    // A moved-from stream has no state_, so it yields nothing and its close() does nothing.
    if (!state_ || finished_) return std::nullopt;
    // Tested again because a stream may be pulled on another thread than the one that called
    // generate().
    if (state_->worker.on_worker_thread()) {
        throw std::logic_error("Sprell: Aufruf im eigenen MLX-Thread wuerde fuer immer warten.");
    }
    if (request_) {
        channel_ = std::make_shared<Channel>();
        Request r = std::move(*request_);
        request_.reset();
        std::function<bool()> caller = std::move(r.options.should_stop);
        // The abandoned flag is tested first, so the caller's function is not asked after the
        // consumer has left. The bare channel pointer holds because the task's own capture keeps
        // the channel alive during the generation.
        r.options.should_stop = [channel = channel_.get(), caller] {
            if (channel->abandoned.load()) return true;
            return caller ? caller() : false;
        };
        // A shared pointer in the task could make a worker thread the last owner, and shutdown()
        // refuses to join from there.
        State* state = state_.get();
        run_ = state_->worker.submit([state, channel = channel_, r = std::move(r)]() mutable {
            {
                // Counted until the generation has wound down, before its end goes out.
                struct Running {
                    std::atomic<int>& count;
                    explicit Running(std::atomic<int>& c) : count(c) { ++count; }
                    ~Running() { --count; }
                } const running(state->running);
                try {
                    // Declared before chunks, so the sequence is destroyed before its session
                    // returns to the pool and another generation can take it.
                    SessionLease lease(state->sessions_lock, state->free_sessions, *state->engine);
                    ChunkSequence chunks = tts::qwen::generate(lease.core(), std::move(r.source), std::move(r.speaker),
                                                            std::move(r.language), std::move(r.instruct),
                                                            std::move(r.options));
                    while (auto chunk = chunks.next()) {
                        channel->put({Channel::Kind::Audio, std::move(*chunk), nullptr});
                    }
                } catch (...) {
                    // The error travels through the queue, behind the chunks already made, so the
                    // consumer hears those first.
                    channel->put({Channel::Kind::Error, {}, std::current_exception()});
                }
            }
            // Sent outside the block, when the session is back in the pool and the running count
            // has dropped.
            channel->put({Channel::Kind::Done, {}, nullptr});
        });
    }
    Channel::Message m = channel_->take();
    if (m.kind == Channel::Kind::Audio) return std::move(m.audio);
    // Runs before the rethrow, so the task has ended by the time the caller sees the error or the
    // end.
    finish();
    if (m.kind == Channel::Kind::Error) std::rethrow_exception(m.error);
    return std::nullopt;
}

void Synthesizer::Stream::finish() {
    finished_ = true;
    if (!channel_) return;
    // Must be set before the wait, or the wait could last until the generation has run its full
    // length. Without a channel nothing was submitted and there is nothing to await.
    channel_->abandoned.store(true);
    if (run_.valid()) run_.wait();
}

void Synthesizer::Stream::close() {
    if (!state_ || finished_) return;
    finish();
}

std::pair<std::vector<float>, int> Synthesizer::synthesize(const std::string& text, const std::string& speaker,
                                                      const std::string& language,
                                                      const std::optional<std::string>& instruct,
                                                      std::function<bool()> cancelled, bool greedy) {
    // An empty function would throw when called, so a constant false stands in for it; stop is
    // used both by the generation and after the loop.
    const std::function<bool()> stop = cancelled ? std::move(cancelled) : [] { return false; };
    GenerateOptions options;
    options.should_stop = stop;
    options.greedy = greedy;
    Stream chunks = generate(text, speaker, language, instruct, std::move(options));
    std::vector<float> audio;
    bool any = false;
    while (auto chunk = chunks.next()) {
        any = true;
        audio.insert(audio.end(), chunk->begin(), chunk->end());
    }
    // Tested before the empty check, so a cancellation ahead of the first chunk is reported as one
    // and not as missing audio.
    if (stop()) throw tts::shaping::AudioStreamCancelled();
    if (!any) throw std::runtime_error("MLX-TTS lieferte kein Audio.");
    return {std::move(audio), SAMPLE_RATE};
}

void Synthesizer::stream(SpeechSource source, const std::string& speaker, const std::string& language,
                    const std::optional<std::string>& instruct, const tts::shaping::PcmSink& emit,
                    std::function<bool()> cancelled, double speed, int target_rate) {
    stream(std::move(source), speaker, language, instruct, emit, std::move(cancelled), speed, target_rate, {});
}

void Synthesizer::stream(SpeechSource source, const std::string& speaker, const std::string& language,
                    const std::optional<std::string>& instruct, const tts::shaping::PcmSink& emit,
                    std::function<bool()> cancelled, double speed, int target_rate, GenerateOptions options) {
    if (!cancelled) throw std::invalid_argument("Sprell::stream braucht eine Abbruchpruefung.");
    refuse_on_worker();
    tts::shaping::TimeScaler scaler(SAMPLE_RATE, speed);
    tts::shaping::TelephoneAudioStream resampler(SAMPLE_RATE, target_rate);
    options.should_stop = cancelled;
    // Destroying `chunks` on any way out stops and awaits the generation.
    Stream chunks = generate(std::move(source), speaker, language, instruct, std::move(options));
    bool produced = false;
    while (auto chunk = chunks.next()) {
        produced = true;
        // next() may have blocked for a while, so cancellation is tested again before this chunk
        // is processed; the chunk is then dropped.
        if (cancelled()) throw tts::shaping::AudioStreamCancelled();
        const std::vector<float> scaled = scaler.process(*chunk);
        if (scaled.empty()) continue;  // the resampler refuses empty input
        const tts::shaping::PcmBytes data = resampler.convert(scaled);
        if (!data.empty()) emit(data);
    }
    // The end of the chunks alone does not tell a cancelled generation from a complete one, so
    // this comes before anything is flushed.
    if (cancelled()) throw tts::shaping::AudioStreamCancelled();
    if (!produced) return;
    // The scaler's tail is still at SAMPLE_RATE and has to pass through the resampler before
    // finish() draws out the resampler's own remainder.
    const std::vector<float> tail = scaler.flush();
    if (!tail.empty()) {
        const tts::shaping::PcmBytes data = resampler.convert(tail);
        if (!data.empty()) emit(data);
    }
    const tts::shaping::PcmBytes rest = resampler.finish();
    if (!rest.empty()) emit(rest);
}

}  // namespace orvane::tts::qwen
