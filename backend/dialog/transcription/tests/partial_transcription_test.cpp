/*
 * Checks when a provisional transcription starts, what it publishes and when it gives the slot
 * back. The fixture replaces real time with a settable number and holds each recognition at a
 * gate, so a test sets the time, submits audio, waits for the call to arrive and then answers it.
 * Results are mostly read after the thread owner has gone idle, because a recognition that has
 * returned still has its publishing and its slot release ahead of it.
 */
#include "dialog/transcription/partial_transcription.h"

#include "gated_transcriber.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace orvane::dialog::transcription::test {
namespace {

std::string audio_of(std::size_t bytes) { return std::string(bytes, '\x01'); }

class PartialTranscriptionTest : public ::testing::Test {
protected:
    std::unique_ptr<PartialTranscription> make(int sample_rate = 8000) {
        // Instances made here share the slot, the thread owner and the clock. Time moves only when
        // a test assigns now_, so neither the throttle nor the hold limit depends on how fast the
        // test runs.
        return std::make_unique<PartialTranscription>(
            gate_.fn(), received_.publish(), received_.report(), slot_,
            PartialTranscriptionOptions{.sample_rate = sample_rate, .clock = [this] { return now_; }, .threads = &threads_});
    }

    // Lets the one running worker finish with `text` and waits for its end.
    void finish_worker(const std::string& text) {
        gate_.answer(text);
        // A failing ASSERT leaves only this helper; the calling test goes on with its next line.
        ASSERT_TRUE(threads_.wait_idle(kBound));
    }

    bool slot_free() { return slot_->is_free(); }

    void TearDown() override {
        // The gate opens before the wait, so that a worker left behind by a test that stopped
        // early can end while the members it uses still exist.
        gate_.open();
        ASSERT_TRUE(threads_.wait_idle(kBound));
        EXPECT_TRUE(slot_free()) << "the slot stayed taken";
    }

