// Two latencies of a dialog turn.
//
// ReplyTurn/{sentence,feed}: fake-llm streams a three-sentence answer at
// once; the time from the first sentence's last byte leaving fake-llm to
// the first bytes of its audio in the call's transmit buffer, through the
// whole reply turn (language-model step, pairs, the turn's player thread)
// with an instant tone engine. Sentence mode queues the finished sentence;
// feed mode pushes the first delta into the open text feed, which the
// player speaks while it grows. Both clocks are CLOCK_MONOTONIC, shared by
// the two processes. Goal: at most 5 ms.
//
// Listen: `listen_for_utterance` on frames arriving every 20 ms in real
// time; the time from the end of the last voiced frame to its return, beside
// endOfSpeechSeconds (0.3 s here). Goal: at most 40 ms over it.
//
//   ORVANE_BIN_DIR=build/release/bin build/release/bin/bench/bench_reply_turn
#include "voicebot/listening.h"
#include "voicebot/pcm_level.h"
#include "voicebot/reply_turn.h"

#include "orvane/testing/fake_llm.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <thread>

namespace {

using orvane::dialog::conversation::Json;

// Folds seconds and nanoseconds into one 64-bit count: 2 s and 500 ns become 2,000,000,500. The
// result may be subtracted from fake-llm's `sent_ns` because both count from the same origin.
long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// A call that is already answered and never busy transmitting, so nothing on the line side holds a
// turn back. Its input is silence: `read_pcm16(160)` gives 320 zero bytes, two per sample.
struct LinePort : orvane::voicebot::CallAudioPort {
    bool answered() const override { return true; }
    int receive_rate() const override { return 8000; }
    int transmit_rate() const override { return 8000; }
    bool has_pcm16_reader() const override { return true; }
    std::string read_pcm16(std::size_t n) override { return std::string(n * 2, '\0'); }
    std::string read_audio8(std::size_t) override { return {}; }
    bool is_transmitting_audio(double) const override { return false; }
    void discard_pcm16_out() override {}
};

// A reply player on its own thread whose engine answers at once: the first
// 20 ms of tone of a part go straight into the transmit buffer.
class TonePlayer final : public orvane::voicebot::ReplyFeedback {
public:
    // The thread starts in the constructor body, when every member it uses, such as the lock and
    // the queue, is already built. The referenced `first_write_ns` must outlive the player.
    explicit TonePlayer(long long& first_write_ns) : first_write_ns_(first_write_ns) {
        thread_ = std::thread([this] { run(); });
    }
    // Joins before the members go, since `run` still uses them; destroying a joinable
    // `std::thread` would also end the process.
    ~TonePlayer() override { finish_player(); }

    void start_think_timer() override {}
    void mark_first_chunk() override {}
    void set_text_yielded() override {}
    void record_bot_text(const std::string& t) override { parts_.push_back(t); }
    void on_tool_start(const std::string&) override {}
    std::shared_ptr<orvane::tts::qwen::TextFeed>& feed() override { return feed_; }
    // The text is taken after closing, so it is final when recorded. Resetting `feed_` makes a
    // second call do nothing, so the text is not recorded twice; a queued part still holds its own
    // reference to the feed.
    void close_feed() override {
        if (!feed_) return;
        feed_->close();
        record_bot_text(feed_->text());
        feed_.reset();
    }
    // Closes the feed first, because the join in `finish_player` blocks this thread and nobody
    // would close it meanwhile.
    void finish_reply() override {
        close_feed();
        finish_player();
    }
    std::vector<std::string> spoken_parts() const override { return parts_; }
    // Notifies after releasing the lock, so the woken player does not run straight into a held
    // mutex.
    void put(orvane::voicebot::ReplyPart part) override {
        {
            std::lock_guard guard(lock_);
            queue_.push_back(std::move(part));
        }
        changed_.notify_all();
    }
    void cancel_player() override {}
    void play_wait_text(const std::string&) override {}
    void hold_share(orvane::voicebot::ReplyAdmission::Share) override {}
    // May be called repeatedly, as `finish_reply` and then the destructor do: after the first join
    // the thread is no longer joinable. Parts still queued are played before the join returns.
    void finish_player() override {
        {
            // `ending_` changes under the lock; otherwise the change could fall between the
            // player's check and its sleep, and the wake-up would be lost.
            std::lock_guard guard(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        for (;;) {
            orvane::voicebot::ReplyPart part;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [&] { return ending_ || !queue_.empty(); });
                // An empty queue here means `ending_` is set. With two parts queued at the end,
                // the loop plays both and returns on the third pass.
                if (queue_.empty()) return;
                part = std::move(queue_.front());
                queue_.pop_front();
            }
            // Only a feed part waits for text; a finished sentence goes straight to the tone. The
            // lock is free meanwhile, so `put` is not held up.
            if (auto* feed = std::get_if<std::shared_ptr<orvane::tts::qwen::TextFeed>>(&part)) {
                (*feed)->wait(1, [] { return false; });
            }
            // 320 bytes are 160 samples of 16 bits, which is 20 ms at 8000 Hz.
            const std::string tone(320, '\x10');
            std::lock_guard guard(lock_);
            // `transmit_` is never emptied, so only the first part of a reply sets the time; later
            // parts just append.
            if (transmit_.empty()) first_write_ns_ = monotonic_ns();
            transmit_ += tone;
        }
    }

