/*
 * Checks what a reply turn puts on the line and in the log: a bridge text when the answer is slow
 * or the calendar is searched, then the reply parts in order. TurnBench joins a manager, a fake
 * call port and a play callable that records parts instead of speaking them. Parts pass through
 * the turn's player, which plays them apart from the calling thread, so tests finish the player or
 * the reply before they read what was played. A streamed reply goes through a text feed, which the
 * turn closes, records and logs.
 */
#include "speaking_fixture.h"

#include "voicebot/turn_feedback.h"

#include "orvane/common/unicode_text.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace orvane::voicebot {
namespace {

using testing::SpeakingBench;

// These must match the logged lines character for character, because the table test picks its
// reasons out of the log by equality.
constexpr const char* kThinkReason = "[DEBUG] Lange LLM-Latenz (>1.5s). Spiele Denk-Text ab...";
constexpr const char* kWaitReason = "[DEBUG] KI sucht im Kalender. Spiele Wartetext ab...";

// A turn whose parts are recorded instead of spoken.
struct TurnBench {
    // The order of the members matters: the feedback is built from the manager, the call and the
    // barge-in event, so these have to be declared before it.
    SpeakingBench bench;
    std::shared_ptr<testing::FakeCallPort> port = bench.port();
    std::shared_ptr<VoiceBotCall> call = std::make_shared<VoiceBotCall>(port);
    InterruptEvent barge_in;
    std::shared_ptr<CallFeedback> feedback = std::make_shared<CallFeedback>(*bench.manager, call, barge_in, 8000);
    std::mutex lock;
    std::vector<std::string> played;

