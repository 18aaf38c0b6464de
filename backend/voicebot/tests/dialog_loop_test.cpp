// Whole dialogs on a fake call (see dialog_call.h): greeting, the short
// utterance limit, the echo filter, follow-ups, the apologies, and how the
// dialog ends.
#include "dialog_call.h"

namespace orvane::voicebot {
namespace {

using testing::DialogCallTest;

// Thirteen words, more than the six from which the echo filter judges a transcript by default, so
// the greeting heard back can count as an echo.
constexpr const char* kGreeting = "Guten Tag, Sie sind mit der Praxis Muster verbunden. Wie kann ich helfen?";

// The greeting is three spaces, not empty, so it has to be recognized as blank to be left out.
TEST_F(DialogCallTest, BlankGreetingSpeaksNothingAndStillEntersTheLoop) {
    make(8000, "   ");
    recognizer->answers[3000] = {"Ich hätte gern einen Termin."};
    line->add_speech(3000, 30, in_turn(1));
    start_dialog();
    ASSERT_TRUE(wait_line("KI: Gern geschehen."));
    EXPECT_EQ(count("Begrüßung beendet. Gehe in Empfangsschleife. Call-Status: ANSWERED"), 1);
    // The reply's line is logged just before it is spoken.
    EXPECT_TRUE(wait_until([&] { return !engine->texts().empty(); }));
    EXPECT_EQ(engine->texts(), std::vector<std::string>{"Gern geschehen."});
    ASSERT_TRUE(finish());
    // History: the system message, then the caller; no greeting.
    const auto requests = chat_requests();
    // One streamed request for one utterance; the pre-warm is already filtered out by
    // chat_requests.
    ASSERT_EQ(requests.size(), 1u);
    const auto& messages = requests[0]["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_EQ(messages[1]["content"], "Ich hätte gern einen Termin.");
    EXPECT_EQ(line->hang_ups, 0);  // hanging up is the call thread's job
}

TEST_F(DialogCallTest, SpokenCallerIsHeardTranscribedAndAnswered) {
    make(8000, kGreeting);
    const std::string speech = testing::spoken_pcm16("Ich hätte gern einen Termin am Montag.", 8000, home());
    // 16000 bytes are one second at 8000 Hz. Without this check a missing program would show up
    // later as a bot that never hears anyone.
    ASSERT_GT(speech.size(), 16000u) << "espeak-ng oder sox fehlt";
    // The peak of synthetic speech is not known beforehand, so no exact level can be entered for
    // it.
    recognizer->fallback = {"Ich hätte gern einen Termin am Montag."};
    line->add_frames(speech, in_turn(1));
    start_dialog();
    ASSERT_TRUE(wait_line("KI: Gern geschehen."));
    // Greeting and reply: two texts. The log line alone does not prove that the engine has the
    // second one yet.
    EXPECT_TRUE(wait_until([&] { return engine->texts().size() >= 2; }));
    ASSERT_TRUE(finish());
    EXPECT_EQ(count("Patient: Ich hätte gern einen Termin am Montag."), 1);
    // The utterance holds the speech from its first voiced frame on.
    const auto calls = recognizer->recorded();
    ASSERT_FALSE(calls.empty());
    // Silence before the first voiced frame may be missing, but more than half has to be there,
    // and no more than was spoken.
    EXPECT_GT(calls.back().bytes, speech.size() / 2);
    EXPECT_LE(calls.back().bytes, speech.size());
    EXPECT_EQ(engine->texts(), (std::vector<std::string>{kGreeting, "Gern geschehen."}));
}

TEST_F(DialogCallTest, PbxEndingTheCallDuringTheGreetingStopsEverything) {
    make(8000, kGreeting);
    // Long enough that the 100 ms below end well inside the greeting.
    engine->seconds[kGreeting] = 3.0;
    start_dialog();
    ASSERT_TRUE(wait_line(std::string("KI: ") + kGreeting));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    line->connected = false;
    // The line has already ended, so finish is told not to end it: the dialog has to notice by
    // itself.
    ASSERT_TRUE(finish(false));
    EXPECT_EQ(count("Abbruch: Anruf-Status ist ENDED statt ANSWERED (Die Telefonanlage hat den Anruf beendet oder abgelehnt)."), 1);
    EXPECT_EQ(count("Audioaufnahme aktiv"), 0);
    // The reader was stopped: nothing reads the line any more.
    const long reads = line->reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(line->reads, reads);
}

// Half a second is the rate in bytes, as rate / 2 samples take two bytes each: 8000 at 8000 Hz,
// 16000 at 16000 Hz. The short case is exactly one sample less.
struct LimitCase {
    int rate;
    std::size_t short_bytes, enough_bytes;
};

class ShortUtterance : public DialogCallTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(ShortUtterance, BelowHalfASecondIsIgnoredSilently) {
    const LimitCase c = GetParam();
    make(c.rate);
    recognizer->answers[3000] = {"Hallo, ich bin es."};
    // Each utterance is one single frame, so its size is exact to the sample; add_speech could
    // only step by 20 ms. The second waits for the next listening turn and so cannot be joined to
    // the first.
    line->add(testing::level_frame(3000, c.short_bytes / 2), in_turn(1));
    line->add(testing::level_frame(3000, c.enough_bytes / 2), in_turn(2));
    start_dialog();
    ASSERT_TRUE(wait_line("Patient: Hallo, ich bin es."));
    // Just one recording is logged for two utterances, and the size below shows that it is the
    // long one.
    EXPECT_EQ(count("Spracheingabe aufgenommen"), 1);
    EXPECT_EQ(count("Spracheingabe aufgenommen (" + std::to_string(c.enough_bytes) + " Bytes). Transkribiere..."), 1);
    const auto calls = recognizer->recorded();
    // Needed before the loop, which would pass on an empty list.
    ASSERT_FALSE(calls.empty());
    for (const auto& k : calls) {
        EXPECT_EQ(k.bytes, c.enough_bytes);
        EXPECT_EQ(k.rate, c.rate);
    }
    ASSERT_TRUE(finish());
}

INSTANTIATE_TEST_SUITE_P(Rates, ShortUtterance,
                         ::testing::Values(LimitCase{8000, 7998, 8000}, LimitCase{16000, 15998, 16000}));

TEST_F(DialogCallTest, EchoFilterOnlyForSpeechThatBeganOverTheBot) {
    make(8000, kGreeting);
    engine->seconds[kGreeting] = 3.0;
    // The line hears the greeting back while it plays: an echo, dropped.
    recognizer->answers[3000] = {kGreeting};
    // 40 frames are 0.8 s of audio, released as the 3 s greeting starts.
    line->add_speech(3000, 40, after_line(std::string("KI: ") + kGreeting));
    // The same words while the bot is silent reach the dialog.
    recognizer->answers[3100] = {kGreeting};
    line->add_speech(3100, 30, in_turn(2));
    start_dialog();
    // Waits for any caller line, so an echo let through by mistake would end the wait too and then
    // fail the counts below.
    ASSERT_TRUE(wait_line("Patient: "));
    EXPECT_EQ(count("Unterbrechung (Barge-In) während Sprachausgabe erkannt"), 1);
    EXPECT_EQ(count("Tx-Barge-In=True"), 1);
    EXPECT_EQ(count(std::string("[Echo-Filter] Transkript als Echo der Bot-Ausgabe verworfen (") + kGreeting + ")."), 1);
    EXPECT_EQ(count(std::string("Patient: ") + kGreeting), 1);
    ASSERT_TRUE(wait_line("KI: Gern geschehen."));
    ASSERT_TRUE(finish());
    // The greeting stays in the history in full.
    const auto requests = chat_requests();
    // The dropped echo asked the model nothing; just the repeated words did.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["messages"][1], (nlohmann::ordered_json{{"role", "assistant"}, {"content", kGreeting}}));
}

TEST_F(DialogCallTest, FollowUpDuringTranscriptionIsMergedAndAnsweredOnce) {
    make();
    // The 0.8 s delay holds the phase at "transcribing" long enough for the second utterance to
    // begin in it. Without it the transcript could be answered before the caller goes on.
    recognizer->answers[3000] = {"Ich brauche einen Termin", 0.8};
    recognizer->answers[3100] = {"am Montag."};
    line->add_speech(3000, 30, in_turn(1));
    line->add_speech(3100, 30, while_transcribing());
    start_dialog();
    ASSERT_TRUE(wait_line("KI: Gern geschehen."));
    EXPECT_EQ(count("Anrufer spricht bereits weiter; erfasse Nachtrag vor der KI-Antwort."), 1);
    ASSERT_TRUE(finish());
    const auto requests = chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& messages = requests[0]["messages"];
    // System message and one caller message: the two transcripts are joined with a space before
    // the model is asked.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["content"], "Ich brauche einen Termin am Montag.");
}

// Six utterances. Turn 1 fails and turn 2 comes back blank, each with its apology. Turn 3 fails
// while the caller already speaks again; that follow-up is turn 4, blank, and gets the apology
// instead. Turn 5 is empty but spoken over by turn 6, "Danke.", which is answered.
TEST_F(DialogCallTest, ApologiesUnlessTheCallerAlreadySpeaksAgain) {
    make();
    const std::string down = "Entschuldigung, die Spracherkennung ist gerade nicht erreichbar.";
    const std::string again = "Ich konnte Sie leider nicht verstehen. Bitte wiederholen Sie Ihre Anfrage.";
    recognizer->answers[3000] = {"!Whisper weg"};
    recognizer->answers[3100] = {"   "};
    recognizer->answers[3200] = {"!Whisper weg", 0.8};
    recognizer->answers[3300] = {"", 0.8};
    recognizer->answers[3400] = {"Danke."};
    line->add_speech(3000, 30, in_turn(1));
    line->add_speech(3100, 30, in_turn(2));
    // The next two are spoken over by the caller while they are transcribed.
    line->add_speech(3200, 30, in_turn(3));
    line->add_speech(3100, 30, while_transcribing());
    line->add_speech(3300, 30, in_turn(5));
    line->add_speech(3400, 30, while_transcribing());
    start_dialog();
    // Twice the usual time, for six utterances with two delays of 0.8 s and three spoken
    // apologies.
    ASSERT_TRUE(wait_line("KI: Gern geschehen.", 1, 20.0));
    ASSERT_TRUE(finish());
    // Levels 3000 and 3200; the second failure is logged even though no apology follows it.
    EXPECT_EQ(count("Transkriptionsfehler: Whisper weg"), 2);
    // Level 3100 twice and level 3300 once.
    EXPECT_EQ(count("Spracherkennung lieferte leeren Text; keine Patienteneingabe an die KI übergeben."), 3);
    // For level 3000 alone, since the caller was already speaking over the failure of 3200.
    EXPECT_EQ(engine->count(down), 1);
    // The blank transcript and the follow-up that replaced the failed one.
    EXPECT_EQ(engine->count(again), 2);
}

TEST_F(DialogCallTest, StopWhileTheCallerSpeaksStillRecordsALongUtterance) {
    make();
    recognizer->answers[3000] = {"Ich wollte nur sagen"};
    line->add_speech(3000, 150, in_turn(1));
    start_dialog();
    ASSERT_TRUE(wait_line("Sprachsignal erkannt"));
    // Lets the recording grow past the half second below which ShortUtterance sees an utterance
    // ignored.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    manager->run_signal()->set();
    ASSERT_TRUE(finish(false));
    EXPECT_EQ(count("Patient: Ich wollte nur sagen"), 1);
    // What the caller said is kept in the log, but after the stop no reply is made.
    EXPECT_EQ(count("KI: "), 0);
    const long reads = line->reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(line->reads, reads);
}

TEST_F(DialogCallTest, DeadLineEndsTheDialogWhileTheCallStillCountsAsAnswered) {
    // A clock a thousand times fast: five minutes without RTP pass in 0.3 s.
    clock = [] { return testing::steady_now() * 1000.0; };
    make();
    // Switches the packet watch on for this call before the dialog starts; the fake line itself
    // reports no packets.
    manager->edit_audio_debug(*call, [](AudioDebugRecord& r) { r.rtp_tracking = true; });
    start_dialog();
    ASSERT_TRUE(finish(false));
    EXPECT_EQ(count("keine RTP-Pakete; Anruf wird beendet."), 1);
    // The dialog had reached its first listening turn, and no second one began.
    EXPECT_EQ(count("Audioaufnahme aktiv"), 1);
    // Still answered: the call thread hangs it up.
    EXPECT_TRUE(line->answered());
}

// Packets still arrive, so the dead-line watch would never fire: the reader's
// end must end the call.
TEST_F(DialogCallTest, CallAudioReaderThatFailsEndsTheCall) {
    make();
    recognizer->answers[3000] = {"Hallo"};
    line->add_speech(3000, 30, in_turn(1));
    // Held back until the reply is logged, so a complete exchange comes before the failure.
    line->fail_reads("Socket kaputt", after_line("KI: Gern geschehen."));
    start_dialog();
    ASSERT_TRUE(finish(false));
    EXPECT_EQ(count("Audioeingang des Anrufs beendet: Socket kaputt; Anruf wird beendet."), 1);
    // Unlike on a dead line, the dialog's side hangs up here, and does so once.
    EXPECT_EQ(line->hang_ups, 1);
    EXPECT_EQ(count("Patient: Hallo"), 1);
}

TEST_F(DialogCallTest, StopEarlyInAnUtteranceEndsWithoutTranscribing) {
    make();
    recognizer->answers[3000] = {"Hallo"};
    line->add_speech(3000, 150, in_turn(1));
    start_dialog();
    ASSERT_TRUE(wait_line("Sprachsignal erkannt"));
    // The counterpart of the long utterance above: stopped right at the detection, with less than
    // half a second recorded.
    manager->run_signal()->set();
    ASSERT_TRUE(finish(false));
    EXPECT_EQ(count("Spracheingabe aufgenommen"), 0);
}

}  // namespace
}  // namespace orvane::voicebot
