// Reply turns through the real language-model step against fake-llm, with a
// speech output that records what it was asked to speak.
#include "dialog_fixture.h"
#include "scripted_port.h"

#include "voicebot/reply_turn.h"

#include "orvane/common/unicode_text.h"

namespace orvane::voicebot {
namespace {

using dialog::conversation::Json;
using dialog::conversation::test::chat_reply;
using dialog::conversation::test::tool_call;
using dialog::conversation::test::tool_step;

// Declared ahead because FakeFeedback keeps a reference to the speaker, while
// FakeSpeaker::begin_reply builds a FakeFeedback. The two bodies that touch the speaker's fields
// therefore stand below both structs.
struct FakeSpeaker;

// One reply's player: parts are kept in order and "played" by finish_reply.
struct FakeFeedback : ReplyFeedback {
    FakeFeedback(FakeSpeaker& s, VoiceBotManager& m, InterruptEvent& i) : speaker(s), manager(m), interrupt(i) {}
    // Defined after FakeSpeaker, since it writes into speaker.last and needs the complete type.
    ~FakeFeedback() override;
    void start_think_timer() override {}
    void mark_first_chunk() override {}
    void set_text_yielded() override {}
    // Keeps trimmed, non-blank texts only, so a test can compare parts exactly without caring
    // about the spaces between sentences.
    void record_bot_text(const std::string& text) override {
        const std::string t = orvane::common::py_strip(text);
        if (!t.empty()) parts.push_back(t);
    }
    void on_tool_start(const std::string&) override {}
    // Hands out the pointer itself by reference, so a feed can be put into open_feed from outside.
    // Null means that no feed is open.
    std::shared_ptr<tts::qwen::TextFeed>& feed() override { return open_feed; }
    // Closing resets open_feed, so a second call returns at once and the text is recorded and
    // logged a single time. With the deltas "Guten" and " Tag" the feed's text is "Guten Tag": one
    // entry in parts and one "KI: Guten Tag" line. The text must be read before the reset drops
    // this pointer.
    void close_feed() override {
        if (!open_feed) return;
        open_feed->close();
        const std::string t = orvane::common::py_strip(open_feed->text());
        open_feed.reset();
        if (!t.empty()) {
            record_bot_text(t);
            manager.add_log("KI: " + t);
        }
    }
    void finish_reply() override;
    std::vector<std::string> spoken_parts() const override { return parts; }
    void put(ReplyPart part) override {
        // Parts that still arrive after a cancel are dropped, otherwise they would refill the
        // queue that cancel_player has just emptied.
        if (!cancelled) queued.push_back(std::move(part));
    }
    // There is no way back from cancelled. That is enough because begin_reply makes a new feedback
    // for each reply.
    void cancel_player() override {
        cancelled = true;
        queued.clear();
    }
    // Only notes the call; the queue is "played" in finish_reply.
    void finish_player() override { finished = true; }
    // One bridge text a turn, as the turn feedback queues it.
    void play_wait_text(const std::string& reason) override {
        // Further calls neither queue the wait text again nor log their reason.
        if (bridged) return;
        bridged = true;
        queued.push_back(manager.config()->waitText);
        manager.add_log(reason, true);
    }
    // Takes the share over, so the reply counts as running on the engine until finish_reply
    // releases it or this object goes.
    void hold_share(ReplyAdmission::Share s) override { share = std::move(s); }