    GatedTranscriber gate_;
    Received received_;
    std::shared_ptr<TranscriptionSlot> slot_ = std::make_shared<TranscriptionSlot>(
        TranscriptionSlotOptions{.hold_limit = std::chrono::seconds(60), .clock = [this] { return now_; }});
    dialog::threads::BackgroundThreads threads_;
    double now_ = 0.0;
};

TEST_F(PartialTranscriptionTest, StartsOnlyFromOneSecondOfAudio) {
    struct Case {
        int rate;
        std::size_t bytes;
        bool starts;
    };
    // The limit is rate times 2 bytes: 16000 at 8000 Hz and 32000 at 16000 Hz, each tried exactly
    // and one byte short. A new instance per case keeps the throttle of the previous one out of
    // it, as now_ stays at 0.0.
    for (const Case c : {Case{8000, 15999, false}, Case{8000, 16000, true}, Case{16000, 31999, false},
                         Case{16000, 32000, true}, Case{8000, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.bytes) + " bytes");
        const std::size_t before = gate_.calls().size();
        auto partial = make(c.rate);
        EXPECT_EQ(partial->minimum_bytes(), static_cast<std::size_t>(c.rate) * 2);
        partial->submit(audio_of(c.bytes));
        if (c.starts) {
            ASSERT_TRUE(gate_.wait_calls(before + 1));
            finish_worker("");
        }
        ASSERT_TRUE(threads_.wait_idle(kBound));
        EXPECT_EQ(gate_.calls().size(), before + (c.starts ? 1 : 0));
    }
    PartialTranscription defaults(gate_.fn(), {}, {}, slot_);
    EXPECT_EQ(defaults.minimum_bytes(), 16000u);
}

TEST_F(PartialTranscriptionTest, StartsAtMostOncePerSecond) {
    auto partial = make();
    const std::string audio = audio_of(16000);
    // At 0.0 s, 0.5 s and 1.0 s: workers start at 0.0 s and 1.0 s only, even
    // though the slot is free again at 0.5 s.
    now_ = 0.0;
    partial->submit(audio);
    ASSERT_TRUE(gate_.wait_calls(1));
    finish_worker("eins");
    now_ = 0.5;
    partial->submit(audio);
    // A started worker could not end without an answer from the gate, so a count of 0 right after
    // submit shows that none was started.
    EXPECT_EQ(threads_.running(), 0u);
    now_ = 1.0;
    partial->submit(audio);
    ASSERT_TRUE(gate_.wait_calls(2));
    finish_worker("zwei");
    EXPECT_EQ(gate_.calls().size(), 2u);
    EXPECT_EQ(received_.texts(), (std::vector<std::string>{"eins", "zwei"}));
}

TEST_F(PartialTranscriptionTest, ABusySlotLeavesTheThrottleUntouched) {
    auto partial = make();
    const auto other = slot_->try_acquire();  // another call's worker runs
    ASSERT_NE(other, 0u);
    now_ = 5.0;
    partial->submit(audio_of(16000));
    EXPECT_EQ(threads_.running(), 0u);
    slot_->release(other);
    // Only 0.02 s after the refused attempt. Had that attempt counted as a start, nothing could
    // begin before 6.0 s.
    now_ = 5.02;
    partial->submit(audio_of(16000));
    ASSERT_TRUE(gate_.wait_calls(1));
    finish_worker("jetzt");
    EXPECT_EQ(received_.texts(), std::vector<std::string>{"jetzt"});
}

TEST_F(PartialTranscriptionTest, PublishesEachNewTrimmedTextOnce) {
    auto partial = make();
    // The audio copy is the worker's own: later appends do not reach it.
    std::string buffer = audio_of(16000);
    // Trimmed, the second reply equals the last published text and the third is empty, so neither
    // is published. The last one is published again because the comparison is with the latest
    // published text, here "Termin", and not with all earlier ones.
    const std::vector<std::string> replies{"  Guten Tag ", "Guten Tag\n", " \t ", "Termin", "Guten Tag"};
    for (std::size_t i = 0; i < replies.size(); ++i) {
        // One second per round keeps the throttle from swallowing a submit.
        now_ = static_cast<double>(i);
        partial->submit(buffer);
        buffer += "xy";
        ASSERT_TRUE(gate_.wait_calls(i + 1));
        finish_worker(replies[i]);
        // The buffer grows by two bytes after each submit, so call 2 must have seen 16004 bytes
        // and not 16006.
        EXPECT_EQ(gate_.calls()[i].audio.size(), 16000 + 2 * i);
    }
    EXPECT_EQ(received_.texts(), (std::vector<std::string>{"Guten Tag", "Termin", "Guten Tag"}));
    EXPECT_TRUE(received_.errors().empty());
}

TEST_F(PartialTranscriptionTest, AFailingTranscriptionIsReportedAndFreesTheSlot) {
    auto partial = make();
    partial->submit(audio_of(16000));
    ASSERT_TRUE(gate_.wait_calls(1));
    EXPECT_FALSE(slot_free());
    gate_.fail("Whisper antwortet nicht");
    ASSERT_TRUE(threads_.wait_idle(kBound));
    EXPECT_TRUE(slot_free());
    EXPECT_TRUE(received_.texts().empty());
    EXPECT_EQ(received_.errors(), std::vector<std::string>{"std::runtime_error: Whisper antwortet nicht"});
}

TEST_F(PartialTranscriptionTest, APublishErrorIsReportedAndTheTextCountsAsPublished) {
    int published = 0;
    std::vector<std::string> errors;
    std::mutex mutex;
    // The callables capture locals by reference. That holds because finish_worker waits for each
    // worker's end before the test returns.
    PartialTranscription partial(
        gate_.fn(),
        [&](const std::string&) {
            std::lock_guard guard(mutex);
            ++published;
            throw std::runtime_error("Log voll");
        },
        [&](std::exception_ptr e) {
            std::lock_guard guard(mutex);
            errors.push_back(describe_error(e));
        },
        slot_, {.clock = [this] { return now_; }, .threads = &threads_});
    for (int i = 0; i < 2; ++i) {
        now_ = i;
        partial.submit(audio_of(16000));
        ASSERT_TRUE(gate_.wait_calls(static_cast<std::size_t>(i) + 1));
        finish_worker("Hallo");
    }
    std::lock_guard guard(mutex);
    // Both rounds answer "Hallo". The first publish throws, yet the second round does not try the
    // same text again, so there is one attempt and one error.
    EXPECT_EQ(published, 1);
    EXPECT_EQ(errors, std::vector<std::string>{"std::runtime_error: Log voll"});
}

TEST_F(PartialTranscriptionTest, CloseSilencesARunningWorkerThatStillHoldsTheSlot) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing transcription" : "transcript");
        auto partial = make();
        // The gate keeps its calls across both rounds, so the wait below counts from here.
        const std::size_t before = gate_.calls().size();
        partial->submit(audio_of(16000));
        ASSERT_TRUE(gate_.wait_calls(before + 1));
        partial->close();  // returns although the transcription still runs
        EXPECT_FALSE(slot_free());
        if (fails) gate_.fail("kaputt");
        else gate_.answer("zu spät");
        ASSERT_TRUE(threads_.wait_idle(kBound));
        EXPECT_TRUE(slot_free());
    }
    EXPECT_TRUE(received_.texts().empty());
    EXPECT_TRUE(received_.errors().empty());
}

