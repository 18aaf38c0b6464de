// The reply turn on the manager's own speaking: a scripted engine on a fake
// clock, fake-llm for the language-model step.
#include "dialog_fixture.h"
#include "fake_tts_engines.h"
#include "speaking_fixture.h"

#include "voicebot/reply_speech.h"
#include "voicebot/scope_exit.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace orvane::voicebot {
namespace {

using dialog::conversation::Json;

class ReplySpeechTest : public dialog::conversation::test::DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        auto cfg = std::make_shared<VoiceBotConfigModel>(*bench.manager->config());
        cfg->llmUrl = llm().url();
        cfg->successText = "Auf Wiederhören!";
        bench.manager->replace_config(cfg);
        bench.engine->script = testing::even_chunks(4, 320);
        call = std::make_shared<VoiceBotCall>(port);
        input = bench.manager->make_call_audio_input(call);
        speaker = std::make_unique<CallReplySpeaker>(
            std::make_shared<CallFeedback>(*bench.manager, call, input->interrupt_event(), 8000));
    }
    ReplyOutcome turn() {
        ReplyRunOptions options;
        options.hang_up = [this] { ++hang_ups; };
        options.threads = &threads_;
        ReplyTurnContext ctx{*bench.manager, *call, *input, *speaker, history_, calendar_, "+49301234567", {}};
        return run_reply_turn(ctx, state, options);
    }

    testing::SpeakingBench bench;
    std::shared_ptr<testing::FakeCallPort> port = bench.port();
    std::shared_ptr<VoiceBotCall> call;
    std::unique_ptr<CallAudioInput> input;
    std::unique_ptr<CallReplySpeaker> speaker;
    ReplyTurnState state;
    int hang_ups = 0;
};

TEST_F(ReplySpeechTest, SentencesAreSpokenOnTheCallInOrder) {
    script_chat(dialog::conversation::test::chat_reply(Json::array({"Guten Tag. ", "Wie kann ich helfen?"})));
    EXPECT_EQ(turn(), ReplyOutcome::next_turn);
    EXPECT_EQ(bench.engine->calls, (std::vector<std::string>{"stream:Guten Tag.", "stream:Wie kann ich helfen?"}));
    EXPECT_EQ(port->written_bytes(), 2u * 4 * 320);
    EXPECT_EQ(bench.count_starting("KI: "), 2);
    EXPECT_EQ(state.last_bot_spoken, "Guten Tag. Wie kann ich helfen?");
}

// The goodbye follows the confirmation the model said, after the line has
// played it; without one it follows the booking at once (no playback wait).
TEST_F(ReplySpeechTest, BookingSpeaksTheSuccessTextAndHangsUp) {
    struct Case {
        const char* what;
        Json before_the_tool;      // the model's words before its tool call
        std::size_t reply_bytes;   // of the confirmation: one utterance of the engine, 0.08 s
    };
    const std::vector<Case> cases = {{"nothing said", Json::array(), 0u},
                                     {"confirmation said", Json::array({"Gern, ich trage Sie ein. "}), 4u * 320}};
    int minute = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json steps = c.before_the_tool;
        steps.push_back(dialog::conversation::test::tool_step(Json::array({dialog::conversation::test::tool_call(
            "book_appointment", Json{{"date", "2026-10-19"}, {"time", "09:" + std::to_string(30 + 15 * minute++)},
                                     {"patient_name", "Erika Mustermann"}, {"patient_birthdate", "01.01.1980"},
                                     {"reason", "Kontrolle"}})})));
        script_chat(dialog::conversation::test::chat_reply(steps));
        port->writes.clear();
        bench.engine->calls.clear();
        const double started = bench.clock->now();
        const int hung_up_before = hang_ups;
        EXPECT_EQ(turn(), ReplyOutcome::hung_up);
        EXPECT_EQ(hang_ups, hung_up_before + 1);
        ASSERT_FALSE(bench.engine->calls.empty());
        EXPECT_EQ(bench.engine->calls.back(), "stream:Auf Wiederhören!");
        ASSERT_EQ(port->written_bytes(), c.reply_bytes + 4 * 320);
        std::size_t first = 0;
        for (std::size_t bytes = 0; bytes < c.reply_bytes; ++first) bytes += port->writes.at(first).bytes.size();
        const double goodbye = port->writes.at(first).at;
        if (c.reply_bytes == 0) {
            EXPECT_EQ(goodbye, started);
        } else {
            // The confirmation's 0.08 s have played, and the line's tail.
            EXPECT_NEAR(goodbye - port->writes[0].at, 0.08 + 0.04, 1e-9);
        }
    }
    EXPECT_EQ(count_bookings(), 2);
}

