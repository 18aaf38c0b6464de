#pragma once
// A whole dialog in-process on a fake call: the caller's frames come from a
// script, each released only once its condition holds (a listening turn has
// begun, the bot transcribes, ...); what the bot sends drains in real time,
// so the reader sees the bot's own audio on the line. Transcripts come from
// a recognizer that reads the utterance's peak level, the replies from
// fake-llm, the speech from an engine that answers at once.
#include "scripted_port.h"

#include "voicebot/speech_engine.h"
#include "voicebot/speech_recognizer.h"
#include "voicebot/voicebot_manager.h"

#include "orvane/testing/child_process.h"
#include "orvane/testing/fake_llm.h"
#include "orvane/testing/files.h"
#include "orvane/testing/isolated_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace orvane::voicebot::testing {

inline double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Entries leave the script in order, one per read, and a condition that does not hold yet blocks
// every entry behind it. Playback is modelled by a single moment, the end of the audio written so
// far.
class CallerLine final : public CallAudioPort {
public:
    explicit CallerLine(int rate) : rate_(rate) {}

    // `pcm` once `when` holds (empty: at once), after every frame before it.
    void add(std::string pcm, std::function<bool()> when = {}) {
        std::lock_guard g(lock_);
        script_.push_back({std::move(pcm), std::move(when)});
    }
    // `pcm` in 20 ms frames, the first once `when` holds.
    void add_frames(const std::string& pcm, const std::function<bool()>& when = {}) {
        // 20 ms are a fiftieth of a second at two bytes per sample: 8000 / 50 * 2 = 320 bytes. The
        // last frame is shorter when the audio is no multiple of that.
        const std::size_t frame = static_cast<std::size_t>(rate_ / 50) * 2;
        for (std::size_t at = 0; at < pcm.size(); at += frame) add(pcm.substr(at, frame), at == 0 ? when : nullptr);
    }
    // A frame lasts 20 ms, so 30 frames make 0.6 s of speech. The level is also the key by which
    // LevelRecognizer finds the transcript.
    void add_speech(long level, int frames, const std::function<bool()>& when = {}) {
        for (int i = 0; i < frames; ++i) add(level_frame(level, static_cast<std::size_t>(rate_ / 50)), i == 0 ? when : nullptr);
    }
    // Once `when` holds, after every frame before it, each read throws `error`.
    void fail_reads(std::string error, std::function<bool()> when = {}) {
        std::lock_guard g(lock_);
        script_.push_back({{}, std::move(when), std::move(error)});
    }

    std::atomic<bool> connected{true};
    std::atomic<int> hang_ups{0};
    std::atomic<long> reads{0};
    std::atomic<std::size_t> written{0};

    bool answered() const override { return connected.load(); }
    std::string state_name() const override { return connected ? "ANSWERED" : "ENDED"; }
    // Counted apart from connected, which a test clears itself to play the far end hanging up;
    // hang_ups thus tells who ended the call.
    void hang_up() override {
        ++hang_ups;
        connected = false;
    }
    int receive_rate() const override { return rate_; }
    int transmit_rate() const override { return rate_; }
    bool has_pcm16_reader() const override { return true; }
    std::string read_pcm16(std::size_t) override {
        ++reads;
        // The condition is copied and run with the lock released: it may wait for the log or the
        // manager, and the bot must be able to write to the line meanwhile. The front entry stays
        // the same until the lock is taken again as long as one thread reads, since add appends at
        // the back.
        std::function<bool()> when;
        {
            std::lock_guard g(lock_);
            if (script_.empty()) return {};
            when = script_.front().when;
        }
        if (when && !when()) return {};
        std::lock_guard g(lock_);
        // Thrown before the entry is popped, so it stays at the front and the next read fails as
        // well.
        if (!script_.front().error.empty()) throw std::runtime_error(script_.front().error);
        std::string pcm = std::move(script_.front().pcm);
        script_.pop_front();
        return pcm;
    }
    std::string read_audio8(std::size_t) override { return {}; }
    bool is_transmitting_audio(double tail) const override {
        std::lock_guard g(lock_);
        const double now = steady_now();
        // The difference is negative while audio still plays, so this holds then and for `tail`
        // seconds afterwards. Zero means nothing was ever written.
        return tx_end_ > 0 && now - tx_end_ <= tail;
    }
    void discard_pcm16_out() override {
        std::lock_guard g(lock_);
        // Cuts the playback off now. An end already past is kept, so discarding twice or on a
        // silent line changes nothing.
        tx_end_ = std::min(tx_end_, steady_now());
    }
    bool has_pcm16_writer() const override { return true; }
    void write_pcm16(std::string_view pcm) override {
        std::lock_guard g(lock_);
        written += pcm.size();
        // New audio queues behind what still plays, or starts now if the line fell silent: 1600
        // bytes at 8000 Hz add 0.1 s, and two such writes in a row end 0.2 s from the first.
        tx_end_ = std::max(tx_end_, steady_now()) + static_cast<double>(pcm.size()) / (rate_ * 2.0);
    }
    bool has_transmit_buffer() const override { return true; }
    double pending_out_seconds() const override {
        std::lock_guard g(lock_);
        return std::max(0.0, tx_end_ - steady_now());
    }
    void flush_out() override {}

private:
    struct Frame {
        std::string pcm;
        std::function<bool()> when;
        std::string error;  // not empty: reads fail from here on
    };
    const int rate_;
    mutable std::mutex lock_;
    std::deque<Frame> script_;
    double tx_end_ = 0;
};

