// Bounds on how fast a turn lets go of its reader and a pre-warm of its
// request; tolerances are generous.
#include "dialog/parvey/llm_turn.h"
#include "dialog/parvey/prewarm.h"

#include "dialog_fixture.h"

#include <atomic>

namespace parvey::test {
namespace {

using Clock = std::chrono::steady_clock;

class LlmTurnTimingTest : public DialogTest {};

TEST_F(LlmTurnTimingTest, BargeInReleasesTheReaderWithinItsWait) {
    script_chat(chat_reply(Json::array({"Also ", Json{{"stall", true}}})));
    std::atomic<bool> barge_in{false};
    LlmTurnArgs args = turn_args();
    args.cancel_event = [&] { return barge_in.load(); };
    args.incremental = true;
    LlmTurn turn = run_llm_turn(args);
    ASSERT_EQ(turn.next(), (TurnItem{TurnItemKind::delta, "Also "}));
    barge_in = true;
    const auto start = Clock::now();
    EXPECT_EQ(turn.next(), (TurnItem{TurnItemKind::end, ""}));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300 + 50 + 400));
    // The closed response ended the blocked read: the reader is gone already.
    EXPECT_TRUE(threads_.wait_idle(std::chrono::milliseconds(200)));
}

TEST_F(LlmTurnTimingTest, DroppingTheTurnMidStreamStopsItsReader) {
    script_chat(chat_reply(Json::array({"Hallo", Json{{"stall", true}}})));
    LlmTurnArgs args = turn_args();
    args.incremental = true;
    {
        LlmTurn turn = run_llm_turn(args);
        ASSERT_EQ(turn.next(), (TurnItem{TurnItemKind::delta, "Hallo"}));
        const auto start = Clock::now();
        turn.close();
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000 + 400));
    }
    EXPECT_TRUE(threads_.wait_idle(std::chrono::milliseconds(200)));
    EXPECT_EQ(history_.size(), 2u);  // closing records nothing
}

TEST_F(LlmTurnTimingTest, PrewarmStopsAtOnceOnRequest) {
    script_chat(Json{{"hang", true}});
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    const auto start = Clock::now();
    EXPECT_THROW(prewarm_llm(llm().url(), "m", 0.7, Json::array(), {}, stop.get_token()), LlmHttpError);
    stopper.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace parvey::test