// A streaming engine whose speed falls as streams are added; each stream
// holds its audio back until the test lets that stream end, so that the
// replies overlap as the test says. It counts its streams as an engine does,
// and has no live figure of its own.
class GatedStreamingEngine final : public testing::FakeStreamingEngine, private EngineSpeed {
public:
    struct Start {
        int at_once = 0;
        double rtf = 0;
        bool feed = false;
    };
    GatedStreamingEngine() {
        speed = std::make_shared<MeasuredThroughput>(std::vector<ThroughputPoint>{{1, 0.5}, {2, 0.85}, {3, 1.2}}, own_speed());
    }
    ~GatedStreamingEngine() override { speed->detach_engine(); }
    void stream(const TtsText& source, const std::string&, const std::string&, const std::optional<std::string>&,
                const tts::shaping::PcmSink& emit, const CancelTest& cancelled, double, int) override {
        ++streaming;
        const ScopeExit counted([this] { --streaming; });
        std::size_t mine = 0;
        {
            std::unique_lock guard(lock);
            const int n = speed->generating();
            starts.push_back({n, *speed->real_time_factor_with(n), !std::holds_alternative<std::string>(source)});
            mine = starts.size();
            changed.notify_all();
            changed.wait(guard, [&] { return opened >= mine; });
        }
        for (int i = 0; i < 4; ++i) {
            if (cancelled && cancelled()) throw tts::shaping::AudioStreamCancelled();
            emit(std::string(1600, '\x03'));
        }
    }
    // Lets the next stream (in the order they started) end.
    void open_one() {
        const std::lock_guard guard(lock);
        ++opened;
        changed.notify_all();
    }
    void open_all() {
        const std::lock_guard guard(lock);
        opened = 1000;
        changed.notify_all();
    }
    bool wait_for_starts(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return starts.size() >= n; });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Start> starts;
    std::size_t opened = 0;

private:
    const EngineSpeed* own_speed() const { return this; }
    int generating() const override { return streaming.load(); }
    std::optional<double> real_time_factor(int) const override { return std::nullopt; }
    std::atomic<int> streaming{0};
};

// The wait text is recorded, as the bot records it before it registers.
class WaitTextOnly final : public PhraseCachePort {
public:
    WaitTextOnly(std::filesystem::path file, std::string text) : file_(std::move(file)), text_(std::move(text)) {
        std::ofstream(file_, std::ios::binary) << std::string(4000, '\x05');
    }
    std::filesystem::path cache_file_path(const std::string& text, int) override { return text == text_ ? file_ : std::filesystem::path(); }

private:
    std::filesystem::path file_;
    std::string text_;
};