    explicit TurnBench(std::string think = "Einen Moment bitte.", std::string wait = " Ich schaue nach. ") {
        // The current configuration is copied, changed and swapped in as a whole. This happens
        // after the feedback was built, so the texts take effect because they are read from the
        // manager when needed.
        auto c = std::make_shared<VoiceBotConfigModel>(*bench.manager->config());
        c->thinkText = std::move(think);
        c->waitText = std::move(wait);
        bench.manager->replace_config(c);
    }
    // The delay of 60 seconds keeps the timer out of tests that are not about it; they call
    // play_think_text() themselves. The play callable points back to this bench, so a turn must be
    // gone before its bench.
    std::unique_ptr<ReplyTurn> turn(double think_delay = 60.0) {
        ReplyTurnOptions o;
        o.think_delay_seconds = think_delay;
        o.play = [this](const TtsText& part) {
            std::lock_guard g(lock);
            // Takes text parts alone: std::get throws for a feed, so a test that queues a feed
            // brings its own callable.
            played.push_back(std::get<std::string>(part));
        };
        return std::make_unique<ReplyTurn>(feedback, std::move(o));
    }
};

// The seven situations of a turn and the bridge text each gets.
TEST(TurnFeedback, BridgeTexts) {
    struct Row {
        const char* situation;
        std::string think;
        std::function<void(ReplyTurn&, InterruptEvent&)> events;
        std::vector<std::string> played;
        std::vector<std::string> reasons;
    };
    // A turn gets at most one bridge text, and the first one wins: the same two calls in opposite
    // order give the think text in one row and the wait text in another.
    const std::vector<Row> rows = {
        {"first pair within the delay", "Einen Moment bitte.",
         [](ReplyTurn& t, InterruptEvent&) {
             t.mark_first_chunk();
             t.play_think_text();
         },
         {},
         {}},
        {"no pair for the delay, think text set", "Einen Moment bitte.",
         [](ReplyTurn& t, InterruptEvent&) {
             t.play_think_text();
             t.on_tool_start("check_availability");
         },
         {"Einen Moment bitte."},
         {kThinkReason}},
        {"no pair for the delay, think text blank", "  ",
         [](ReplyTurn& t, InterruptEvent&) {
             // A blank think text does not use up the turn's one bridge, so the search that
             // follows still gets its wait text.
             t.play_think_text();
             t.on_tool_start("check_availability");
         },
         {" Ich schaue nach. "},
         {kWaitReason}},
        {"availability search before any text", "Einen Moment bitte.",
         [](ReplyTurn& t, InterruptEvent&) {
             t.on_tool_start("check_availability");
             t.play_think_text();
         },
         {" Ich schaue nach. "},
         {kWaitReason}},
        {"reply text before the tool", "Einen Moment bitte.",
         [](ReplyTurn& t, InterruptEvent&) {
             t.text_yielded = true;
             t.mark_first_chunk();
             t.on_tool_start("check_availability");
         },
         {},
         {}},
        {"only the booking tool", "Einen Moment bitte.",
         [](ReplyTurn& t, InterruptEvent&) {
             // Booking has no wait text of its own, yet its start also keeps back the think text
             // that is asked for afterwards.
             t.on_tool_start("book_appointment");
             t.play_think_text();
         },
         {},
         {}},
        {"the caller cut in first", "Einen Moment bitte.",
         [](ReplyTurn& t, InterruptEvent& barge_in) {
             barge_in.set();
             t.play_think_text();
             t.on_tool_start("check_availability");
         },
         {},
         {}},
    };
    for (const Row& r : rows) {
        TurnBench b(r.think);
        auto turn = b.turn();
        r.events(*turn, b.barge_in);
        // Waits until the queued parts are played, so `played` is complete and no longer changes
        // when it is compared.
        turn->player().finish();
        EXPECT_EQ(b.played, r.played) << r.situation;
        std::vector<std::string> reasons;
        for (const auto& m : b.bench.messages()) {
            if (m == kThinkReason || m == kWaitReason) reasons.push_back(m);
        }
        EXPECT_EQ(reasons, r.reasons) << r.situation;
        // The spoken parts hold the bridge text stripped.
        std::vector<std::string> stripped;
        for (const auto& p : r.played) stripped.push_back(orvane::common::py_strip(p));
        EXPECT_EQ(turn->spoken_parts(), stripped) << r.situation;
    }
}

TEST(TurnFeedback, TheTimerQueuesTheThinkTextAndIsCancelledByTheFirstOutput) {
    {
        TurnBench b;
        auto turn = b.turn(0.01);
        turn->start_think_timer();
        // Waits up to about a second, 500 rounds of 2 ms, for a timer set to 10 ms, and stops as
        // soon as the bridge is noted.
        for (int i = 0; i < 500 && !turn->bridge_played(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_TRUE(turn->bridge_played());
    }
    {
        TurnBench b;
        auto turn = b.turn(0.05);
        turn->start_think_timer();
        turn->mark_first_chunk();
        // Twice the delay of 50 ms, so a timer that had not been cancelled would have fired by
        // now.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(turn->bridge_played());
    }
}

// The timer fires while the call thread marks the first output: the think
// text is either queued before the first reply part or not at all.
TEST(TurnFeedback, TheThinkTextNeverFollowsAReplyPart) {
    // The fixed seed repeats the same pauses on each run; how the threads interleave still varies,
    // hence the many rounds.
    std::mt19937 random(7);
    int think_first = 0;
    for (int i = 0; i < 1000; ++i) {
        TurnBench b;
        auto turn = b.turn(0.0);
        turn->start_think_timer();
        // Lets the timer thread start at a different moment each round.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 100));
        turn->mark_first_chunk();
        turn->player().put(std::string("Antwort"));
        turn->finish_reply();
        ASSERT_FALSE(b.played.empty());
        ASSERT_EQ(b.played.back(), "Antwort") << i;
        // The list is either the reply alone or the think text followed by the reply. With the
        // last entry checked above, a size of 2 means the bridge came first.
        ASSERT_LE(b.played.size(), 2u);
        think_first += b.played.size() == 2;
    }
    // Both outcomes occur; neither is an error.
    RecordProperty("think_first", think_first);
}

TEST(TurnFeedback, ClosingTheFeedRecordsAndLogsItsWholeTextOnce) {
    for (const std::string& text : {std::string("  Gern geschehen. "), std::string("   ")}) {
        TurnBench b;
        auto turn = b.turn();
        turn->feed = std::make_shared<tts::qwen::TextFeed>([](const std::string& t) { return std::vector<int64_t>(t.size(), 1); });
        // A second owner keeps the feed reachable after close_feed() has cleared the turn's
        // pointer, so the push below can show that it was really closed.
        auto feed = turn->feed;
        feed->push(text);
        turn->close_feed();
        // The second call finds no feed and must do nothing; otherwise the text would be recorded
        // and logged twice.
        turn->close_feed();
        EXPECT_EQ(turn->feed, nullptr);
        EXPECT_THROW(feed->push("mehr"), std::runtime_error);
        const std::string stripped = orvane::common::py_strip(text);
        if (stripped.empty()) {
            EXPECT_TRUE(turn->spoken_parts().empty());
            EXPECT_EQ(b.bench.count_starting("KI: "), 0);
        } else {
            EXPECT_EQ(turn->spoken_parts(), std::vector<std::string>{stripped});
            EXPECT_EQ(b.bench.count_starting("KI: Gern geschehen."), 1);
        }
    }
}

// The engine speaking a feed waits until it is closed, holding the synthesis
// lock; a final commit that fails must still close it.
TEST(TurnFeedback, AFeedWhoseFinalCommitFailsIsClosedAndTheNextPartPlays) {
    TurnBench b;
    std::vector<std::string> played;
    ReplyTurnOptions o;
    o.play = [&](const TtsText& part) {
        if (const auto* text = std::get_if<std::string>(&part)) {
            played.push_back(*text);
            return;
        }
        const auto& feed = std::get<std::shared_ptr<tts::qwen::TextFeed>>(part);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // No feed reaches SIZE_MAX tokens, so the wait ends when the feed is closed or after ten
        // seconds. A feed left open then fails the comparison below instead of blocking the test
        // for good.
        feed->wait(SIZE_MAX, [&] { return std::chrono::steady_clock::now() > give_up; });
        played.push_back(feed->snapshot().second ? "feed closed" : "feed still open");
    };
    ReplyTurn turn(b.feedback, std::move(o));
    turn.feed = std::make_shared<tts::qwen::TextFeed>([](const std::string& t) {
        if (t.find("\u00a7") != std::string::npos) throw std::runtime_error("Token unbekannt");
        return std::vector<int64_t>(t.size(), 1);
    });
    turn.player().put(turn.feed);
    // The push itself has to succeed: the sign that the token function rejects is met in the final
    // commit, which close_feed() makes.
    turn.feed->push("Gern geschehen. \u00a7");
    EXPECT_NO_THROW(turn.close_feed());
    EXPECT_EQ(turn.feed, nullptr);
    turn.player().put(std::string("Auf Wiederhören."));
    turn.finish_reply();
    EXPECT_EQ(played, (std::vector<std::string>{"feed closed", "Auf Wiederhören."}));
    EXPECT_EQ(b.bench.count_starting("Letzter Teil der gestreamten Antwort nicht sprechbar: Token unbekannt"), 1);
    // The failure concerns speaking alone, so the whole text, rejected sign included, is still
    // logged as the bot's reply.
    EXPECT_EQ(b.bench.count_starting("KI: Gern geschehen. \u00a7"), 1);
}

TEST(TurnFeedback, FinishReplyAfterABargeInDropsQueuedPartsAndDoesNotWait) {
    TurnBench b;
    // Two seconds of sound are still queued on the line. An ordinary finish would wait for them,
    // so the empty list of clock steps at the end proves that this one did not.
    b.port->queue_seconds(2.0);
    auto turn = b.turn();
    turn->feed = std::make_shared<tts::qwen::TextFeed>([](const std::string& t) { return std::vector<int64_t>(t.size(), 1); });
    turn->feed->push("Der Termin ist frei.");
    b.barge_in.set();
    turn->finish_reply();
    // A part queued after the cut-in must be dropped as well, not just those that were waiting.
    turn->player().put(std::string("später"));
    EXPECT_TRUE(b.played.empty());
    EXPECT_EQ(turn->spoken_parts(), std::vector<std::string>{"Der Termin ist frei."});
    EXPECT_EQ(b.bench.count_starting("KI: Der Termin ist frei."), 1);
    EXPECT_TRUE(b.bench.clock->steps.empty());
}

TEST(TurnFeedback, FinishReplyWithoutBargeInPlaysEverythingAndWaitsForTheLine) {
    TurnBench b;
    b.port->queue_seconds(0.1);
    auto turn = b.turn();
    turn->player().put(std::string("Eins."));
    turn->player().put(std::string("Zwei."));
    turn->finish_reply();
    EXPECT_EQ(b.played, (std::vector<std::string>{"Eins.", "Zwei."}));
    double waited = 0;
    for (double s : b.bench.clock->steps) waited += s;
    // The fake clock records its steps instead of sleeping. They add up to the 0.1 s on the line
    // plus a tail of 0.04 s.
    EXPECT_NEAR(waited, 0.14, 1e-9);
}

TEST(TurnFeedback, ThePlayCallableSpeaksWithoutWaitingOnTheBargeInEvent) {
    TurnBench b;
    b.bench.engine->script = testing::even_chunks(30);
    b.port->receive_discard = true;
    {
        ReplyTurn turn(b.feedback);  // the default play callable
        turn.player().put(std::string("Guten Tag."));
        turn.finish_reply();
    }
    // The engine yields 30 chunks that reach the port as 160 bytes each, 4800 bytes in all. They
    // last 0.3 s, so one chunk is 10 ms.
    EXPECT_EQ(b.port->written_bytes(), 30u * 160u);
    EXPECT_EQ(b.port->in_discards, 0);  // no discard after a reply part
    // One wait, in finish_reply, not one per part: 0.3 s of audio plus the tail.
    double waited = 0;
    for (double s : b.bench.clock->steps) waited += s;
    EXPECT_NEAR(waited, 0.34, 1e-9);
}

TEST(TurnFeedback, TranscriptionCallablesLogTheirLines) {
    TurnBench b;
    b.feedback->publish("Ich hätte gern");
    // Errors arrive as exception pointers, the form in which another thread can hand them over;
    // the logged line ends with the exception's own text.
    b.feedback->report_partial_error(std::make_exception_ptr(std::runtime_error("Zeitüberschreitung")));
    b.feedback->report_pause_error(std::make_exception_ptr(std::runtime_error("kaputt")));
    const auto m = b.bench.messages();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "[DEBUG] Patient (vorläufig): Ich hätte gern");
    EXPECT_EQ(m[1], "Teiltranskription fehlgeschlagen: Zeitüberschreitung");
    EXPECT_EQ(m[2], "[DEBUG] Vorabtranskription fehlgeschlagen; transkribiere nach Sprachende erneut: kaputt");
}

TEST(TurnFeedback, RecordBotTextSkipsBlankText) {
    TurnBench b;
    auto turn = b.turn();
    // Blank text leaves no entry, so the list below holds just the second text, stripped of its
    // outer spaces.
    turn->record_bot_text("  \n");
    turn->record_bot_text(" Bis bald. ");
    EXPECT_EQ(turn->spoken_parts(), std::vector<std::string>{"Bis bald."});
}

}  // namespace
}  // namespace orvane::voicebot
