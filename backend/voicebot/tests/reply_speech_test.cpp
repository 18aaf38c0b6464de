// The reply turn on the manager's own speaking: a scripted engine on a fake
// clock, fake-llm for the language-model step.
#include "dialog_fixture.h"
#include "speaking_fixture.h"

#include "voicebot/reply_speech.h"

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

}  // namespace
}  // namespace orvane::voicebot