    // Written by the player thread and owned by the speaker. Read it only after the player has
    // been joined, which makes the write visible to the reader.
    long long& first_write_ns_;
    std::vector<std::string> parts_;
    std::shared_ptr<orvane::tts::qwen::TextFeed> feed_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<orvane::voicebot::ReplyPart> queue_;
    bool ending_ = false;
    std::string transmit_;
    std::thread thread_;
};

// `streaming` selects feed or sentence mode. `first_write_ns` stays -1 until a player writes
// audio, and the speaker must outlive each player it hands out, since the player writes through a
// reference to it.
struct ToneSpeaker final : orvane::voicebot::ReplySpeaker {
    bool streaming = false;
    long long first_write_ns = -1;
    bool streaming_engine_active() override { return streaming; }
    std::shared_ptr<const orvane::voicebot::StreamThroughput> throughput() override { return nullptr; }
    std::shared_ptr<orvane::tts::qwen::TextFeed> new_feed() override {
        // Turns each byte of text into one number, so "Guten" gives five and no tokenizer model
        // has to be loaded.
        return std::make_shared<orvane::tts::qwen::TextFeed>([](const std::string& t) { return std::vector<int64_t>(t.begin(), t.end()); });
    }
    std::unique_ptr<orvane::voicebot::ReplyFeedback> begin_reply() override { return std::make_unique<TonePlayer>(first_write_ns); }
    void speak(const std::string&, const orvane::voicebot::InterruptEvent*) override {}
};

struct Stand {
    // The process id keeps the folders of two simultaneous runs apart.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench-reply-" + std::to_string(::getpid()));
    std::unique_ptr<orvane::testing::FakeLlm> llm;
    orvane::voicebot::VoiceBotManager manager{orvane::voicebot::VoiceBotManagerOptions{[](std::string_view) {}}};
    std::shared_ptr<orvane::voicebot::VoiceBotCall> call = std::make_shared<orvane::voicebot::VoiceBotCall>(std::make_shared<LinePort>());
    std::unique_ptr<orvane::voicebot::CallAudioInput> input;
    Stand() {
        llm = std::make_unique<orvane::testing::FakeLlm>(
            dir, Json{{"routes",
                       {{"POST /api/chat",
                         {{"ollama_chat",
                           {{"steps", Json::array({"Guten Tag, hier ist die Praxis. ", "Wie kann ich helfen? ",
                                                   "Ich höre Ihnen zu."})}}}}}}}});
        // Changes a copy of the current configuration and swaps it in whole, so holders of the old
        // one see no half-made change. The URL exists only once fake-llm has been created above.
        auto cfg = std::make_shared<orvane::voicebot::VoiceBotConfigModel>(*manager.config());
        cfg->llmUrl = llm->url();
        manager.replace_config(cfg);
        input = manager.make_call_audio_input(call);
    }
    // The input goes while its manager and call still exist, and fake-llm goes before the folder
    // it was given is deleted.
    ~Stand() {
        input.reset();
        llm.reset();
        std::filesystem::remove_all(dir);
    }
    // The record spans all turns so far, so this follows the latest request: chunk 0 of connection
    // 4 sets the time, a request on connection 5 moves `newest`, and chunk 0 of connection 5
    // replaces it. Returns -1 if no line matches.
    long long first_chunk_sent_ns() const {
        long long sent = -1;
        int newest = -1;
        for (const auto& line : llm->record()) {
            if (line.contains("method")) newest = line["connection"];
            if (line.contains("sent_chunk") && line["sent_chunk"] == 0 && line["connection"] == newest) sent = line["sent_ns"];
        }
        return sent;
    }
};

// Built on first use and shared by both modes, so fake-llm starts once per run.
Stand& stand() {
    static Stand s;
    return s;
}

void reply_turn(benchmark::State& state, bool feed_mode) {
    Stand& s = stand();
    for (auto _ : state) {
        // A new speaker for each turn resets the time to -1; a silent turn is then noticed instead
        // of reusing the previous turn's figure.
        ToneSpeaker speaker;
        speaker.streaming = feed_mode;
        // Built anew so that no turn starts with the answer of the one before.
        Json history = Json::array({Json{{"role", "system"}, {"content", "Praxis"}}, Json{{"role", "user"}, {"content", "Hallo"}}});
        orvane::voicebot::ReplyTurnState turn_state;
        orvane::voicebot::ReplyTurnContext ctx{s.manager, *s.call, *s.input, speaker, history, nullptr, "+4930", {}};
        orvane::voicebot::run_reply_turn(ctx, turn_state);
        const long long sent = s.first_chunk_sent_ns();
        if (sent < 0 || speaker.first_write_ns < 0) {
            state.SkipWithError("no chunk record or no audio");
            return;
        }
        // Nanoseconds to the seconds the library expects: 3,200,000 ns become 0.0032, shown as 3.2
        // ms.
        state.SetIterationTime(static_cast<double>(speaker.first_write_ns - sent) / 1e9);
    }
}

void BM_ReplyTurnSentence(benchmark::State& state) { reply_turn(state, false); }
void BM_ReplyTurnFeed(benchmark::State& state) { reply_turn(state, true); }
// Manual time, because the loop body also covers the request and the end of the turn, which lie
// outside the measured span.
BENCHMARK(BM_ReplyTurnSentence)->Name("ReplyTurn/sentence")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_ReplyTurnFeed)->Name("ReplyTurn/feed")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Frames every 20 ms in real time: voiced ones, then silence.
struct PacedSource final : orvane::voicebot::UtteranceSource {
    // 25 frames of 20 ms make half a second of speech.
    int voiced = 25;
    int sent = 0;
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
    double last_voiced_end = 0;
    orvane::voicebot::ListeningStart switch_to_listening() override { return {}; }
    std::string read_frame(double timeout) override {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
        // The timeout ends before the next frame is due: return empty and leave `next` alone, so
        // the frame is only postponed. With 5 ms of timeout and 12 ms to go, it is still due 7 ms
        // later.
        if (until < next) {
            std::this_thread::sleep_until(until);
            return {};
        }
        std::this_thread::sleep_until(next);
        // Advances from the planned time, not from now, so a late reader does not stretch the 20
        // ms rhythm; overdue frames come at once.
        next += std::chrono::milliseconds(20);
        std::vector<std::int16_t> samples(160);
        // Counts only frames really handed over: numbers 0 to 24 are loud, all later ones silent.
        const bool loud = sent++ < voiced;
        // Alternating signs give a steady level of 3000 with a mean of zero.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(loud ? (i % 2 ? 3000 : -3000) : 0);
        // A frame is handed over once it has been received whole.
        if (loud) last_voiced_end = orvane::voicebot::monotonic_seconds();
        std::string out(samples.size() * 2, '\0');
        std::memcpy(out.data(), samples.data(), out.size());
        return out;
    }
};