// Three callers' replies at once through the manager's own speaking and
// engine slot, with an engine at 0.5 alone, 0.85 each with two and 1.2 each
// with three: two stream, the third hears the wait text and streams once
// one of the first two has been generated. No stream starts that the
// engine could not keep ahead of its playback.
class ConcurrentReplies : public dialog::conversation::test::DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        VoiceBotManagerOptions o;
        o.write_line = [this](std::string_view line) {
            const std::lock_guard guard(lines_lock);
            lines.emplace_back(line);
        };
        o.monotonic = [c = clock] { return c->now(); };
        o.playback_wait_step = [c = clock](double s, const InterruptEvent*, const RunSignal&) { c->advance(s); };
        o.phrase_cache = std::make_shared<WaitTextOnly>(home() / "wait.raw", kWait);
        manager = std::make_unique<VoiceBotManager>(std::move(o));
        auto cfg = std::make_shared<VoiceBotConfigModel>(*manager->config());
        cfg->llmUrl = llm().url();
        cfg->waitText = kWait;
        manager->replace_config(cfg);
        {
            auto hold = manager->hold_tts();
            manager->put_tts_engine(engine);
        }
        script_chat(dialog::conversation::test::chat_reply(Json::array({"Guten Tag, ", "wie kann ich helfen?"})));
    }
    bool logged(const std::string& text) {
        const std::lock_guard guard(lines_lock);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    struct Caller {
        std::shared_ptr<testing::FakeCallPort> port;
        std::shared_ptr<VoiceBotCall> call;
        std::unique_ptr<CallAudioInput> input;
        std::unique_ptr<CallReplySpeaker> speaker;
        Json history;
        ReplyTurnState state;
        std::thread thread;
    };
    void start(Caller& c) {
        c.port = std::make_shared<testing::FakeCallPort>(clock);
        c.call = std::make_shared<VoiceBotCall>(c.port);
        c.input = manager->make_call_audio_input(c.call);
        c.speaker = std::make_unique<CallReplySpeaker>(
            std::make_shared<CallFeedback>(*manager, c.call, c.input->interrupt_event(), 8000));
        c.history = history_;
        c.thread = std::thread([this, &c] {
            ReplyRunOptions options;
            options.hang_up = [] {};
            options.threads = &threads_;
            ReplyTurnContext ctx{*manager, *c.call, *c.input, *c.speaker, c.history, calendar_, "+49301234567", {}};
            run_reply_turn(ctx, c.state, options);
        });
    }

    static constexpr const char* kWait = "Einen Moment bitte.";
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    std::shared_ptr<GatedStreamingEngine> engine = std::make_shared<GatedStreamingEngine>();
    std::mutex lines_lock;
    std::vector<std::string> lines;
    std::unique_ptr<VoiceBotManager> manager;
};

TEST_F(ConcurrentReplies, TheThirdReplyWaitsWithTheWaitTextAndStreamsOnceOneIsGenerated) {
    Caller a, b, c;
    // A failed ASSERT returns with the callers still waiting on the engine.
    ScopeExit release_callers([&] {
        engine->open_all();
        for (Caller* x : {&a, &b, &c}) {
            if (x->thread.joinable()) x->thread.join();
        }
    });
    start(a);
    ASSERT_TRUE(engine->wait_for_starts(1));
    start(b);
    ASSERT_TRUE(engine->wait_for_starts(2));
    start(c);
    for (int i = 0; i < 2000 && !logged("Antwort wartet"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(logged("] [VoiceBot] Sprachausgabe ausgelastet (Echtzeitfaktor 1.20 bei 3 Antworten zugleich): Antwort "
                       "wartet, bis eine andere erzeugt ist."));
    EXPECT_FALSE(engine->wait_for_starts(3, std::chrono::milliseconds(200))) << "no third stream beside two";

    engine->open_one();  // the first reply is generated
    EXPECT_TRUE(engine->wait_for_starts(3));
    engine->open_all();
    for (Caller* x : {&a, &b, &c}) x->thread.join();

    ASSERT_EQ(engine->starts.size(), 3u);
    for (const GatedStreamingEngine::Start& s : engine->starts) {
        EXPECT_LE(s.at_once, 2);
        EXPECT_LE(s.rtf, STREAMING_RTF_LIMIT);
        EXPECT_TRUE(s.feed) << "streamed from the growing text";
    }
    EXPECT_TRUE(logged("[DEBUG] Antwort startet nach "));
    ASSERT_FALSE(c.port->writes.empty());
    EXPECT_EQ(c.port->writes.front().bytes.size(), 4000u) << "the wait text first, from its recording";
    EXPECT_EQ(c.port->written_bytes(), 4000u + 4 * 1600u);
    EXPECT_EQ(manager->reply_admission().running(), 0);
    EXPECT_EQ(manager->reply_admission().waiting(), 0);
}

}  // namespace
}  // namespace orvane::voicebot