    // The three references are not owned. The speaker in particular must outlive the feedback,
    // because the destructor still writes to it.
    FakeSpeaker& speaker;
    VoiceBotManager& manager;
    InterruptEvent& interrupt;
    std::shared_ptr<tts::qwen::TextFeed> open_feed;
    // What was recorded as said, kept apart from queued: after a cut-in the queue is emptied, yet
    // parts still tells which sentences had been reached.
    std::vector<std::string> parts;
    // Each entry is either a finished text or a feed whose text is read when the reply is
    // finished.
    std::vector<ReplyPart> queued;
    bool cancelled = false, finished = false, bridged = false;
    ReplyAdmission::Share share;
};

struct FakeSpeaker : ReplySpeaker {
    bool streaming = false;
    int feeds = 0;
    // Keeps every feed alive after the feedback has let go of it, so a test can check afterwards
    // whether it was closed.
    std::vector<std::shared_ptr<tts::qwen::TextFeed>> made;
    std::vector<std::string> played;                        // reply parts, in order
    // The flag is true when an interrupt event was passed along, meaning the caller may cut the
    // text off.
    std::vector<std::pair<std::string, bool>> spoken;       // speak(): text, cuttable
    std::function<void()> after_first_part;                 // e.g. the caller cuts in
    // What the last reply's feedback held when the turn dropped it.
    struct Last {
        std::vector<std::string> parts;
        bool finished = false;
        bool feed_open = false;
    } last;
    // Both pointers must be set before the first begin_reply, which dereferences them without a
    // check. The fixture's SetUp does this.
    VoiceBotManager* manager = nullptr;
    InterruptEvent* interrupt = nullptr;
    // Written only when a reply ends without a cut-in. A test that runs several replies has to
    // reset it itself.
    bool share_held_to_the_end = false;  // the reply's engine share, until its parts were spoken

    std::shared_ptr<MeasuredThroughput> speed;  // null: not measured
    bool streaming_engine_active() override { return streaming; }
    std::shared_ptr<const StreamThroughput> throughput() override { return speed; }
    std::shared_ptr<tts::qwen::TextFeed> new_feed() override {
        ++feeds;
        // Stands in for a tokenizer with one id per byte of the text, so a feed can be made
        // without loading a speech model.
        made.push_back(std::make_shared<tts::qwen::TextFeed>([](const std::string& t) {
            return std::vector<int64_t>(t.begin(), t.end());
        }));
        return made.back();
    }
    std::unique_ptr<ReplyFeedback> begin_reply() override {
        // A new object per reply, so the flags cancelled, finished and bridged start out false
        // every time.
        return std::make_unique<FakeFeedback>(*this, *manager, *interrupt);
    }
    // For texts spoken outside the reply's queue, such as the apology after an error or the
    // success text. They land in spoken, never in played.
    void speak(const std::string& text, const InterruptEvent* cut) override { spoken.emplace_back(text, cut != nullptr); }
};

// The state is saved at destruction because the feedback is gone once the turn has returned, and
// the tests look at it only then.
FakeFeedback::~FakeFeedback() { speaker.last = {parts, finished, open_feed != nullptr}; }

void FakeFeedback::finish_reply() {
    // A cut-in drops everything queued, even sentences a real player might already have voiced.
    // Tests with a cut-in therefore expect played to be empty and look at parts instead. The feed
    // is still closed and the share still given back.
    if (interrupt.is_set()) {
        queued.clear();
        close_feed();
        share.release();
        return;
    }
    // Closed before the loop, so that the feed's text is recorded before it is played. The queue
    // holds its own pointer to the feed, so its text can still be read after open_feed was reset.
    close_feed();
    for (auto& p : queued) {
        speaker.played.push_back(std::holds_alternative<std::string>(p) ? std::get<std::string>(p)
                                                                       : std::get<1>(p)->text());
    }
    queued.clear();
    // Read before the release; afterwards the share would count as empty and the flag would say
    // nothing.
    speaker.share_held_to_the_end = static_cast<bool>(share);
    share.release();
}

class ReplyTurnTest : public dialog::conversation::test::DialogTest {
protected:
    // The base fixture goes first because the address of the fake language model is needed for the
    // config. The speaker is wired up last, as it points into the manager and the call's audio
    // input.
    void SetUp() override {
        DialogTest::SetUp();
        VoiceBotManagerOptions o;
        o.write_line = [this](std::string_view line) {
            // Some tests poll the log from a second thread while the turn writes to it, so each
            // access to lines takes this lock.
            std::lock_guard guard(lines_lock);
            lines.emplace_back(line);
        };
        manager = std::make_unique<VoiceBotManager>(o);
        // A config is changed by copying the current one, editing the copy and putting it in
        // place. The tests below use the same three steps.
        auto cfg = std::make_shared<VoiceBotConfigModel>(*manager->config());
        cfg->llmUrl = llm().url();
        cfg->successText = "Ihr Termin ist gebucht. Auf Wiederhören!";
        manager->replace_config(cfg);
        port = std::make_shared<testing::ScriptedPort>();
        call = std::make_shared<VoiceBotCall>(port);
        input = manager->make_call_audio_input(call);
        speaker.manager = manager.get();
        // The same event that a test sets through input, so finish_reply sees the cut-in as well.
        speaker.interrupt = &input->interrupt_event();
        // A known earlier sentence, which lets a test tell "left unchanged" from "overwritten with
        // nothing".
        state.last_bot_spoken = "Guten Morgen";
    }