TEST_F(PartialTranscriptionTest, AClosedInstanceStartsNothingAndGivesTheSlotBack) {
    auto partial = make();
    partial->close();
    // Closing a second time must be harmless.
    partial->close();
    partial->submit(audio_of(16000));
    EXPECT_EQ(threads_.running(), 0u);
    EXPECT_TRUE(slot_free());
    EXPECT_TRUE(gate_.calls().empty());
}

TEST_F(PartialTranscriptionTest, TwoInstancesShareTheOneSlot) {
    auto first = make();
    auto second = make();
    first->submit(audio_of(16000));
    ASSERT_TRUE(gate_.wait_calls(1));
    second->submit(audio_of(16000));
    // Both submits of the second instance are refused while the first one's worker is at the gate.
    // The clock stays at 0.0, so its later start also shows that refusals do not use up its
    // throttle.
    second->submit(audio_of(20000));
    EXPECT_EQ(threads_.running(), 1u);
    finish_worker("erster Anruf");
    second->submit(audio_of(20000));
    ASSERT_TRUE(gate_.wait_calls(2));
    finish_worker("zweiter Anruf");
    EXPECT_EQ(gate_.calls().size(), 2u);
    EXPECT_EQ(gate_.calls()[1].audio.size(), 20000u);
}

TEST_F(PartialTranscriptionTest, AWorkerHungPastTheHoldLimitLosesTheSlot) {
    TranscriptionLog log;
    auto first = make();
    auto second = make();
    now_ = 10.0;
    first->submit(audio_of(16000));
    ASSERT_TRUE(gate_.wait_calls(1));  // hangs until answered below
    // Taken at 10.0 s with a limit of 60 s, the slot is still held after 59.9 s and is given up at
    // 70.0 s, when the limit is reached exactly.
    now_ = 69.9;
    second->submit(audio_of(16000));
    EXPECT_EQ(gate_.calls().size(), 1u);
    now_ = 70.0;
    second->submit(audio_of(16000));
    ASSERT_TRUE(gate_.wait_calls(2));
    // The line carries the test thread's name, since the overdue slot is noticed inside submit and
    // not by the hung worker.
    EXPECT_EQ(log.text(), "warning:snippor:[" + dialog::threads::current_thread_name() +
                              "] Laufende Transkription seit 60 s ohne Ergebnis; ihr Platz wird freigegeben\n");
    // The hung worker's late end leaves the new holder's slot taken.
    gate_.answer("spät");
    ASSERT_TRUE(gate_.wait_returned(1));
    // The returned count rises before the worker has published and released, so its thread's end
    // has to be awaited separately. The one still running is the second worker, at the gate.
    ASSERT_TRUE(eventually([&] { return threads_.running() == 1; }));
    EXPECT_FALSE(slot_free());
    finish_worker("neu");
    EXPECT_TRUE(slot_free());
    // Losing the slot does not silence the first instance: it was never closed, so its late text
    // is published too.
    EXPECT_EQ(received_.texts(), (std::vector<std::string>{"spät", "neu"}));
}

TEST_F(PartialTranscriptionTest, TheWorkerKeepsItsFullNameBesideTheCutOne) {
    auto partial = make();
    partial->submit(audio_of(16000));
    ASSERT_TRUE(gate_.wait_calls(1));
    finish_worker("");
    const auto call = gate_.calls().at(0);
    EXPECT_EQ(call.full_thread_name, "VoiceBot-Whisper-Partial");
    // Linux keeps at most 15 bytes of a thread name plus the terminating zero, which cuts the name
    // after "Whispe".
    EXPECT_EQ(call.os_thread_name, "VoiceBot-Whispe");
}

TEST(PartialTranscriptionArguments, RefusesAMissingSlotAndARateBelowOne) {
    // The sample rate keeps its valid default here, so only the null slot can cause the exception.
    EXPECT_THROW(PartialTranscription([](const std::string&) { return std::string(); }, {}, {}, nullptr),
                 std::invalid_argument);
    for (const int rate : {0, -8000}) {
        EXPECT_THROW(PartialTranscription([](const std::string&) { return std::string(); }, {}, {},
                                          std::make_shared<TranscriptionSlot>(), {.sample_rate = rate}),
                     std::invalid_argument);
    }
}

}  // namespace
}  // namespace orvane::dialog::transcription::test