// Speaks every text as `seconds` of silence (per text, else `default_seconds`).
class InstantEngine final : public SpeechEngine {
public:
    // Read under the lock but filled by tests without it, so set it before the dialog starts.
    std::map<std::string, double> seconds;
    double default_seconds = 0.1;

    bool low_latency() const override { return true; }
    tts::shaping::PcmBytes synthesize(const std::string& text, int rate, const CancelTest&) override { return audio(text, rate); }
    // The whole text goes out as one block, which leaves no point at which to poll for a cancel. A
    // token feed instead of a string is refused, so a dialog run with this engine has to pass
    // finished text.
    void stream(const TtsText& text, const tts::shaping::PcmSink& emit, const CancelTest&, int rate) override {
        const auto* s = std::get_if<std::string>(&text);
        if (s == nullptr) throw std::logic_error("Kein Text-Feed im Test.");
        emit(audio(*s, rate));
    }
    std::vector<std::string> texts() const {
        std::lock_guard g(lock_);
        return texts_;
    }
    // Whole texts are compared, not parts of them. texts() hands over a copy, so the lock is free
    // again before the counting.
    long count(const std::string& text) const {
        const auto t = texts();
        return std::count(t.begin(), t.end(), text);
    }

private:
    tts::shaping::PcmBytes audio(const std::string& text, int rate) {
        double s = default_seconds;
        {
            std::lock_guard g(lock_);
            texts_.push_back(text);
            if (auto it = seconds.find(text); it != seconds.end()) s = it->second;
        }
        // Samples first, then two bytes each, so the size stays even: 0.1 s at 8000 Hz are 800
        // samples, 1600 bytes.
        return tts::shaping::PcmBytes(static_cast<std::size_t>(s * rate) * 2, '\0');
    }
    mutable std::mutex lock_;
    std::vector<std::string> texts_;
};

// The transcript of an utterance is the text of its peak level; a text
// starting with "!" is raised as the recognizer's error. Unknown levels give "".
class LevelRecognizer final : public SpeechRecognizer {
public:
    struct Answer {
        std::string text;
        double delay = 0;
    };
    // Keyed by the exact peak: 3000 does not match 3001. In an utterance of several levels the
    // loudest decides.
    std::map<long, Answer> answers;
    // For a level without its own answer (real speech).
    std::optional<Answer> fallback;

    std::string transcribe_pcm16(std::string_view audio, int rate, const std::string& language,
                                 const std::string&) override {
        long peak = 0;
        // An odd byte at the end is left out. The sample is copied because the bytes need not be
        // aligned, and widened before abs so that -32768 gives 32768.
        for (std::size_t i = 0; i + 1 < audio.size(); i += 2) {
            std::int16_t s;
            std::memcpy(&s, audio.data() + i, 2);
            peak = std::max<long>(peak, std::abs(static_cast<long>(s)));
        }
        Answer a;
        {
            std::lock_guard g(lock_);
            // Recorded before the delay and before an error is raised, so failed attempts show up
            // in recorded() too.
            calls.push_back({audio.size(), rate, language});
            if (auto it = answers.find(peak); it != answers.end()) {
                a = it->second;
            } else if (fallback) {
                a = *fallback;
            }
        }
        // Slept without the lock, so recorded() does not wait for it. An answer starting with "!"
        // is delayed as well, which gives the caller time to speak over a failing transcription.
        if (a.delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(a.delay));
        if (!a.text.empty() && a.text[0] == '!') throw std::runtime_error(a.text.substr(1));
        return a.text;
    }
    struct Call {
        std::size_t bytes;
        int rate;
        std::string language;
    };
    std::vector<Call> recorded() const {
        std::lock_guard g(lock_);
        return calls;
    }

private:
    mutable std::mutex lock_;
    std::vector<Call> calls;
};

// `text` spoken by espeak-ng, as PCM16 mono at `rate`; "" when it failed.
inline std::string spoken_pcm16(const std::string& text, int rate, const std::filesystem::path& dir) {
    const auto wav = dir / "caller.wav";
    const auto raw = dir / "caller.raw";
    if (orvane::testing::run_program({"espeak-ng", "-v", "de", "-w", wav.string(), text}).status != 0) return {};
    if (orvane::testing::run_program({"sox", wav.string(), "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e",
                                      "signed-integer", "-t", "raw", raw.string()})
            .status != 0) {
        return {};
    }
    return orvane::testing::read_whole_file(raw);
}

class DialogCallTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        llm = std::make_unique<orvane::testing::FakeLlm>(home() / "fake-llm");
        llm->set_routes(nlohmann::ordered_json{
            {"POST /api/chat", nlohmann::ordered_json{{"ollama_chat", {{"steps", nlohmann::ordered_json::array({"Gern geschehen."})}}}}}});
    }
    // The dialog thread uses the manager, the line and the log of this fixture, so it has to be
    // over before any of them goes. The signal makes run_dialog return even when a failed
    // assertion left the test early with the call still up.
    void TearDown() override {
        if (dialog.valid()) {
            if (manager) manager->run_signal()->set();
            dialog.wait();
        }
        manager.reset();
        llm.reset();
        IsolatedHomeTest::TearDown();
    }

    // Set clock before calling this, as the manager gets its copy here. Engine and recognizer are
    // shared, so their answers may still be filled in afterwards.
    void make(int rate = 8000, const std::string& greeting = "") {
        VoiceBotManagerOptions o;
        o.write_line = [this](std::string_view line) {
            std::lock_guard g(lines_lock);
            // Keeps the text behind the marker, which is 13 characters long, so the time stamp in
            // front cannot disturb a comparison.
            lines.emplace_back(line.substr(line.find("] [VoiceBot] ") + 13));
        };
        o.speech_engine = engine;
        o.recognizer = recognizer;
        o.monotonic = clock;
        manager = std::make_unique<VoiceBotManager>(o);
        // Changes a copy and hands it over whole, so the config the manager already holds is not
        // edited in place. With the thinking and waiting texts cleared, the engine hears just the
        // greeting, replies and apologies, and tests can compare its texts exactly.
        auto cfg = std::make_shared<VoiceBotConfigModel>(*manager->config());
        cfg->llmUrl = llm->url();
        cfg->greetingText = greeting;
        cfg->thinkText.clear();
        cfg->waitText.clear();
        cfg->endOfSpeechSeconds = 0.3;
        cfg->appointmentDbPath = (home() / "termine.db").string();
        cfg->systemPrompt = "Du bist die Praxis.";
        manager->replace_config(cfg);
        line = std::make_shared<CallerLine>(rate);
        call = std::make_shared<VoiceBotCall>(line);
    }
    void start_dialog() {
        dialog = std::async(std::launch::async, [this] { manager->run_dialog(call, "0301234567"); });
    }
    // Waits for the dialog to return (after ending the call when asked).
    bool finish(bool hang_up_first = true) {
        if (hang_up_first) line->connected = false;
        // Ready also when run_dialog threw: the exception stays in the future. A timeout leaves
        // the thread running, and TearDown then signals it.
        return dialog.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    }

    // Counts lines containing the text, not occurrences, so a short prefix such as "KI: " matches
    // every reply.
    long count(const std::string& text) const {
        std::lock_guard g(lines_lock);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    bool wait_line(const std::string& text, long n = 1, double timeout = 10.0) const {
        return wait_until([&] { return count(text) >= n; }, timeout);
    }
    static bool wait_until(const std::function<bool()>& done, double timeout = 10.0) {
        const double until = steady_now() + timeout;
        while (steady_now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // One last look, for a condition that came true during the final sleep.
        return done();
    }
    // Conditions for the caller's frames.
    std::function<bool()> in_turn(long n) const {
        // A listening turn is announced by one of two lines: a fresh start, or the takeover of
        // speech already under way. Their sum numbers the turns over the whole dialog, so a
        // follow-up spoken over a transcription takes a number too.
        return [this, n] { return count("Audioaufnahme aktiv. Warte auf Sprache") + count("Sprachaufnahme nahtlos übernommen") >= n; };
    }
    std::function<bool()> while_transcribing() const {
        return [this] { return manager->get_audio_debug().value("phase", std::string()) == "transcribing"; };
    }
    // Holds from that line on, not just at the moment it is logged.
    std::function<bool()> after_line(const std::string& text) const {
        return [this, text] { return count(text) > 0; };
    }
    std::vector<nlohmann::ordered_json> chat_requests() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& r : llm->requests_to("/api/chat")) {
            const auto body = nlohmann::ordered_json::parse(r.value("body", std::string("{}")));
            if (body.value("stream", true)) out.push_back(body);  // the pre-warm does not stream
        }
        return out;
    }

    std::unique_ptr<orvane::testing::FakeLlm> llm;
    std::function<double()> clock;  // the manager's; empty: its own
    std::shared_ptr<InstantEngine> engine = std::make_shared<InstantEngine>();
    std::shared_ptr<LevelRecognizer> recognizer = std::make_shared<LevelRecognizer>();
    std::unique_ptr<VoiceBotManager> manager;
    std::shared_ptr<CallerLine> line;
    std::shared_ptr<VoiceBotCall> call;
    std::future<void> dialog;
    mutable std::mutex lines_lock;
    std::vector<std::string> lines;
};

}  // namespace orvane::voicebot::testing
