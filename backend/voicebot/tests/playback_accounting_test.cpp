/*
 * Checks how the manager works out the audio a caller has yet to hear, waits for it, and throws
 * away received audio. The bench's clock notes the length of each waiting step, so the tests read
 * the waits from that list and do not measure real time. A port with buffers reports what is
 * queued; for one made with false, the call's playback_end and the clock decide. The on_step and
 * on_read hooks change the state in the middle of a wait or read, which is how a barge-in, a
 * hang-up or a stop arrives.
 */
#include "speaking_fixture.h"

#include <gtest/gtest.h>

#include <numeric>

namespace orvane::voicebot {
namespace {

using testing::SpeakingBench;

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

TEST(PlaybackAccounting, AnEmptyTransmitBufferWaitsOnlyTheTail) {
    SpeakingBench b;
    auto port = b.port();
    VoiceBotCall call(port);
    EXPECT_EQ(b.manager->buffered_playback_seconds(call), 0.0);
    b.manager->wait_for_playback(call);
    EXPECT_EQ(b.clock->steps, std::vector<double>{0.04});
    b.clock->steps.clear();
    InterruptEvent set;
    set.set();
    // An interrupt that is already set skips even the tail.
    b.manager->wait_for_playback(call, &set);
    EXPECT_TRUE(b.clock->steps.empty());
}

TEST(PlaybackAccounting, QueuedAudioIsWaitedForInSteps) {
    SpeakingBench b;
    auto port = b.port();
    port->queue_seconds(0.1);
    VoiceBotCall call(port);
    EXPECT_NEAR(b.manager->buffered_playback_seconds(call), 0.1, 1e-9);
    b.manager->wait_for_playback(call);
    // 0.1 s in steps of at most 0.02 s takes five or more, and the tail is one more. The lower
    // bound leaves room for a tiny extra step from rounding.
    ASSERT_GE(b.clock->steps.size(), 6u);
    EXPECT_EQ(b.clock->steps.back(), 0.04);
    for (std::size_t i = 0; i + 1 < b.clock->steps.size(); ++i) EXPECT_LE(b.clock->steps[i], 0.02 + 1e-12);
    EXPECT_NEAR(sum(b.clock->steps), 0.14, 1e-9);
}

TEST(PlaybackAccounting, WithoutBufferTheProjectedEndDecides) {
    SpeakingBench b;
    auto port = b.port(8000, false);
    VoiceBotCall call(port);
    // Nothing written yet: nothing queued, no wait.
    EXPECT_EQ(b.manager->buffered_playback_seconds(call), 0.0);
    b.manager->wait_for_playback(call);
    EXPECT_TRUE(b.clock->steps.empty());
    // 0.3 s ahead: about 0.34 s of steps of at most 0.02 s.
    call.playback_end = b.clock->now() + 0.3;
    EXPECT_NEAR(b.manager->buffered_playback_seconds(call), 0.3, 1e-9);
    b.manager->wait_for_playback(call);
    EXPECT_NEAR(sum(b.clock->steps), 0.34, 1e-9);
    // Here the 0.04 s tail is part of the projected end and is waited in small steps too, not in
    // one piece as with a buffer.
    for (double s : b.clock->steps) EXPECT_LE(s, 0.02 + 1e-12);
}

TEST(PlaybackAccounting, ABargeInEndsTheWaitWithinTheStepAndSkipsTheTail) {
    SpeakingBench b;
    auto port = b.port();
    port->queue_seconds(1.0);
    VoiceBotCall call(port);
    InterruptEvent barge_in;
    // The hook runs after the step has been noted, so the third step still counts and a fourth
    // must not follow.
    b.clock->on_step = [&] {
        if (b.clock->steps.size() == 3) barge_in.set();
    };
    b.manager->wait_for_playback(call, &barge_in);
    EXPECT_EQ(b.clock->steps, (std::vector<double>{0.02, 0.02, 0.02}));
}

TEST(PlaybackAccounting, HangUpOrStopEndTheWait) {
    for (bool hang_up : {true, false}) {
        SpeakingBench b;
        auto port = b.port();
        port->queue_seconds(1.0);
        VoiceBotCall call(port);
        b.clock->on_step = [&] {
            if (hang_up) {
                port->is_answered = false;
            } else {
                b.manager->end_run();
            }
        };
        b.manager->wait_for_playback(call);
        // The state is looked at again after each step: one step of the queued 1.0 s is waited,
        // and no tail.
        EXPECT_EQ(b.clock->steps.size(), 1u) << hang_up;
    }
}

TEST(PlaybackAccounting, AReceiveBufferIsEmptiedWhateverTheStart) {
    SpeakingBench b;
    auto port = b.port();
    port->receive_discard = true;
    VoiceBotCall call(port);
    // The start lies 10 s ahead, where the fallback would read nothing; a port with a receive
    // buffer is emptied all the same.
    b.manager->discard_pending_audio(call, b.clock->now() + 10);
    EXPECT_EQ(port->in_discards, 1);
    EXPECT_TRUE(port->reads.empty());
}

TEST(PlaybackAccounting, TheFallbackDiscardReadsAtMostEightThousandSamples) {
    struct Row {
        double since_ago;
        std::vector<std::size_t> reads;
    };
    // At 8000 samples a second, 2.5 s are 20000 samples, read as 8000, 8000 and 4000. A start now
    // or in the future reads nothing, while 0.0001 s, which is 0.8 of a sample, still reads one.
    for (const Row& r : std::vector<Row>{{2.5, {8000, 8000, 4000}}, {-1.0, {}}, {0.0, {}}, {0.0001, {1}}}) {
        SpeakingBench b;
        auto port = b.port(8000, false);
        VoiceBotCall call(port);
        b.manager->discard_pending_audio(call, b.clock->now() - r.since_ago);
        EXPECT_EQ(port->reads, r.reads) << r.since_ago;
    }
}

TEST(PlaybackAccounting, AHangUpDuringTheFallbackDiscardStopsAfterTheCurrentRead) {
    SpeakingBench b;
    auto port = b.port(8000, false);
    port->on_read = [&] { port->is_answered = false; };
    VoiceBotCall call(port);
    b.manager->discard_pending_audio(call, b.clock->now() - 5.0);
    // 5.0 s would take five reads; the first one completes and the hang-up prevents the other
    // four.
    EXPECT_EQ(port->reads, std::vector<std::size_t>{8000});
}

}  // namespace
}  // namespace orvane::voicebot
