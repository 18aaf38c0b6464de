/*
 * Runs whole turns against the scripted server and checks what the caller would get, as drained
 * items, next to what the turn leaves in history_, the log, the bookings and the recorded
 * requests. A turn sends the history, streams the answer and, if the model calls tools, appends
 * their results and asks again until an answer, a hangup, a cancel or the round limit ends it. The
 * first tests cover good answers and tool rounds, the later ones broken streams, bounds and
 * cancels. Expected history sizes start from the fixture's two messages.
 */
#include "dialog/conversation/llm_turn.h"

#include "dialog/conversation/chat_payload.h"
#include "dialog_fixture.h"

#include <atomic>

namespace orvane::dialog::conversation::test {
namespace {

// Turns raw bytes into hex text so that a script can carry invalid UTF-8, which a JSON string
// cannot hold. The high half comes first: "G" (0x47) gives "47".
std::string to_hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a plain char may be negative for 0xff and the shift would then give a
    // negative index.
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// A slot the fixture's calendar accepts. Tests that need a refusal copy this and move the time to
// 12:30.
const Json kBooking = {{"date", "2026-10-19"}, {"time", "09:30"}, {"patient_name", "Erika Mustermann"},
                       {"patient_birthdate", "01.01.1980"}, {"reason", "Kontrolle"}};

class LlmTurnTest : public DialogTest {
protected:
    // Parses the recorded bodies back into JSON, in the order of the requests, so messages can be
    // compared as values.
    std::vector<Json> request_bodies() {
        std::vector<Json> bodies;
        for (const auto& r : llm().requests()) bodies.push_back(Json::parse(r["body"].get<std::string>()));
        return bodies;
    }
};

// Nothing is ready after "Guten Tag". The second piece completes two sentences, which come out as
// one item, while "Ich" waits for the rest. The last item needs no further text after its full
// stop, since the stream has ended.
TEST_F(LlmTurnTest, PlainAnswerArrivesSentenceBySentence) {
    script_chat(chat_reply(Json::array({"Guten Tag", "! Wie kann ich helfen? Ich", " bin da."}),
                           Json{{"done", {{"prompt_eval_count", 812}, {"prompt_eval_duration", 1530000000}}}}));
    // Built before the turn runs, because the turn appends its answer to the same history_.
    const std::string expected_body = chat_body(chat_payload("llama3.1:8b", 0.7, history_));
    LlmTurn turn = run_llm_turn(turn_args());
    EXPECT_EQ(drain(turn), (std::vector<std::string>{"text:Guten Tag! Wie kann ich helfen?", "text:Ich bin da."}));
    ASSERT_EQ(history_.size(), 3u);
    EXPECT_EQ(history_[2], (Json{{"role", "assistant"}, {"content", "Guten Tag! Wie kann ich helfen? Ich bin da."}}));
    const auto requests = llm().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/api/chat");
    EXPECT_EQ(requests[0]["body"], expected_body);
    EXPECT_TRUE(log_.has("KI-Antwort (Text bereit, vor TTS): Guten Tag! Wie kann ich helfen?", true));
    EXPECT_TRUE(log_.has("KI-Volltext (komplett von Ollama): Guten Tag! Wie kann ich helfen? Ich bin da.", true));
    // 1530000000 ns are shown as 1.53 s. The script sends no figures for the answer, and these are
    // logged as zero.
    EXPECT_TRUE(log_.has("Ollama: Prompt 812 Tokens in 1.53 s, Antwort 0 Tokens in 0.00 s.", true));
}

// No splitting into sentences in this mode: even the single blank is handed on, and the end item
// tells the reader that no more pieces follow. The history still gets the joined text.
TEST_F(LlmTurnTest, IncrementalModeHandsOnEveryPieceThenEnd) {
    script_chat(chat_reply(Json::array({"Hallo", " ", "Welt. Wie"})));
    LlmTurnArgs args = turn_args();
    args.incremental = true;
    LlmTurn turn = run_llm_turn(args);
    EXPECT_EQ(drain(turn), (std::vector<std::string>{"delta:Hallo", "delta: ", "delta:Welt. Wie", "end:"}));
    EXPECT_EQ(history_.back()["content"], "Hallo Welt. Wie");
}

TEST_F(LlmTurnTest, AvailabilityRoundFeedsTheToolResultIntoTheNextRequest) {
    // The text after the tool call is part of the script on purpose. With on_tool_start set it is
    // not spoken, but it stays in the recorded answer.
    script_chat(Json::array({chat_reply(Json::array({"Ich schaue nach. ", tool_step(Json::array({tool_call(
                                                         "check_availability", R"({"date": "2026-10-20"})")})),
                                                     "nicht gesprochen. "})),
                             chat_reply(Json::array({"Am Dienstag ist um 8 Uhr frei. "}))}));
    std::vector<std::string> tools_started;
    std::atomic<int> syncs{0};
    LlmTurnArgs args = turn_args();
    args.on_tool_start = [&](const std::string& name) { tools_started.push_back(name); };
    args.cal_sync_fn = [&] { ++syncs; return Json::object(); };
    LlmTurn turn = run_llm_turn(args);
    EXPECT_EQ(drain(turn), (std::vector<std::string>{"text:Ich schaue nach.", "text:Am Dienstag ist um 8 Uhr frei."}));
    EXPECT_EQ(tools_started, std::vector<std::string>{"check_availability"});
    // The two messages at the start, the answer with its tool call, the tool's result and the
    // final answer.
    ASSERT_EQ(history_.size(), 5u);
    EXPECT_EQ(history_[2]["content"], "Ich schaue nach. nicht gesprochen. ");
    EXPECT_EQ(history_[2]["tool_calls"][0]["function"]["name"], "check_availability");
    EXPECT_EQ(history_[3]["role"], "tool");
    EXPECT_EQ(history_[3]["content"].get<std::string>().rfind("[HEUTE: 2026-10-19]", 0), 0u) << history_[3];
    EXPECT_EQ(history_[4]["content"], "Am Dienstag ist um 8 Uhr frei. ");
    const auto bodies = request_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["messages"].size(), 2u);
    // The second request carries the tool call and its result; without them the model could not
    // answer from the calendar.
    EXPECT_EQ(bodies[1]["messages"], Json(Json::array({history_[0], history_[1], history_[2], history_[3]})));
    EXPECT_TRUE(log_.any_starts_with("<- Ergebnis der System-Aktion: [HEUTE: "));
    // The sync runs in the background and refers to the local counter, so it has to finish before
    // the count is read.
    ASSERT_TRUE(threads_.wait_idle(std::chrono::seconds(5)));
    EXPECT_EQ(syncs.load(), 1);
}

// The booking's outcome is the tool's result in the history; a sync that
// cannot start after the commit changes nothing of what the caller hears.
TEST_F(LlmTurnTest, ConfirmedBookingEndsTheCall) {
    struct Case {
        const char* what;
        bool sync_start_fails;
    };
    // The failing case has to come last: log_ is kept from case to case, and its error line would
    // otherwise be found by the case that expects none.
    for (const Case& c : {Case{"sync starts", false}, Case{"sync start throws after the commit", true}}) {
        SCOPED_TRACE(c.what);
        // Frees the slot again, since both cases book the same one, and cuts the history back to
        // its first two messages.
        calendar::open_appointment_db(db_path_).exec("DELETE FROM termine");
        history_ = Json::array({history_[0], history_[1]});
        // Both calls come in one round, so the availability result must be recorded ahead of the
        // booking's.
        script_chat(chat_reply(Json::array({tool_step(Json::array({tool_call("check_availability", Json{{"date", "2026-10-19"}}),
                                                                  tool_call("book_appointment", kBooking)}))})));
        LlmTurnArgs args = turn_args();
        args.cal_sync_fn = [] { return Json::object(); };
        if (c.sync_start_fails) {
            args.log_fn = [this](const std::string& line, bool detail) {
                // This line is logged once the booking is stored, so throwing here puts the
                // failure exactly between the commit and the start of the sync.
                if (line.rfind("[Kalender] Termin lokal gebucht", 0) == 0) throw std::runtime_error("Thread-Limit erreicht");
                log_.fn()(line, detail);
            };
        }
        LlmTurn turn = run_llm_turn(args);
        // The hangup is the only item: a confirmed booking brings no text and no further round.
        EXPECT_EQ(drain(turn), std::vector<std::string>{"hangup:"});
        EXPECT_EQ(count_bookings(), 1);
        ASSERT_EQ(history_.size(), 5u);
        EXPECT_EQ(history_[3]["role"], "tool");  // the availability check's result
        EXPECT_EQ(history_[4]["role"], "tool");
        EXPECT_EQ(history_[4]["content"].get<std::string>().rfind("ERFOLG: Termin fest gebucht am 2026-10-19 um 09:30", 0), 0u)
            << history_[4];
        EXPECT_TRUE(log_.has("-> KI bestätigt Buchung! Verabschiedung wird eingeleitet, Buchung läuft im Hintergrund.", false));
        EXPECT_EQ(log_.has("[Kalender] Hintergrund-Sync konnte nicht gestartet werden: Thread-Limit erreicht", false),
                  c.sync_start_fails);
        ASSERT_TRUE(threads_.wait_idle(std::chrono::seconds(5)));
    }
}

// Two turns on one history. The refusal stays between the tool and the model, and the caller hears
// just the model's reply to it.
TEST_F(LlmTurnTest, RefusedBookingGoesBackToTheModelWhoseAnswerTheCallerHears) {
    Json in_break = kBooking;
    in_break["time"] = "12:30";
    // The first two replies serve the first turn's two rounds; the third waits for the second
    // turn.
    script_chat(Json::array({chat_reply(Json::array({tool_step(Json::array({tool_call("book_appointment", in_break)}))})),
                             chat_reply(Json::array({"Um halb eins ist Mittagspause. Passt Ihnen 9:30 Uhr? "})),
                             chat_reply(Json::array({tool_step(Json::array({tool_call("book_appointment", kBooking)}))}))}));
    LlmTurn first = run_llm_turn(turn_args());
    EXPECT_EQ(drain(first), std::vector<std::string>{"text:Um halb eins ist Mittagspause. Passt Ihnen 9:30 Uhr?"});
    EXPECT_EQ(count_bookings(), 0);
    ASSERT_EQ(history_.size(), 5u);
    EXPECT_EQ(history_[2]["tool_calls"][0]["function"]["name"], "book_appointment");
    EXPECT_EQ(history_[3]["role"], "tool");
    const std::string refusal = history_[3]["content"];
    EXPECT_EQ(refusal.rfind("FEHLER: Der Termin 2026-10-19 um 12:30 Uhr liegt außerhalb", 0), 0u) << refusal;
    EXPECT_TRUE(log_.has("<- Ergebnis der System-Aktion: " + refusal, false));
    const auto bodies = request_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // The refusal must reach the model word for word as the newest message, so that it can offer
    // another time.
    EXPECT_EQ(bodies[1]["messages"].back(), (Json{{"role", "tool"}, {"content", refusal}}));

    // The test adds the caller's reply itself; a turn appends assistant and tool messages but no
    // user message.
    history_.push_back(Json{{"role", "user"}, {"content", "Ja, gern."}});
    LlmTurn second = run_llm_turn(turn_args());
    // The earlier refusal leaves no mark: the free slot can still be booked in the next turn.
    EXPECT_EQ(drain(second), std::vector<std::string>{"hangup:"});
    EXPECT_EQ(count_bookings(), 1);
}

// After a refused booking the caller must not be left without an answer. If the model cannot give
// one, the turn speaks kBookingFailedText.
TEST_F(LlmTurnTest, RefusedBookingWithoutARoundLeftOrWithAFailingModelGetsTheFixedSentence) {
    Json in_break = kBooking;
    in_break["time"] = "12:30";
    const Json refused = chat_reply(Json::array({tool_step(Json::array({tool_call("book_appointment", in_break)}))}));
    struct Row {
        const char* what;
        int max_rounds;
        Json then;  // the model's reply after the refusal
        bool recorded;  // the sentence is the turn's answer in the history
    };
    // In the first two rows the rounds run out: with one round no request follows the refusal,
    // with two the second is refused as well. In the last two a round is left but the model fails
    // in it.
    const std::vector<Row> rows = {
        {"no round left", 1, Json(nullptr), true},
        {"refused again in the last round", 2, refused, true},
        {"request fails", 3, Json{{"status", 500}, {"json", {{"error", "kaputt"}}}}, false},
        {"stream breaks", 3, chat_reply(Json::array({"Das ", Json{{"cut", true}}})), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        history_ = Json::array({Json{{"role", "system"}, {"content", "Praxis"}}, Json{{"role", "user"}, {"content", "Hallo"}}});
        // The first row makes no second request, so it needs no second reply.
        script_chat(r.then.is_null() ? Json::array({refused}) : Json::array({refused, r.then}));
        LlmTurnArgs args = turn_args();
        args.max_rounds = r.max_rounds;
        LlmTurn turn = run_llm_turn(args);
        // The unfinished "Das " of the broken stream is not spoken, and neither is the general
        // text for a connection or stream failure.
        EXPECT_EQ(drain(turn), std::vector<std::string>{std::string("text:") + kBookingFailedText});
        // After a failed request or stream the sentence is spoken but not recorded, so the history
        // ends with the tool's result.
        EXPECT_EQ(history_.back()["role"], r.recorded ? "assistant" : "tool") << history_.back();
        if (r.recorded) {
            EXPECT_EQ(history_.back()["content"], kBookingFailedText);
        }
        EXPECT_TRUE(log_.any_starts_with("<- Ergebnis der System-Aktion: FEHLER: Der Termin 2026-10-19 um 12:30"));
        EXPECT_EQ(count_bookings(), 0);
    }
}

TEST_F(LlmTurnTest, ThreeToolRoundsAreCutOffWithTheFallback) {
    // A single reply answers all requests, so the model asks for the tool again in each round.
    // max_rounds is left at its default, which ends the turn after the third.
    script_chat(chat_reply(Json::array({tool_step(Json::array({tool_call("check_availability", Json{{"date", "2026-10-20"}})}))})));
    LlmTurnArgs args = turn_args();
    args.incremental = true;
    LlmTurn turn = run_llm_turn(args);
    // Each round closes with its own end item even without text. The fallback comes after them as
    // a whole text item, although the turn is incremental.
    EXPECT_EQ(drain(turn), (std::vector<std::string>{"end:", "end:", "end:", std::string("text:") + kFallbackText}));
    EXPECT_EQ(llm().requests().size(), 3u);
    // Two messages at the start, a tool call and a result for each of three rounds, and the
    // fallback: 2 + 6 + 1 = 9.
    EXPECT_EQ(history_.size(), 2u + 3 * 2 + 1);
    EXPECT_EQ(history_.back(), (Json{{"role", "assistant"}, {"content", kFallbackText}}));
}

TEST_F(LlmTurnTest, ArgumentsOfTheWrongTypeGetTheRefusalAndTheTurnGoesOn) {
    // An array and a number in place of an object. A bad call must not end the turn: it gets a
    // refusal as its result, and the next round runs.
    script_chat(Json::array({chat_reply(Json::array({tool_step(Json::array({tool_call("check_availability", Json::array({"2026-10-20"})),
                                                                            tool_call("check_availability", 20261020)}))})),
                             chat_reply(Json::array({"Welches Datum meinen Sie? "}))}));
    LlmTurn turn = run_llm_turn(turn_args());
    EXPECT_EQ(drain(turn), std::vector<std::string>{"text:Welches Datum meinen Sie?"});
    ASSERT_EQ(history_.size(), 6u);
    // One result per call, in the order of the calls: index 2 is the message that holds both
    // calls.
    for (int i : {3, 4}) {
        EXPECT_EQ(history_[i]["content"], "Fehler: Ungültiges Datumsformat. Bitte YYYY-MM-DD (z.B. 2026-10-26) verwenden.");
    }
}

// The pieces are already out when the stream stalls, so they cannot be taken back. The end item
// closes them before the interruption text.
TEST_F(LlmTurnTest, StreamThatStallsEndsWithTheInterruptionText) {
    script_chat(chat_reply(Json::array({"Einen Moment. ", "Ich", Json{{"stall", true}}})));
    LlmTurnArgs args = turn_args();
    args.incremental = true;
    // The stall gives no bytes at all, so the wait for the next one ends it after 300 ms.
    args.limits.idle = std::chrono::milliseconds(300);
    LlmTurn turn = run_llm_turn(args);
    EXPECT_EQ(drain(turn),
              (std::vector<std::string>{"delta:Einen Moment. ", "delta:Ich", "end:", std::string("text:") + kStreamBrokenText}));
    // The broken answer is not recorded, not even the part that was handed on.
    EXPECT_EQ(history_.size(), 2u);
    EXPECT_TRUE(log_.any_starts_with("Ollama Stream-Fehler: Zeitüberschreitung"));
}

TEST_F(LlmTurnTest, BrokenStreamsAndBadLines) {
    // Not JSON, an empty line and invalid UTF-8 are read past; a cut connection
    // or a chunk that is not an object break the stream.
    const std::string bad_utf8 = R"({"message": {"content": "Gr)" + std::string("\xff\xfc") + R"(. "}})";
    // One reply for the first turn and one for each pass of the loop below.
    script_chat(Json::array({chat_reply(Json::array({Json{{"raw", "kein json"}}, Json{{"blank", true}},
                                                     Json{{"raw_hex", to_hex(bad_utf8)}}, "Ende. "})),
                             chat_reply(Json::array({"Hallo. ", Json{{"cut", true}}})),
                             chat_reply(Json::array({"Hallo. ", Json{{"raw", "[1, 2]"}}, "nie. "}))}));
    LlmTurn first = run_llm_turn(turn_args());
    // Each of the two invalid bytes turns into U+FFFD, in UTF-8 ef bf bd, and the text around them
    // is kept.
    EXPECT_EQ(drain(first), (std::vector<std::string>{"text:Gr\xef\xbf\xbd\xef\xbf\xbd.", "text:Ende."}));
    for (int i = 0; i < 2; ++i) {
        LlmTurn broken = run_llm_turn(turn_args());
        // The sentence finished before the break is still spoken. In the second pass "nie. " comes
        // after the bad chunk and must not appear.
        EXPECT_EQ(drain(broken), (std::vector<std::string>{"text:Hallo.", std::string("text:") + kStreamBrokenText}));
    }
    // Only the first turn added its answer; the two broken ones left the history alone.
    EXPECT_EQ(history_.size(), 3u);
}

TEST_F(LlmTurnTest, AnswerWithoutALineEndFailsAtTheLineLimit) {
    // 10 << 20 is 10 MiB, well over the limit of 1 MiB for one line. The turn must stop at the
    // limit and not gather the whole body while it waits for a line end.
    script_chat(Json{{"content_type", "application/x-ndjson"}, {"body_fill", 10 << 20}});
    LlmTurn turn = run_llm_turn(turn_args());
    EXPECT_EQ(drain(turn), std::vector<std::string>{std::string("text:") + kStreamBrokenText});
    EXPECT_TRUE(log_.any_starts_with("Ollama Stream-Fehler: Antwort von " + llm().url("/api/chat") +
                                     " abgebrochen: eine Zeile ist länger als 1 MiB."));
    EXPECT_EQ(history_.size(), 2u);
}

TEST_F(LlmTurnTest, AStreamedAnswerThatNeverEndsOrTricklesIsCutAtItsBound) {
    // A valid chunk with its line end, so neither the line limit nor the parser can end these
    // streams.
    const std::string line = R"({"message": {"role": "assistant", "content": "a"}, "done": false})" "\n";
    // Each bound is tight on one side and wide on the other: 1 MiB with 60 s for the fast stream,
    // 500 ms with 16 MiB for the slow one. The logged text shows which side ended it.
    struct Case {
        const char* name;
        Json endless;
        net::BodyLimit bound;
        std::string text;
    } cases[] = {
        {"endless", {{"text", line + line + line + line}}, {std::size_t{1} << 20, std::chrono::seconds(60)},
         " ist größer als 1 MiB; abgebrochen."},
        {"trickling", {{"text", line}, {"pause_ms", 20}}, {std::size_t{16} << 20, std::chrono::milliseconds(500)},
         " dauerte länger als 500 ms; abgebrochen."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_chat(Json{{"content_type", "application/x-ndjson"}, {"endless", c.endless}});
        LlmTurnArgs args = turn_args();
        args.limits.body = c.bound;
        LlmTurn turn = run_llm_turn(args);
        const std::vector<std::string> items = drain(turn);
        ASSERT_FALSE(items.empty());
        // How much text arrives before the cut is left open, so only the last item is compared.
        EXPECT_EQ(items.back(), std::string("text:") + kStreamBrokenText);
        EXPECT_TRUE(log_.any_starts_with("Ollama Stream-Fehler: Antwort von " + llm().url("/api/chat") + c.text));
    }
}

// Two ways to fail before any stream begins: an error status and an address where nobody answers.
// Both give the same spoken text, and no end item precedes it although the turn is incremental.
TEST_F(LlmTurnTest, FailedRequestIsSpokenAsTheConnectionFailure) {
    script_chat(Json{{"status", 404}, {"json", {{"error", "model 'x' not found"}}}});
    LlmTurnArgs args = turn_args();
    args.incremental = true;
    LlmTurn turn = run_llm_turn(args);
    EXPECT_EQ(drain(turn), std::vector<std::string>{std::string("text:") + kConnectionFailedText});
    EXPECT_TRUE(log_.any_starts_with("Ollama API Fehler: Der Server kennt die angefragte Adresse nicht. Bitte Serveradresse "
                                     "und Namen prüfen. (HTTP 404 Not Found, http://127.0.0.1:"));
    args.llm_url = "http://127.0.0.1:1";
    LlmTurn unreachable = run_llm_turn(args);
    EXPECT_EQ(drain(unreachable), std::vector<std::string>{std::string("text:") + kConnectionFailedText});
    // Neither failure is recorded, so a later turn starts from the same two messages.
    EXPECT_EQ(history_.size(), 2u);
}

// With no rounds allowed the turn yields nothing, not even the fallback. The same holds for a
// cancel that is set before the first request.
TEST_F(LlmTurnTest, NoRoundsOrAnEarlyCancelSendNothing) {
    script_chat(chat_reply(Json::array({"Hallo. "})));
    LlmTurnArgs none = turn_args();
    none.max_rounds = 0;
    LlmTurn a = run_llm_turn(none);
    EXPECT_TRUE(drain(a).empty());
    LlmTurnArgs cancelled = turn_args();
    cancelled.cancel_event = [] { return true; };
    LlmTurn b = run_llm_turn(cancelled);
    EXPECT_TRUE(drain(b).empty());
    // A history that ends in a tool result is closed with the interruption marker, even though
    // this turn sent nothing.
    history_.push_back(Json{{"role", "tool"}, {"content", "x"}});
    LlmTurn c = run_llm_turn(cancelled);
    EXPECT_TRUE(drain(c).empty());
    EXPECT_EQ(history_.back(), (Json{{"role", "assistant"}, {"content", kInterruptedMarker}}));
    // Holds for all three turns; the scripted reply must stay unused.
    EXPECT_TRUE(llm().requests().empty());
}

// Items are taken one at a time here, not drained, so that the cancel falls at a known point:
// after "ich", while the stream stalls.
TEST_F(LlmTurnTest, CancelDuringTheStreamRecordsTheCutOffAnswer) {
    script_chat(chat_reply(Json::array({"Also ", "ich", Json{{"stall", true}}})));
    std::atomic<bool> barge_in{false};
    LlmTurnArgs args = turn_args();
    args.incremental = true;
    args.cancel_event = [&] { return barge_in.load(); };
    LlmTurn turn = run_llm_turn(args);
    EXPECT_EQ(turn.next(), (TurnItem{TurnItemKind::delta, "Also "}));
    EXPECT_EQ(turn.next(), (TurnItem{TurnItemKind::delta, "ich"}));
    barge_in = true;
    // The call must return because of the cancel while the server is still silent. The open pieces
    // get their end item, and then the turn is over.
    EXPECT_EQ(turn.next(), (TurnItem{TurnItemKind::end, ""}));
    EXPECT_EQ(turn.next(), std::nullopt);
    // Unlike a broken stream, a cancelled one is recorded: the text so far plus a suffix that
    // marks it as cut off.
    EXPECT_EQ(history_.back(), (Json{{"role", "assistant"}, {"content", std::string("Also ich") + kCutOffSuffix}}));
}

// The counterpart to the availability round above: with no on_tool_start set, text after a tool
// call is spoken. A later tool list replaces the earlier one and is not added to it.
TEST_F(LlmTurnTest, WithoutToolStartTextGoesOnAndTheLaterToolListWins) {
    script_chat(Json::array({chat_reply(Json::array({tool_step(Json::array({tool_call("check_availability", Json{{"date", "2026-10-20"}})})),
                                                     "Moment. ",
                                                     tool_step(Json::array({tool_call("check_availability", Json{{"date", "2026-10-21"}})}))})),
                             chat_reply(Json::array({"Gut."}))}));
    LlmTurn turn = run_llm_turn(turn_args());
    EXPECT_EQ(drain(turn), (std::vector<std::string>{"text:Moment.", "text:Gut."}));
    ASSERT_EQ(history_[2]["tool_calls"].size(), 1u);
    EXPECT_EQ(history_[2]["tool_calls"][0]["function"]["arguments"]["date"], "2026-10-21");
    // The call for 2026-10-20 was replaced before any tool ran, so the result must not mention
    // that day.
    EXPECT_EQ(history_[3]["content"].get<std::string>().find("2026-10-20"), std::string::npos);
    EXPECT_FALSE(log_.any_starts_with("KI-Volltext (komplett von Ollama): Moment."));  // tool calls were collected
    EXPECT_TRUE(log_.has("KI-Volltext (komplett von Ollama): Gut.", true));
}

// The cancel comes while a tool is at work. Its result is still recorded, then the marker closes
// the history so that it does not end in a tool result.
TEST_F(LlmTurnTest, CancelDuringToolExecutionClosesTheHistoryWithTheMarker) {
    script_chat(chat_reply(Json::array({tool_step(Json::array({tool_call("check_availability", Json{{"date", "2026-10-20"}})}))})));
    std::atomic<bool> barge_in{false};
    LlmTurnArgs args = turn_args();
    args.incremental = true;
    args.cancel_event = [&] { return barge_in.load(); };
    args.log_fn = [&](const std::string& line, bool) {
        // The log line that announces the action serves as the hook: it sets the flag after the
        // round's stream has ended and before the next request.
        if (line.rfind("-> KI löst System-Aktion aus", 0) == 0) barge_in = true;
    };
    LlmTurn turn = run_llm_turn(args);
    EXPECT_EQ(drain(turn), std::vector<std::string>{"end:"});  // the round's; none after the cancel
    ASSERT_EQ(history_.size(), 5u);
    EXPECT_EQ(history_[3]["role"], "tool");
    EXPECT_EQ(history_[4], (Json{{"role", "assistant"}, {"content", kInterruptedMarker}}));
    // The cancel is noticed before a second round, so the model is not asked again.
    EXPECT_EQ(llm().requests().size(), 1u);
}

}  // namespace
}  // namespace orvane::dialog::conversation::test
