/*
 * Checks which pause's text is returned, when there is none, and how the single worker moves from
 * job to job. Tests hand over short strings as audio, so the recorded calls show which jobs ran
 * and in what order. The gate answers calls by their number, which lets a reply be queued before
 * its call arrives. The log is captured for the whole test, because failures and timeouts show up
 * there.
 */
#include "dialog/transcription/pause_transcription.h"

#include "gated_transcriber.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

namespace orvane::dialog::transcription::test {
namespace {

using namespace std::chrono_literals;

class PauseTranscriptionTest : public ::testing::Test {
protected:
    // Without a reporter, failures go to the captured log. The default bound equals the gate's own
    // limit, so tests of the timeout pass a short one.
    std::unique_ptr<PauseTranscription> make(ReportErrorFn report = {}, std::chrono::milliseconds bound = kBound) {
        return std::make_unique<PauseTranscription>(gate_.fn(), std::move(report),
                                                    PauseTranscriptionOptions{.result_timeout = bound, .threads = &threads_});
    }

    std::vector<std::string> transcribed() {
        std::vector<std::string> audio;
        for (const auto& c : gate_.calls()) audio.push_back(c.audio);
        return audio;
    }

    void TearDown() override {
        gate_.open();
        EXPECT_TRUE(threads_.wait_idle(kBound));
    }

    // Declared first and so destroyed last: the sink stays attached to the shared logger until the
    // other members are gone.
    TranscriptionLog log_;
    GatedTranscriber gate_;
    dialog::threads::BackgroundThreads threads_;
};

TEST_F(PauseTranscriptionTest, AnswersNothingWithoutAPause) {
    auto pause = make();
    EXPECT_EQ(pause->result(), std::nullopt);
    EXPECT_TRUE(gate_.calls().empty());
}

TEST_F(PauseTranscriptionTest, ReturnsTheTextExactlyAndAgainOnASecondCall) {
    auto pause = make();
    pause->pause("A");
    ASSERT_TRUE(gate_.wait_calls(1));
    auto waiting = std::async(std::launch::async, [&] { return pause->result(); });
    gate_.answer("  Ich brauche einen Termin. ");
    EXPECT_EQ(waiting.get(), "  Ich brauche einen Termin. ");
    // Reading a result does not use it up; the job stays the newest until the next pause or
    // speech.
    EXPECT_EQ(pause->result(), "  Ich brauche einen Termin. ");
    EXPECT_EQ(gate_.calls().at(0).full_thread_name, "VoiceBot-Whisper-Pause");
    EXPECT_EQ(gate_.calls().at(0).os_thread_name, "VoiceBot-Whispe");
}

TEST_F(PauseTranscriptionTest, SpeechAfterThePauseVoidsItsResultAtOnce) {
    auto pause = make();
    pause->pause("A");
    ASSERT_TRUE(gate_.wait_calls(1));
    pause->speech();
    // speech has dropped the job, so result finds nothing to wait for and returns while the gate
    // is still closed.
    EXPECT_EQ(pause->result(), std::nullopt);  // while A is still being transcribed
    gate_.answer("verworfen");
    ASSERT_TRUE(gate_.wait_returned(1));
    EXPECT_EQ(pause->result(), std::nullopt);
}

TEST_F(PauseTranscriptionTest, PausesDuringATranscriptionQueueOnlyTheNewest) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // audio for pause, "-" for speech, while A runs
        std::vector<std::string> transcribed;
    };
    // While A runs there is room for one waiting job: C replaces B, which never runs. Speech voids
    // A but does not stop it, so B still has to wait for the same worker.
    for (const Case& c : {Case{"one more pause", {"B"}, {"A", "B"}},
                          Case{"two more pauses", {"B", "C"}, {"A", "C"}},
                          Case{"speech, then a pause", {"-", "B"}, {"A", "B"}}}) {
        SCOPED_TRACE(c.name);
        GatedTranscriber gate;
        PauseTranscription pause(gate.fn(), {}, {.result_timeout = kBound, .threads = &threads_});
        pause.pause("A");
        ASSERT_TRUE(gate.wait_calls(1));
        for (const auto& step : c.steps) step == "-" ? pause.speech() : pause.pause(step);
        // Asked while A is unanswered, result has to follow the newest job, so "text A" must not
        // come back.
        auto waiting = std::async(std::launch::async, [&] { return pause.result(); });
        gate.answer("text A");
        ASSERT_TRUE(gate.wait_calls(2));
        gate.answer("text " + c.transcribed[1]);
        EXPECT_EQ(waiting.get(), "text " + c.transcribed[1]);
        ASSERT_TRUE(threads_.wait_idle(kBound));
        std::vector<std::string> audio;
        for (const auto& call : gate.calls()) audio.push_back(call.audio);
        EXPECT_EQ(audio, c.transcribed);
    }
}