void BM_Listen(benchmark::State& state) {
    orvane::voicebot::VoiceBotManager manager{orvane::voicebot::VoiceBotManagerOptions{[](std::string_view) {}}};
    auto cfg = std::make_shared<orvane::voicebot::VoiceBotConfigModel>(*manager.config());
    cfg->endOfSpeechSeconds = 0.3;
    manager.replace_config(cfg);
    auto call = std::make_shared<orvane::voicebot::VoiceBotCall>(std::make_shared<LinePort>());
    double overshoot_sum = 0;
    for (auto _ : state) {
        // A fresh source restarts both the frame schedule and the count of voiced frames.
        PacedSource source;
        orvane::voicebot::listen_for_utterance(manager, *call, source);
        const double span = orvane::voicebot::monotonic_seconds() - source.last_voiced_end;
        // The span includes the configured silence, so only the excess is summed: 0.32 s measured
        // adds 0.02 s.
        overshoot_sum += span - cfg->endOfSpeechSeconds;
        state.SetIterationTime(span);
    }
    state.counters["endOfSpeechSeconds"] = cfg->endOfSpeechSeconds;
    // Mean excess in milliseconds: a sum of 0.2 s over 10 iterations gives 20.
    state.counters["over_end_of_speech_ms"] = 1000.0 * overshoot_sum / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Listen)->Name("Listen/end_of_speech")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