    // Runs one whole turn. A hang-up given by the test is kept; otherwise a counter takes its
    // place. The context is built anew each time, while state and history_ carry over, so a second
    // turn in one test continues the same conversation.
    ReplyOutcome turn(ReplyRunOptions options = {}) {
        if (!options.hang_up) options.hang_up = [this] { ++hang_ups; };
        options.threads = &threads_;
        ReplyTurnContext ctx{*manager, *call, *input, speaker, history_, calendar_, "+49301234567", {}};
        return run_reply_turn(ctx, state, options);
    }
    // Looks for a substring, because the lines begin with a varying prefix and some contain
    // measured times.
    bool logged(const std::string& text) {
        std::lock_guard guard(lines_lock);
        for (const auto& l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    int count_logged(const std::string& text) {
        std::lock_guard guard(lines_lock);
        int n = 0;
        for (const auto& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }

    // The lock and the lines are declared before the manager and so destroyed after it. Its
    // write_line callback may then still log while the manager is being torn down.
    std::mutex lines_lock;
    std::vector<std::string> lines;
    std::unique_ptr<VoiceBotManager> manager;
    std::shared_ptr<testing::ScriptedPort> port;
    std::shared_ptr<VoiceBotCall> call;
    std::unique_ptr<CallAudioInput> input;
    FakeSpeaker speaker;
    ReplyTurnState state;
    int hang_ups = 0;
};

TEST_F(ReplyTurnTest, OnlyAnEndSpeaksNothingAndLeavesTheUserUnanswered) {
    speaker.streaming = true;
    script_chat(chat_reply(Json::array()));
    EXPECT_EQ(turn(), ReplyOutcome::next_turn);
    EXPECT_TRUE(speaker.played.empty());
    // A feed is made only once there is text for it, so an empty reply leaves the count at zero.
    EXPECT_EQ(speaker.feeds, 0);
    EXPECT_TRUE(state.pending_unanswered_user);
    EXPECT_EQ(state.last_bot_spoken, "Guten Morgen");
    // The player is finished even though nothing was queued, and the log still reports the answer
    // as completely spoken.
    EXPECT_TRUE(speaker.last.finished);
    EXPECT_TRUE(logged("[DEBUG] LLM-Antwort vollständig gesprochen nach "));
}

TEST_F(ReplyTurnTest, StreamedDeltasGoIntoOneFeedLoggedOnce) {
    speaker.streaming = true;
    script_chat(chat_reply(Json::array({"Guten", " Tag"})));
    turn();
    // Two deltas but one feed: the second delta is appended to the feed that the first one opened.
    EXPECT_EQ(speaker.feeds, 1);
    EXPECT_EQ(speaker.played, std::vector<std::string>{"Guten Tag"});
    EXPECT_EQ(speaker.last.parts, std::vector<std::string>{"Guten Tag"});
    EXPECT_EQ(count_logged("] [VoiceBot] KI: Guten Tag"), 1);
    EXPECT_FALSE(state.pending_unanswered_user);
    EXPECT_EQ(state.last_bot_spoken, "Guten Tag");
    EXPECT_FALSE(speaker.last.feed_open);

    // Streaming off: sentences even with the streaming engine.
    auto cfg = std::make_shared<VoiceBotConfigModel>(*manager->config());
    cfg->streamReplies = false;
    manager->replace_config(cfg);
    script_chat(chat_reply(Json::array({"Hallo. ", "Wie geht es?"})));
    turn();
    // The count runs on from the first turn. Still 1 means that this reply opened no feed.
    EXPECT_EQ(speaker.feeds, 1);
}

TEST_F(ReplyTurnTest, SentencesAreQueuedInOrderAndJoinedForTheEchoFilter) {
    // The speaker's streaming flag is false by default, so the text is cut at sentence ends and
    // each sentence is queued as a part of its own.
    script_chat(chat_reply(Json::array({"Guten Tag. ", "Wie kann ich helfen?"})));
    turn();
    EXPECT_EQ(speaker.played, (std::vector<std::string>{"Guten Tag.", "Wie kann ich helfen?"}));
    EXPECT_TRUE(logged("] [VoiceBot] KI: Guten Tag."));
    EXPECT_TRUE(logged("] [VoiceBot] KI: Wie kann ich helfen?"));
    // The trimmed sentences are joined with one space.
    EXPECT_EQ(state.last_bot_spoken, "Guten Tag. Wie kann ich helfen?");
}

// Beside the replies of other calls a reply streams while the engine keeps
// it ahead of playback with the short pre-roll, goes sentence by sentence
// after the wait text while only the long one keeps up and none of the
// others streams (it would slow them past their short one), and otherwise
// queues the wait text and waits until one of the others is generated (once
// a turn). It holds its share of the engine until its parts were spoken.
TEST_F(ReplyTurnTest, BesideOtherRepliesAReplyStreamsGoesBySentencesOrWaitsItsTurn) {
    speaker.streaming = true;
    // Each point pairs a number of simultaneous replies with the real-time factor measured for it.
    // The reply itself counts too: beside two others the point for 3 applies, with 0.95.
    speaker.speed = std::make_shared<MeasuredThroughput>(
        std::vector<ThroughputPoint>{{1, 0.5}, {2, 0.8}, {3, 0.95}, {4, 1.2}});
    // The others' own way: streamed (no figure) or, on a machine too slow to
    // stream, sentence by sentence.
    MeasuredThroughput too_slow_to_stream({{1, 0.95}, {4, 0.98}});
    auto cfg = std::make_shared<VoiceBotConfigModel>(*manager->config());
    cfg->waitText = "Einen Moment bitte.";
    manager->replace_config(cfg);
    // A streamed reply arrives as one part holding the whole text, a reply by sentences as one
    // part per sentence after the wait text. The shape of played thus shows which way was taken.
    const std::vector<std::string> streamed{"Guten Tag. Wie kann ich helfen?"};
    const std::vector<std::string> by_sentences{"Einen Moment bitte.", "Guten Tag.", "Wie kann ich helfen?"};
    const std::string busy = "Sprachausgabe ausgelastet (Echtzeitfaktor ";
    const std::string waits = " Antworten zugleich): Antwort wartet, bis eine andere erzeugt ist.";
    const std::string sentences = "[DEBUG] Antwort wird satzweise vorbereitet (Echtzeitfaktor 0.95 bei 3 Antworten zugleich).";
    struct Row {
        int others;
        bool others_by_sentences;
        std::vector<std::string> played;
        std::vector<std::string> lines;  // the reply's own lines about its way
    };
    // Traced for the last two rows: beside two streams the factor for 3 is 0.95, so the reply
    // waits; once one ends, 0.80 for 2 lets it stream. Beside three by sentences it is 1.20 for 4,
    // so it waits as well; once one ends, 0.95 for 3 allows sentences.
    const Row rows[] = {
        {0, false, streamed, {}},
        {1, false, streamed, {}},
        {2, true, by_sentences, {sentences}},
        // Too slow to stream beside two streams, and by sentences it would
        // slow them too: it waits until one of them ends, then streams.
        {2, false, {"Einen Moment bitte.", "Guten Tag. Wie kann ich helfen?"}, {busy + "0.95 bei 3" + waits}},
        // One of the three others ends while it waits: then beside two.
        {3, true, by_sentences, {busy + "1.20 bei 4" + waits, sentences}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.others) + (r.others_by_sentences ? " by sentences" : " streamed"));
        std::vector<std::shared_ptr<VoiceBotCall>> others;
        // These shares are what makes the other replies count as running. They end with the row,
        // and the next row's count relies on that.
        std::vector<ReplyAdmission::Share> shares;
        for (int i = 0; i < r.others; ++i) {
            others.push_back(std::make_shared<VoiceBotCall>(port));
            ReplyAdmission::Admission a =
                manager->reply_admission().admit(*others.back(), r.others_by_sentences ? &too_slow_to_stream : nullptr);
            // Makes sure the others really run the way the row asks for, since the expected
            // decision depends on it.
            ASSERT_EQ(a.plan.path, r.others_by_sentences ? ReplyPath::sentences : ReplyPath::stream);
            shares.push_back(std::move(a.share));
        }
        speaker.played.clear();
        speaker.feeds = 0;
        speaker.share_held_to_the_end = false;
        {
            std::lock_guard guard(lines_lock);
            // Cleared so that the polling thread and the checks below cannot match a line from an
            // earlier row.
            lines.clear();
        }
        script_chat(chat_reply(Json::array({"Guten Tag. ", "Wie kann ich helfen?"})));
        // Derived from the expected lines: a row whose first line reports the busy engine needs
        // someone to end, or its turn would not get its place.
        const bool waits_its_turn = r.lines.size() > 0 && r.lines.front().starts_with(busy);
        std::thread one_ends;
        if (waits_its_turn) {
            one_ends = std::thread([&] {
                // Waits for the log line first, since a share released too early would let the
                // reply start without waiting at all. The loop gives up after 2000 steps of 5 ms,
                // about ten seconds, and then releases anyway, so the turn is not left hanging.
                for (int i = 0; i < 2000 && !logged("Antwort wartet"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                shares.front().release();
            });
        }
        turn();
        // Joined before the checks, because the thread uses shares and this row's locals.
        if (one_ends.joinable()) one_ends.join();
        EXPECT_EQ(speaker.played, r.played);
        // Only a streamed reply ends on the undivided text, and it must have used exactly one
        // feed.
        EXPECT_EQ(speaker.feeds, r.played.back() == streamed.back() ? 1 : 0);
        EXPECT_TRUE(speaker.share_held_to_the_end);
        // In the last row three others were running and one was released, so 2 must remain. A
        // reply that kept its own share would make it 3.
        EXPECT_EQ(manager->reply_admission().running(), r.others - (waits_its_turn ? 1 : 0)) << "the reply's own share ended";
        for (const std::string& line : r.lines) EXPECT_TRUE(logged("] [VoiceBot] " + line)) << line;
        if (waits_its_turn) {
            EXPECT_TRUE(logged("] [VoiceBot] [DEBUG] Sprachausgabe ausgelastet. Spiele Wartetext ab..."));
            EXPECT_TRUE(logged("] [VoiceBot] [DEBUG] Antwort startet nach "));
        }
    }
}

// A caller who cuts in while the reply waits for its turn leaves the line:
// the reply ends as after any cut-in, and the next reply is not held up.
TEST_F(ReplyTurnTest, CuttingInWhileWaitingLeavesTheLine) {
    speaker.streaming = true;
    // Alone the factor is 0.5, beside one other reply 1.5. The running share below is therefore
    // enough to make this reply wait.
    speaker.speed = std::make_shared<MeasuredThroughput>(std::vector<ThroughputPoint>{{1, 0.5}, {2, 1.5}});
    const auto other = std::make_shared<VoiceBotCall>(port);
    ReplyAdmission::Share running = manager->reply_admission().admit(*other, nullptr).share;
    script_chat(chat_reply(Json::array({"Guten Tag."})));
    std::thread cut_in([&] {
        // The cut-in has to hit while the reply is in line, so the thread sets the event only
        // after the waiting was logged.
        for (int i = 0; i < 2000 && !logged("Antwort wartet"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        input->interrupt_event().set();
    });
    turn();
    cut_in.join();
    // Not even a queued wait text shows up here, because finish_reply empties the queue on a
    // cut-in.
    EXPECT_TRUE(speaker.played.empty());
    EXPECT_TRUE(state.pending_unanswered_user);
    EXPECT_FALSE(logged("Antwort startet nach"));
    // Only the other call's share is counted; the reply that gave up never added its own.
    EXPECT_EQ(manager->reply_admission().running(), 1);
    running.release();
    // With that share released the engine is idle. A place left behind in the line by the reply
    // that gave up would stand in the way here.
    EXPECT_TRUE(manager->reply_admission().admit(*other, speaker.speed.get()).share) << "nobody left in line";
}

TEST_F(ReplyTurnTest, CutInAfterTheFirstSentenceMarksTheAnswerOnce) {
    script_chat(chat_reply(Json::array({"Erster Satz. ", Json{{"content", "Zweiter Satz."}, {"pause_ms", 300}}})));
    ReplyRunOptions options;
    // Wraps the real language-model step so the cut-in falls at an exact point. The event is set
    // when the second item is asked for, that is, after the first was handed over and before the
    // next one is fetched.
    options.start_turn = [this](dialog::conversation::LlmTurnArgs args) {
        auto inner = std::make_shared<dialog::conversation::LlmTurn>(dialog::conversation::run_llm_turn(std::move(args)));
        // Held by shared pointer, so copies of the callable go on counting together.
        auto seen = std::make_shared<int>(0);
        return ReplyPairs([this, inner, seen]() -> std::optional<dialog::conversation::TurnItem> {
            if (++*seen == 2) input->interrupt_event().set();
            return inner->next();
        });
    };
    turn(options);
    EXPECT_TRUE(speaker.played.empty());  // dropped by finish_reply
    // The first sentence had been recorded before the cut-in, so it is part of the answer even
    // though the fake played nothing.
    EXPECT_EQ(speaker.last.parts, std::vector<std::string>{"Erster Satz."});
    ASSERT_FALSE(history_.empty());
    EXPECT_EQ(history_.back()["role"], "assistant");
    const std::string content = history_.back()["content"];
    // The history keeps just the sentence that was reached, with the mark appended once.
    EXPECT_EQ(content, "Erster Satz. [vom Anrufer unterbrochen]");
    EXPECT_TRUE(logged("s durch Anrufer unterbrochen."));
    EXPECT_FALSE(logged("LLM-Antwort vollständig gesprochen"));
}

TEST_F(ReplyTurnTest, CutInBeforeAnyPairLeavesTheHistoryUnmarked) {
    // Set before the turn starts, so no sentence is recorded and there is no answer to mark. The
    // history must still end on the user's "Hallo".
    input->interrupt_event().set();
    history_.push_back(Json{{"role", "assistant"}, {"content", "Frühere Antwort"}});
    history_.push_back(Json{{"role", "user"}, {"content", "Hallo"}});
    script_chat(chat_reply(Json::array({"Guten Tag."})));
    turn();
    EXPECT_TRUE(state.pending_unanswered_user);
    EXPECT_EQ(history_.back()["content"], "Hallo");
    EXPECT_TRUE(speaker.played.empty());
}

TEST_F(ReplyTurnTest, TimeOutAndOtherErrorsSpeakTheirOwnTexts) {
    struct Case {
        std::function<void()> fail;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {[] { throw dialog::conversation::LlmHttpError(dialog::conversation::LlmHttpError::Kind::timeout, "Zeitlimit"); }, kTimeoutReply},
        {[] { throw dialog::conversation::LlmHttpError(dialog::conversation::LlmHttpError::Kind::status, "500"); }, kUnreachableReply},
        {[] { throw std::runtime_error("Kalender defekt"); }, kUnreachableReply},
    };
    for (const Case& c : cases) {
        ReplyRunOptions options;
        // The step fails on its first item. The empty return is never reached and only satisfies
        // the return type. Capturing the case by reference is fine, as the turn ends within the
        // same pass of the loop.
        options.start_turn = [&](dialog::conversation::LlmTurnArgs) { return ReplyPairs([&]() -> std::optional<dialog::conversation::TurnItem> { c.fail(); return {}; }); };
        speaker.spoken.clear();
        EXPECT_EQ(turn(options), ReplyOutcome::next_turn);
        EXPECT_EQ(history_.back(), Json({{"role", "assistant"}, {"content", c.reply}}));
        ASSERT_EQ(speaker.spoken.size(), 1u);
        // The error text goes through speak() with the interrupt event, so the caller can cut it
        // off, unlike the success text after a booking.
        EXPECT_EQ(speaker.spoken[0], std::make_pair(c.reply, true));
        EXPECT_EQ(state.last_bot_spoken, c.reply);
        // The apology counts as an answer: it stands in the history and the user's turn is no
        // longer open.
        EXPECT_FALSE(state.pending_unanswered_user);
        EXPECT_TRUE(logged("] [VoiceBot] KI: " + c.reply));
    }
    EXPECT_TRUE(logged("] [VoiceBot] Antwortgenerierung fehlgeschlagen: Zeitlimit"));
}

TEST_F(ReplyTurnTest, AnErrorAfterADeltaClosesTheOpenFeed) {
    speaker.streaming = true;
    ReplyRunOptions options;
    options.start_turn = [](dialog::conversation::LlmTurnArgs) {
        auto n = std::make_shared<int>(0);
        return ReplyPairs([n]() -> std::optional<dialog::conversation::TurnItem> {
            // The first call yields a delta, which opens the feed; the second throws while that
            // feed is still open.
            if ((*n)++ == 0) return dialog::conversation::TurnItem{dialog::conversation::TurnItemKind::delta, "Einen Moment"};
            throw std::runtime_error("Strom weg");
        });
    };
    turn(options);
    ASSERT_EQ(speaker.made.size(), 1u);
    // The second value of the snapshot tells whether the feed is closed. Left open, a reader of
    // the feed would go on waiting for more text.
    EXPECT_TRUE(speaker.made[0]->snapshot().second);
    // What had arrived before the error is still played, and the apology follows separately
    // through speak().
    EXPECT_EQ(speaker.played, std::vector<std::string>{"Einen Moment"});
    ASSERT_EQ(speaker.spoken.size(), 1u);
    EXPECT_EQ(speaker.spoken[0].first, kUnreachableReply);
    EXPECT_FALSE(speaker.last.feed_open);
}

TEST_F(ReplyTurnTest, TimeOutOfTheServerStreamIsSpokenAsTheStepsOwnApology) {
    script_chat(chat_reply(Json::array({Json{{"stall", true}}})));
    ReplyRunOptions options;
    // Short limits, so the stalled server stream ends the step soon instead of after the usual
    // time.
    options.limits = {std::chrono::seconds(5), std::chrono::milliseconds(300)};
    turn(options);
    // Here the step itself yields the apology as reply text, so it is found in played. An error
    // thrown out of the step would be spoken through speak() instead.
    EXPECT_EQ(speaker.played, std::vector<std::string>{dialog::conversation::kStreamBrokenText});
}

TEST_F(ReplyTurnTest, BookingSpeaksTheSuccessTextUninterruptiblyAndHangsUp) {
    // The script holds a single model answer, the tool call. The success text comes from the
    // config, so the model is not asked again after a booking.
    script_chat(chat_reply(Json::array({tool_step(Json::array({tool_call(
        "book_appointment", Json{{"date", "2026-10-19"}, {"time", "09:30"}, {"patient_name", "Erika Mustermann"},
                                 {"patient_birthdate", "01.01.1980"}, {"reason", "Kontrolle"}})}))})));
    EXPECT_EQ(turn(), ReplyOutcome::hung_up);
    EXPECT_EQ(hang_ups, 1);
    EXPECT_EQ(count_bookings(), 1);
    ASSERT_EQ(speaker.spoken.size(), 1u);
    // False stands for "no interrupt event": the caller cannot cut this text off. Barge-in is also
    // still switched off on the audio input after the turn.
    EXPECT_EQ(speaker.spoken[0], std::make_pair(std::string("Ihr Termin ist gebucht. Auf Wiederhören!"), false));
    EXPECT_TRUE(logged("] [VoiceBot] KI: Ihr Termin ist gebucht. Auf Wiederhören!"));
    EXPECT_FALSE(state.pending_unanswered_user);
    EXPECT_FALSE(input->allow_barge_in_during_tx());

    // A blank success text speaks nothing; a failing hang-up is ignored.
    auto cfg = std::make_shared<VoiceBotConfigModel>(*manager->config());
    cfg->successText = "  ";
    manager->replace_config(cfg);
    speaker.spoken.clear();
    ReplyRunOptions options;
    // Counts before it throws, so the count of 2 below proves that the hang-up was tried although
    // it failed.
    options.hang_up = [this] {
        ++hang_ups;
        throw std::runtime_error("BYE verloren");
    };
    // Another time than the first booking, because 09:30 is already taken in the same calendar.
    script_chat(chat_reply(Json::array({tool_step(Json::array({tool_call(
        "book_appointment", Json{{"date", "2026-10-19"}, {"time", "10:00"}, {"patient_name", "Max Muster"},
                                 {"patient_birthdate", "02.02.1970"}, {"reason", "Kontrolle"}})}))})));
    // The failed hang-up does not change the outcome; the turn still reports the call as ended.
    EXPECT_EQ(turn(options), ReplyOutcome::hung_up);
    EXPECT_EQ(hang_ups, 2);
    EXPECT_TRUE(speaker.spoken.empty());
}

// The calendar's refusal is written for the model; the caller hears the
// model's answer to it, or the fixed sentence when the model cannot answer.
TEST_F(ReplyTurnTest, RefusedBookingIsAnsweredByTheModelNotReadOut) {
    const Json in_break = {{"date", "2026-10-19"}, {"time", "12:30"}, {"patient_name", "Erika Mustermann"},
                           {"patient_birthdate", "01.01.1980"}};
    const Json refused = chat_reply(Json::array({tool_step(Json::array({tool_call("book_appointment", in_break)}))}));
    // The first entry answers the user's turn with the tool call, the second answers the
    // calendar's refusal. The trailing space in the text must not reach the speaker.
    script_chat(Json::array({refused, chat_reply(Json::array({"Um halb eins ist Mittagspause. Passt 9:30 Uhr? "}))}));
    EXPECT_EQ(turn(), ReplyOutcome::next_turn);
    EXPECT_EQ(speaker.played, std::vector<std::string>{"Um halb eins ist Mittagspause. Passt 9:30 Uhr?"});
    // The refusal itself shows up only in the log, while played holds nothing but the model's
    // sentence.
    EXPECT_TRUE(logged("] [VoiceBot] <- Ergebnis der System-Aktion: FEHLER: Der Termin 2026-10-19 um 12:30"));
    EXPECT_EQ(hang_ups, 0);

    speaker.played.clear();
    // The same refusal, but the follow-up request fails with status 500, so the fixed sentence is
    // played. The call goes on and nothing was booked in either turn.
    script_chat(Json::array({refused, Json{{"status", 500}, {"json", {{"error", "kaputt"}}}}}));
    EXPECT_EQ(turn(), ReplyOutcome::next_turn);
    EXPECT_EQ(speaker.played, std::vector<std::string>{dialog::conversation::kBookingFailedText});
    EXPECT_EQ(count_bookings(), 0);
}

}  // namespace
}  // namespace orvane::voicebot