TEST_F(PauseTranscriptionTest, AFailedTranscriptionAnswersNothingAndIsLoggedWithoutAReporter) {
    auto pause = make();
    pause->pause("A");
    gate_.fail("Whisper antwortet nicht");
    ASSERT_TRUE(gate_.wait_returned(1));
    EXPECT_EQ(pause->result(), std::nullopt);
    ASSERT_TRUE(threads_.wait_idle(kBound));
    EXPECT_EQ(log_.text(),
              "error:snippor:[VoiceBot-Whisper-Pause] Vorabtranskription fehlgeschlagen\n"
              "std::runtime_error: Whisper antwortet nicht\n");
}

TEST_F(PauseTranscriptionTest, AFailedTranscriptionGoesToTheReporterInstead) {
    Received received;
    auto pause = make(received.report());
    pause->pause("A");
    gate_.fail("kaputt");
    EXPECT_EQ(pause->result(), std::nullopt);
    ASSERT_TRUE(threads_.wait_idle(kBound));
    // The worker writes into the local object through a pointer, so the wait for idle above also
    // keeps it from outliving that object.
    EXPECT_EQ(received.errors(), std::vector<std::string>{"std::runtime_error: kaputt"});
    EXPECT_EQ(log_.text(), "");
}

TEST_F(PauseTranscriptionTest, AThrowingReporterLeavesTheWorkerGoingOn) {
    auto pause = make([](std::exception_ptr) { throw std::runtime_error("Log voll"); });
    pause->pause("A");
    ASSERT_TRUE(gate_.wait_calls(1));
    pause->pause("B");
    gate_.fail("kaputt");
    // Replies go by call number: the failure belongs to A and this text to B, which is already
    // waiting when A's report throws.
    gate_.answer("text B");
    EXPECT_EQ(pause->result(), "text B");
    ASSERT_TRUE(threads_.wait_idle(kBound));
    // The next pause finds no worker marked as running and starts one.
    pause->pause("C");
    gate_.answer("text C");
    EXPECT_EQ(pause->result(), "text C");
    EXPECT_NE(log_.text().find("Fehlerbericht der Vorabtranskription fehlgeschlagen: std::runtime_error: Log voll"),
              std::string::npos);
}

TEST_F(PauseTranscriptionTest, AFinishedWorkerEndsAndTheNextPauseStartsANewOne) {
    auto pause = make();
    pause->pause("A");
    gate_.answer("eins");
    EXPECT_EQ(pause->result(), "eins");
    // A job is marked done before its worker looks for the next one, so result can return while
    // that worker still counts as running. Without this wait, B might be handed to the old thread.
    ASSERT_TRUE(threads_.wait_idle(kBound));
    pause->pause("B");
    ASSERT_TRUE(gate_.wait_calls(2));
    EXPECT_EQ(threads_.running(), 1u);
    gate_.answer("zwei");
    EXPECT_EQ(pause->result(), "zwei");
    EXPECT_EQ(transcribed(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(PauseTranscriptionTest, AHungTranscriptionAnswersNothingAfterTheBound) {
    auto pause = make({}, 50ms);
    pause->pause("A");
    ASSERT_TRUE(gate_.wait_calls(1));  // and never answered until the end
    EXPECT_EQ(pause->result(), std::nullopt);
    EXPECT_EQ(log_.text(),
              "warning:snippor:[" + dialog::threads::current_thread_name() +
                  "] Vorabtranskription nach 50 ms nicht fertig; die Äußerung wird neu transkribiert\n");
    // A result that waits while pauses and speech go on still returns.
    auto waiting = std::async(std::launch::async, [&] { return pause->result(); });
    pause->speech();
    pause->pause("B");
    // Whichever job the waiting call picked up, A, none or B, the outcome is the same, because
    // neither A nor B is answered until it has returned.
    EXPECT_EQ(waiting.get(), std::nullopt);
    gate_.answer("spät");
    gate_.answer("text B");
    // B runs only after A. Waiting here for both keeps that time out of the 50 ms bound of the
    // next result.
    ASSERT_TRUE(gate_.wait_returned(2));
    EXPECT_EQ(pause->result(), "text B");
}

TEST_F(PauseTranscriptionTest, TheInstanceMayGoBeforeItsWorker) {
    auto pause = make();
    pause->pause("A");
    ASSERT_TRUE(gate_.wait_calls(1));
    // The destructor does not wait. The worker's own shared pointer keeps the state, and with it
    // the recognition callable, alive until the job ends.
    pause.reset();
    gate_.answer("niemand wartet");
    EXPECT_TRUE(threads_.wait_idle(kBound));
}

}  // namespace
}  // namespace orvane::dialog::transcription::test
