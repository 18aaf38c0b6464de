// The engine's speed with several utterances at once, as the warm-up and
// live measurements give it, and the line of replies that wait for it.
#include "voicebot/reply_admission.h"
#include "voicebot/stream_throughput.h"
#include "voicebot/voicebot_manager.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvane::voicebot {
namespace {

// Between measured numbers of streams the line through the nearest two,
// beyond the last the line through the last two; a live figure takes the
// warm-up's place and follows new ones by a share; never less for more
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
    t.record(3, 9.0, 10.0);
    EXPECT_NEAR(*t.real_time_factor_with(3), 0.9, 1e-9);
    t.record(3, 11.0, 10.0);
    EXPECT_NEAR(*t.real_time_factor_with(3), 0.7 * 0.9 + 0.3 * 1.1, 1e-9);
    t.record(3, 5.0, 0.5);  // too short a stretch to count
    EXPECT_NEAR(*t.real_time_factor_with(3), 0.96, 1e-9);
    // A busier machine measured at 2 (1.4 against the warm-up's 0.8): the
    // live 0.96 at 3 is lifted to it, the warm-up's 1.3 at 4 grows by 1.75.
    t.record(2, 14.0, 10.0);
    EXPECT_NEAR(*t.real_time_factor_with(2), 1.4, 1e-9);
    EXPECT_NEAR(*t.real_time_factor_with(3), 1.4, 1e-9);
    EXPECT_NEAR(*t.real_time_factor_with(4), 1.3 * 1.75, 1e-9);

    // Busier than at the warm-up by a fifth at one stream: the warm-up's
    // figures for more grow by as much; a quieter moment lowers none.
    MeasuredThroughput busier({{1, 0.5}, {2, 0.8}, {4, 1.3}});
    busier.record(1, 6.0, 10.0);
    EXPECT_NEAR(*busier.real_time_factor_with(1), 0.6, 1e-9);
    EXPECT_NEAR(*busier.real_time_factor_with(2), 0.96, 1e-9);
    EXPECT_NEAR(*busier.real_time_factor_with(4), 1.56, 1e-9);
    MeasuredThroughput quieter({{1, 0.5}, {2, 0.8}});
    quieter.record(1, 4.0, 10.0);
    EXPECT_NEAR(*quieter.real_time_factor_with(2), 0.8, 1e-9);

    EXPECT_FALSE(MeasuredThroughput().real_time_factor_with(1));
    // One figure only: each further stream costs as much as the first.
    EXPECT_NEAR(*MeasuredThroughput({{1, 0.4}}).real_time_factor_with(3), 1.2, 1e-9);
}

// A stretch runs from a chunk to a later one while the number of
// generating utterances stays and the text is complete; the utterance's
// first chunk and the first after a change only open one.
TEST(MeasuredThroughput, LiveStretchesOfOneUtterance) {
    MeasuredThroughput t;
    double now = 0;
    {
        const MeasuredThroughput::Generation mine(t);
        StreamPace pace(t, [&now] { return now; });
        pace.chunk(0.5, true);  // the prompt's chunk
        now = 0.4;
        pace.chunk(0.5, true);
        now = 0.8;
        pace.chunk(0.5, true);
        const MeasuredThroughput::Generation other(t);
        now = 1.2;
        pace.chunk(0.5, true);  // closes 1 s of audio in 0.8 s at one stream
        now = 1.8;
        pace.chunk(0.5, true);
        now = 2.4;
        pace.chunk(0.5, true);
    }
    EXPECT_NEAR(*t.real_time_factor_with(1), 0.8, 1e-9);
    EXPECT_NEAR(*t.real_time_factor_with(2), 1.2, 1e-9);
    EXPECT_EQ(t.generating(), 0);

    // A long reply's figure counts while it still speaks.
    MeasuredThroughput speaking;
    {
        const MeasuredThroughput::Generation mine(speaking);
        StreamPace pace(speaking, [&now] { return now; });
        now = 0;
        for (int i = 0; i < 5; ++i) {
            pace.chunk(0.5, true);
            now += 0.3;
        }
        EXPECT_NEAR(*speaking.real_time_factor_with(1), 0.6, 1e-9) << "2 s of audio in 1.2 s";
    }

    // While the text is still being written the engine waits for it.
    MeasuredThroughput fed;
    {
        const MeasuredThroughput::Generation mine(fed);
        StreamPace pace(fed, [&now] { return now; });
        for (int i = 0; i < 6; ++i) {
            now += 1.0;
            pace.chunk(0.5, false);
        }
    }
    EXPECT_FALSE(fed.real_time_factor_with(1));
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

}  // namespace
}  // namespace orvane::voicebot
