/*
 * Runs speaking in simulated time, so a test can check the exact moment of a write without
 * sleeping. SpeakingBench gives the manager the fake clock as its time source and a wait step that
 * moves it. The engine moves the same clock by each chunk's pause before it emits, and the port
 * turns written bytes into queued seconds that drain as the clock advances. This works only if all
 * of them share one FakeClock, which is why ports come from SpeakingBench::port(). The hooks
 * on_step, on_read and after_emit let a test step in at a fixed point of an utterance.
 */
#pragma once
// A call, a clock and an engine that speaking can be watched through: the
// clock only moves when a wait step or the engine moves it, the port records
// every write, flush, discard and read, and the engine plays a script of
// chunks, each after a given pause.
#include "voicebot/voicebot_manager.h"

#include "tts/shaping/audio_stream_cancelled.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::voicebot::testing {

struct FakeClock {
    mutable std::mutex lock;
    // Starts well above zero, so that 0 can stand for a moment already past, as it does in the
    // port's drain_end_.
    double t = 1000.0;
    std::vector<double> steps;        // every wait step asked for
    std::function<void()> on_step;    // after the clock has moved

    double now() const {
        std::lock_guard g(lock);
        return t;
    }
    // Neither recorded in steps nor followed by on_step, so the engine's pauses are not mixed up
    // with the manager's waits.
    void advance(double seconds) {
        std::lock_guard g(lock);
        t += seconds;
    }
};

// The pcm16 flag decides the whole kind of port: with it there are a 16-bit reader, a writer and a
// transmit buffer; without it none of these, and the transmit rate is fixed at 8000.
class FakeCallPort : public CallAudioPort {
public:
    struct Write {
        std::string bytes;
        double at;
        bool pcm16;
    };
    FakeCallPort(std::shared_ptr<FakeClock> clock, int rate = 8000, bool pcm16 = true)
        : clock_(std::move(clock)), rate_(rate), pcm16_(pcm16) {}

    bool is_answered = true;
    bool receive_discard = false;
    // Seconds already queued when the utterance starts; drains with the clock.
    void queue_seconds(double s) { drain_end_ = clock_->now() + s; }
    std::vector<Write> writes;
    int flushes = 0, out_discards = 0, in_discards = 0;
    std::vector<std::size_t> reads;
    std::function<void()> on_read;

    bool answered() const override { return is_answered; }
    int receive_rate() const override { return rate_; }
    int transmit_rate() const override { return pcm16_ ? rate_ : 8000; }
    bool has_pcm16_reader() const override { return pcm16_; }
    std::string read_pcm16(std::size_t samples) override { return read(samples); }
    std::string read_audio8(std::size_t length) override { return read(length); }
    bool is_transmitting_audio(double) const override { return pending_out_seconds() > 0; }
    void discard_pcm16_out() override {
        ++out_discards;
        // Zero lies before any time on the clock, so pending_out_seconds() is 0 at once.
        drain_end_ = 0;
    }
    bool has_pcm16_writer() const override { return pcm16_; }
    void write_pcm16(std::string_view pcm) override { write(pcm, true); }
    void write_audio(std::string_view audio) override { write(audio, false); }
    bool has_transmit_buffer() const override { return pcm16_; }
    // Nothing is removed as audio plays out: the rest is worked out from the clock, and is held at
    // 0 once the end has passed.
    double pending_out_seconds() const override { return std::max(0.0, drain_end_ - clock_->now()); }
    void flush_out() override { ++flushes; }
    bool has_receive_discard() const override { return receive_discard; }
    void discard_pcm16() override { ++in_discards; }

    std::size_t written_bytes() const {
        std::size_t n = 0;
        for (const auto& w : writes) n += w.bytes.size();
        return n;
    }

private:
    void write(std::string_view data, bool pcm16) {
        const double now = clock_->now();
        writes.push_back({std::string(data), now, pcm16});
        // New audio joins the end of the queue, or starts now if the queue has run dry. At rate
        // 8000, 160 bytes last 0.01 s: two writes at 1000.0 end at 1000.02, and a third at 1005.0
        // ends at 1005.01.
        drain_end_ = std::max(now, drain_end_) + static_cast<double>(data.size()) / (2.0 * rate_);
    }
    std::string read(std::size_t n) {
        reads.push_back(n);
        // Called after the read is recorded and before its silence is returned, so a hook can
        // change the call's state in the middle of a read.
        if (on_read) on_read();
        return std::string(n * 2, '\0');
    }

    std::shared_ptr<FakeClock> clock_;
    const int rate_;
    const bool pcm16_;
    double drain_end_ = 0;
};

// One chunk of the engine's script: wait `pause` seconds, then emit `bytes`.
struct ScriptedChunk {
    double pause = 0;
    std::size_t bytes = 160;
};

