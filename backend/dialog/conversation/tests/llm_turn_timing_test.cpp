// Bounds on how fast a turn lets go of its reader and a pre-warm of its
// request; tolerances are generous.
#include "dialog/conversation/llm_turn.h"
#include "dialog/conversation/prewarm.h"

#include "dialog_fixture.h"

#include <atomic>

namespace orvane::dialog::conversation::test {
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

TEST_F(LlmTurnTimingTest, BookingAgainstAWriteLockedDatabaseFailsWithinItsBoundAndWritesNothing) {
    const Json booking = {{"date", "2026-10-19"}, {"time", "09:30"}, {"patient_name", "Erika Mustermann"},
                          {"patient_birthdate", "01.01.1980"}};
    script_chat(Json::array({chat_reply(Json::array({tool_step(Json::array({tool_call("book_appointment", booking)}))})),
                             chat_reply(Json::array({"Das hat leider nicht geklappt. "}))}));
    // Another writer, as the app's database screen, holds the write lock
    // for longer than the usual 15 s wait of a statement.
    auto other = calendar::open_appointment_db(db_path_);
    other.exec("BEGIN IMMEDIATE");
    const auto start = Clock::now();
    LlmTurn turn = run_llm_turn(turn_args());
    EXPECT_EQ(drain(turn), std::vector<std::string>{"text:Das hat leider nicht geklappt."});
    const auto took = Clock::now() - start;
    EXPECT_GE(took, calendar::kBookingBusyTimeout);
    EXPECT_LT(took, calendar::kBookingBusyTimeout + std::chrono::seconds(5));
    EXPECT_EQ(history_[3]["content"], "Datenbankfehler bei Buchung: database is locked");
    other.exec("COMMIT");
    ASSERT_TRUE(threads_.wait_idle(std::chrono::seconds(5)));
    EXPECT_EQ(count_bookings(), 0);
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
}  // namespace orvane::dialog::conversation::test
