// The engine's speed with several utterances at once, as the warm-up and
// live measurements give it, and the line of replies that wait for it.
#include "voicebot/reply_admission.h"
#include "voicebot/stream_throughput.h"
#include "voicebot/tts_engines.h"
#include "voicebot/voicebot_manager.h"

#include "scripted_core.h"
#include "tts/qwen/synthesizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include <map>
#include <thread>

namespace orvane::voicebot {
namespace {

// An engine that measures itself, as scripted: how many utterances generate
// now, and its figure for each number of them.
struct ScriptedSpeed final : EngineSpeed {
    int now = 0;
    std::map<int, double> figures;
    mutable std::vector<int> asked;  // the numbers its figure was asked for
    int generating() const override { return now; }
    std::optional<double> real_time_factor(int streams) const override {
        asked.push_back(streams);
        const auto it = figures.find(streams);
        if (it == figures.end()) return std::nullopt;
        return it->second;
    }
};

// Between measured numbers of streams the line through the nearest two,
// beyond the last the line through the last two; never less for more
// streams than was seen for fewer.
TEST(MeasuredThroughput, FiguresBetweenAndBeyondTheMeasuredOnes) {
    MeasuredThroughput t({{1, 0.5}, {2, 0.8}, {4, 1.3}});
    struct Row {
        int streams;
        double rtf;
    };
    for (const Row& r : {Row{1, 0.5}, Row{2, 0.8}, Row{3, 1.05}, Row{4, 1.3}, Row{6, 1.8}}) {
        EXPECT_NEAR(*t.real_time_factor_with(r.streams), r.rtf, 1e-9) << r.streams;
    }
    EXPECT_EQ(t.generating(), 0);
    EXPECT_NEAR(*MeasuredThroughput({{1, 0.5}, {2, 0.4}}).real_time_factor_with(2), 0.5, 1e-9);
    EXPECT_FALSE(MeasuredThroughput().real_time_factor_with(1));
    // One figure only: each further stream costs as much as the first.
    EXPECT_NEAR(*MeasuredThroughput({{1, 0.4}}).real_time_factor_with(3), 1.2, 1e-9);
}

// The engine's own figure counts at the number generating now, and only
// there: its estimates for other numbers never replace the warm-up's. A
// figure above the warm-up's at that number raises the warm-up's for more
// streams by the same share; one below lowers none of them.
TEST(MeasuredThroughput, TheEnginesFigureAtTheNumberGeneratingNow) {
    ScriptedSpeed engine;
    // An engine whose estimates grow in proportion: 0.7 a stream.
    for (int n = 1; n <= 8; ++n) engine.figures[n] = 0.7 * n;
    MeasuredThroughput t({{1, 0.5}, {2, 0.8}, {4, 1.3}}, &engine);
    struct Row {
        int now;               // generating now
        int streams;           // asked for
        double rtf;
    };
    const Row rows[] = {
        {0, 1, 0.5},                // nothing generating: the warm-up alone
        {0, 2, 0.8},
        {1, 1, 0.7},                // the engine's 0.7 at one stream
        {1, 2, 0.8 * 1.4},          // 1.4 times the warm-up's 0.5: 2 and 4 grow
        {1, 4, 1.3 * 1.4},
        {2, 2, 1.4},                // 1.75 times the warm-up's 0.8 at two
        {2, 3, (1.4 + 1.3 * 1.75) / 2},
        {2, 1, 0.5},                // fewer than generating: the warm-up's
        {3, 3, 2.1},                // on the warm-up's line 1.05: twice as much
        {3, 4, 1.3 * 2.1 / 1.05},
    };
    for (const Row& r : rows) {
        engine.now = r.now;
        engine.asked.clear();
        EXPECT_NEAR(*t.real_time_factor_with(r.streams), r.rtf, 1e-9) << r.now << " generating, " << r.streams;
        EXPECT_EQ(t.generating(), r.now);
        EXPECT_EQ(engine.asked, r.now >= 1 ? std::vector<int>{r.now} : std::vector<int>{}) << "only the number now";
    }

    // Quieter than at the warm-up: its own number follows, the others stay.
    engine.figures[2] = 0.6;
    engine.now = 2;
    EXPECT_NEAR(*t.real_time_factor_with(2), 0.6, 1e-9);
    EXPECT_NEAR(*t.real_time_factor_with(4), 1.3, 1e-9);
    // Nothing measured yet at that number: the warm-up's.
    engine.figures.clear();
    EXPECT_NEAR(*t.real_time_factor_with(2), 0.8, 1e-9);

    // Without a warm-up the engine's figure is all there is.
    engine.figures[2] = 0.6;
    MeasuredThroughput unmeasured({}, &engine);
    EXPECT_NEAR(*unmeasured.real_time_factor_with(3), 0.9, 1e-9);

    // An engine gone: the warm-up's figures, nothing generating.
    engine.figures[2] = 3.0;
    t.detach_engine();
    EXPECT_NEAR(*t.real_time_factor_with(4), 1.3, 1e-9);
    EXPECT_EQ(t.generating(), 0);
}

// A scripted talker that reports a figure of its own for every number of
// streams, and can hold a generation at one of its steps.
class MeasuringCore final : public tts::qwen::test::ScriptedCore {
public:
    std::optional<double> stream_real_time_factor(int streams) const override {
        const std::lock_guard guard(lock_);
        asked_.push_back(streams);
        // A figure at one stream far below anything measured, and the
        // engine's own estimates for more.
        return streams == 1 ? 1e-6 : 5.0 * streams;
    }
    std::vector<int> asked() const {
        const std::lock_guard guard(lock_);
        return asked_;
    }
    // From now on, each generation stops at its fifth step until let go.
    void hold_at_fifth_step() {
        on_step = [this](int64_t step) {
            if (step != 5) return;
            std::unique_lock guard(lock_);
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(guard, std::chrono::seconds(30), [this] { return let_go_; });
        };
    }
    bool wait_until_held() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [this] { return held_; });
    }
    void let_go() {
        const std::lock_guard guard(lock_);
        let_go_ = true;
        changed_.notify_all();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    mutable std::vector<int> asked_;
    bool held_ = false, let_go_ = false;
};

// The streaming engine over the facade: its speed is the warm-up's figures,
// and beside them the facade's count of running generations (also one the
// bot did not start) with the engine's figure at that count, and only that.
TEST(StreamingEngineSpeed, TheFacadesCountAndTheEnginesFigureAtIt) {
    MeasuringCore* core = nullptr;
    std::unique_ptr<tts::qwen::Synthesizer> built = tts::qwen::Synthesizer::from_builder([&core] {
        auto c = std::make_unique<MeasuringCore>();
        core = c.get();
        return c;
    });
    tts::qwen::Synthesizer& facade = *built;
    const std::shared_ptr<StreamingTtsEngine> engine = streaming_engine_of(std::move(built));
    const std::shared_ptr<const StreamThroughput> speed = engine->throughput();
    ASSERT_TRUE(speed);
    const std::vector<ThroughputPoint> warmup = speed->warmup();
    ASSERT_EQ(warmup.size(), 3u);
    EXPECT_EQ(speed->generating(), 0);
    EXPECT_EQ(*speed->real_time_factor_with(1), warmup[0].real_time_factor) << "nothing generating";
    EXPECT_TRUE(core->asked().empty());

    core->hold_at_fifth_step();
    std::thread reply([&facade] {
        try {
            tts::qwen::Synthesizer::Stream chunks =
                facade.generate(std::string("Guten Tag."), "ryan", "German", std::nullopt);
            while (chunks.next()) {
            }
        } catch (...) {
            ADD_FAILURE() << "the held generation failed";
        }
    });
    const bool held = core->wait_until_held();
    EXPECT_TRUE(held);
    if (held) {
        EXPECT_EQ(speed->generating(), 1);
        EXPECT_EQ(*speed->real_time_factor_with(1), 1e-6);
        // Below the warm-up's: the figures for more streams stay the warm-up's,
        // whatever the engine estimates for them.
        EXPECT_EQ(*speed->real_time_factor_with(2), std::max(warmup[1].real_time_factor, 1e-6));
        EXPECT_EQ(core->asked(), (std::vector<int>{1, 1})) << "only the number generating now";
    }
    core->let_go();
    reply.join();
    EXPECT_EQ(speed->generating(), 0);
}

// Replies wait in the order they came, and each goes once the engine can
// take it beside the ones still running.
TEST(ReplyAdmission, WaitingRepliesGoInTurn) {
    MeasuredThroughput speed({{1, 0.5}, {2, 1.5}});
    ReplyAdmission admission;
    VoiceBotCall a(nullptr), b(nullptr), c(nullptr);
    ReplyAdmission::Admission first = admission.admit(a, &speed);
    ASSERT_TRUE(first.share);
    EXPECT_EQ(first.plan.path, ReplyPath::stream);
    EXPECT_EQ(admission.admit(b, &speed).plan.path, ReplyPath::wait);

    std::mutex order_lock;
    std::vector<char> order;
    ReplyAdmission::Share b_share, c_share;
    const auto wait_for = [&](const VoiceBotCall& call, char name, ReplyAdmission::Share& out) {
        ReplyAdmission::Admission got = admission.await_turn(call, &speed, [] { return false; });
        const std::lock_guard guard(order_lock);
        order.push_back(name);
        out = std::move(got.share);
    };
    std::thread tb(wait_for, std::cref(b), 'b', std::ref(b_share));
    while (admission.waiting() < 1) std::this_thread::yield();
    std::thread tc(wait_for, std::cref(c), 'c', std::ref(c_share));
    while (admission.waiting() < 2) std::this_thread::yield();
    first.share.release();
    tb.join();
    EXPECT_EQ(admission.waiting(), 1) << "c cannot go beside b";
    b_share.release();
    tc.join();
    EXPECT_EQ(order, (std::vector<char>{'b', 'c'}));
    EXPECT_TRUE(c_share);
    EXPECT_EQ(admission.running(), 1);
    c_share.release();
    EXPECT_EQ(admission.running(), 0);
}

// A reply too slow to stream beside running streams would slow them past
// their short pre-roll too: it waits. Beside replies that go by sentences it
// goes by sentences while that keeps up.
TEST(ReplyAdmission, AReplyTooSlowToStreamWaitsBesideStreamsAndJoinsSentences) {
    VoiceBotCall a(nullptr), b(nullptr), c(nullptr);
    {
        MeasuredThroughput speed({{1, 0.5}, {2, 0.8}, {3, 0.95}});
        ReplyAdmission admission;
        ReplyAdmission::Admission first = admission.admit(a, &speed);
        ReplyAdmission::Admission second = admission.admit(b, &speed);
        EXPECT_EQ(second.plan.path, ReplyPath::stream);
        const ReplyAdmission::Admission third = admission.admit(c, &speed);
        EXPECT_EQ(third.plan.path, ReplyPath::wait);
        EXPECT_FALSE(third.share);
        // The second's own next utterance beside the first: still streamed.
        EXPECT_EQ(admission.plan_beside(b, &speed).path, ReplyPath::stream);
    }
    {
        MeasuredThroughput speed({{1, 0.95}, {2, 0.98}, {3, 1.2}});
        ReplyAdmission admission;
        ReplyAdmission::Admission first = admission.admit(a, &speed);
        EXPECT_EQ(first.plan.path, ReplyPath::sentences);
        ReplyAdmission::Admission second = admission.admit(b, &speed);
        EXPECT_EQ(second.plan.path, ReplyPath::sentences);
        EXPECT_TRUE(second.share);
        EXPECT_EQ(admission.admit(c, &speed).plan.path, ReplyPath::wait);
    }
}

}  // namespace
}  // namespace orvane::voicebot