class ScriptedEngine : public SpeechEngine {
public:
    explicit ScriptedEngine(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

    bool mlx = true;
    std::vector<ScriptedChunk> script;
    std::size_t whole_bytes = 3200;
    // synthesize() throws it in place of a result, stream() only after all chunks are out.
    std::string fail_with;                  // throw this after the script
    std::function<void(int emitted)> after_emit;  // after each emit
    std::vector<std::string> calls;         // "stream:<text>", "stream:feed", "synthesize:<text>"

    std::shared_ptr<MeasuredThroughput> speed;  // null: not measured
    bool low_latency() const override { return mlx; }
    std::shared_ptr<const StreamThroughput> throughput() const override { return speed; }
    tts::shaping::PcmBytes synthesize(const std::string& text, int, const CancelTest& cancelled) override {
        calls.push_back("synthesize:" + text);
        if (!fail_with.empty()) throw std::runtime_error(fail_with);
        // An empty cancel test is allowed and means that the call cannot be cancelled.
        if (cancelled && cancelled()) throw tts::shaping::AudioStreamCancelled();
        return tts::shaping::PcmBytes(whole_bytes, '\x01');
    }
    void stream(const TtsText& text, const tts::shaping::PcmSink& emit, const CancelTest& cancelled, int) override {
        const auto* plain = std::get_if<std::string>(&text);
        // A text that is not a plain string is noted as "feed" and not read; the script alone
        // decides what comes out.
        calls.push_back("stream:" + (plain ? *plain : std::string("feed")));
        int n = 0;
        for (const ScriptedChunk& c : script) {
            // The pause passes before the cancel test, so a cancel falling due during it holds
            // back this chunk. One set in after_emit(2) lets two chunks out; the third is never
            // emitted, though its pause has gone by.
            clock_->advance(c.pause);
            if (cancelled && cancelled()) throw tts::shaping::AudioStreamCancelled();
            emit(tts::shaping::PcmBytes(c.bytes, '\x02'));
            if (after_emit) after_emit(++n);
        }
        if (!fail_with.empty()) throw std::runtime_error(fail_with);
    }

private:
    std::shared_ptr<FakeClock> clock_;
};

inline std::vector<ScriptedChunk> even_chunks(std::size_t count, std::size_t bytes = 160, double pause = 0) {
    return std::vector<ScriptedChunk>(count, ScriptedChunk{pause, bytes});
}

// A manager whose speaking runs on the fake clock, engine and phrase cache.
struct SpeakingBench {
    // Declared ahead of the engine, whose initializer uses it. The manager comes last and so is
    // destroyed first, while the lines it writes to still exist.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>(clock);
    std::vector<std::string> lines;
    std::shared_ptr<PhraseCachePort> phrases;
    std::unique_ptr<VoiceBotManager> manager;

    explicit SpeakingBench(std::shared_ptr<PhraseCachePort> phrase_cache = nullptr, bool with_engine = true)
        : phrases(std::move(phrase_cache)) {
        VoiceBotManagerOptions o;
        // Captures the bench itself, so a bench must stay where it was built.
        o.write_line = [this](std::string_view line) { lines.emplace_back(line); };
        o.monotonic = [c = clock] { return c->now(); };
        if (with_engine) o.speech_engine = engine;
        o.phrase_cache = phrases;
        // The interrupt event and run signal are ignored: a step takes its full length, and a test
        // interrupts through on_step instead.
        o.playback_wait_step = [c = clock](double s, const InterruptEvent*, const RunSignal&) {
            {
                std::lock_guard g(c->lock);
                c->steps.push_back(s);
                c->t += s;
            }
            // Called with the lock released, as the hook may itself use now() or advance() and the
            // mutex is not recursive.
            if (c->on_step) c->on_step();
        };
        manager = std::make_unique<VoiceBotManager>(std::move(o));
    }

    std::shared_ptr<FakeCallPort> port(int rate = 8000, bool pcm16 = true) {
        return std::make_shared<FakeCallPort>(clock, rate, pcm16);
    }
    void stream_replies(bool on) {
        // Changes a copy and swaps it in whole, so that holders of the current config do not see
        // it change.
        auto c = std::make_shared<VoiceBotConfigModel>(*manager->config());
        c->streamReplies = on;
        manager->replace_config(c);
    }
    // Log messages after the time stamp and tag; detail lines keep "[DEBUG] ".
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            const auto at = l.find("[VoiceBot] ");
            // The tag with its space is 11 characters long, so "[VoiceBot] [DEBUG] x" becomes
            // "[DEBUG] x". A line without the tag is kept whole.
            out.push_back(at == std::string::npos ? l : l.substr(at + 11));
        }
        return out;
    }
    int count_starting(const std::string& prefix) const {
        int n = 0;
        // rfind from position 0 matches only at the start, and the comparison adds 1 or 0.
        for (const auto& m : messages()) n += m.rfind(prefix, 0) == 0;
        return n;
    }
};

}  // namespace orvane::voicebot::testing
