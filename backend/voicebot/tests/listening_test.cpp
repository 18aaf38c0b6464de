/*
 * Runs the listening loop against scripted frames on a simulated clock and checks when a recording
 * starts, what it holds and what ends it. The endings covered are silence after speech, the 30 s
 * limit, a hang-up and a line without packets, with or without a hold. Frames last 20 ms, so
 * counts translate directly into times: 50 frames are one second. The last test adds the real
 * pause and partial transcription, which bring in real threads and therefore real waiting.
 */
#include "listening_rig.h"

#include <chrono>
#include <thread>

namespace orvane::voicebot::testing {
namespace {

constexpr std::size_t kFrame = 320;  // 20 ms at 8 kHz

TEST_F(ListeningTest, CallerWhoNeverSpeaksEndsEmptyAtHangUpWithoutEndLine) {
    // 4 s of frames below the threshold; the hang-up after 2 s comes first.
    source->add(100, 200);
    port->hang_up_at = now + 2.0;
    const ListenResult r = listen();
    EXPECT_TRUE(r.audio.empty());
    EXPECT_FALSE(r.was_tx_barge_in);
    EXPECT_FALSE(r.line_dead);
    EXPECT_TRUE(logged("[DEBUG] Audioaufnahme aktiv. Warte auf Sprache (RMS-Schwelle 400)."));
    EXPECT_FALSE(logged("Sprachende erkannt"));
    EXPECT_TRUE(logged("; warte auf Sprache; Aufnahme 0.00 s."));
    EXPECT_TRUE(logged("Audio live: RTP 0 Pakete (nicht instrumentiert); RMS 100, Maximum 100, Schwelle 400;"));
}

TEST_F(ListeningTest, OnlyAFrameAboveTheThresholdStartsTheRecording) {
    // The order matters: log lines survive make(), so the level that must log nothing has to come
    // first.
    for (const long level : {400L, 401L}) {
        make(8000);
        source->add(level, 1);
        source->add(0, 100);
        // At 401 the speech ends at 0.02 s and its silence is complete at 1.02 s, well before the
        // hang-up at 1.5 s. At 400 the hang-up is what ends listening.
        port->hang_up_at = now + 1.5;
        const ListenResult r = listen();
        SCOPED_TRACE(level);
        EXPECT_EQ(logged("Sprachsignal erkannt (RMS 401); Aufnahme gestartet."), level == 401);
        EXPECT_EQ(logged("Sprachende erkannt: 1.0 Sekunden ohne Sprache."), level == 401);
        EXPECT_EQ(r.audio.empty(), level == 400);
    }
}

TEST_F(ListeningTest, SpeechLevelIsIgnoredWhileTheBotsAudioIsOnTheLine) {
    // While the bot is heard the barge-in threshold of 1000 applies, so level 800 is ignored for
    // half a second and counts as speech as soon as the line is quiet.
    port->tx_until = now + 0.5;
    source->add(800, 100);
    double started_at = 0;
    ListenHooks hooks;
    hooks.on_partial = [&](std::string_view) {
        // Keeps the time of the first partial alone. The clock starts at 100, so 0 can stand for
        // "not yet".
        if (started_at == 0) started_at = now;
    };
    listen(hooks);
    EXPECT_GE(started_at, port->tx_until);
    EXPECT_LT(started_at, port->tx_until + 0.05);
    EXPECT_TRUE(logged("Sprachsignal erkannt (RMS 800)"));

    // 1000 is not above the barge-in threshold either; 1001 is.
    make(8000);
    // The bot's audio now outlasts the script, so the higher threshold holds for all of these
    // frames.
    port->tx_until = now + 10;
    source->add(1000, 5);
    source->add(1001, 1);
    source->add(0, 60);
    listen();
    EXPECT_TRUE(logged("Sprachsignal erkannt (RMS 1001)"));
    EXPECT_TRUE(logged("Schwelle 1000;"));
}

TEST_F(ListeningTest, RecordingStartsWithAtMostTwoHundredMillisecondsOfPreRoll) {
    source->start.audio = level_frame(50) + level_frame(50);  // 40 ms from the reader
    // 600 ms below the threshold push the reader's 40 ms out of the pre-roll, which keeps the
    // newest 200 ms: 10 frames or 3200 bytes.
    source->add(100, 30);
    source->add(2000, 5);
    source->add(0, 60);
    const ListenResult r = listen();
    ASSERT_GE(r.audio.size(), 3200 + 5 * kFrame);
    EXPECT_EQ(r.audio.substr(0, 3200), [] {
        std::string s;
        for (int i = 0; i < 10; ++i) s += level_frame(100);
        return s;
    }());
    // The frame that started the recording follows the pre-roll directly, neither lost nor
    // doubled.
    EXPECT_EQ(r.audio.substr(3200, kFrame), level_frame(2000));
}

TEST_F(ListeningTest, TakenOverCaptureEndsAfterTheEndOfSpeechSilence) {
    // Four frames of 320 bytes make the 1280 bytes in the log. The recording is already running at
    // entry, so no new speech is needed to start it.
    source->start = ListeningStart{level_frame(3000) + level_frame(3000) + level_frame(3000) + level_frame(3000), true, true};
    source->add(0, 200);
    const double entered = now;
    const ListenResult r = listen();
    EXPECT_TRUE(logged("[DEBUG] Sprachaufnahme nahtlos übernommen (1280 Bytes Vorlauf; Tx-Barge-In=True)."));
    EXPECT_TRUE(logged("Sprachende erkannt: 1.0 Sekunden ohne Sprache."));
    EXPECT_TRUE(r.was_tx_barge_in);
    // Without any voiced frame from the source the silence counts from the entry; the tolerance is
    // one frame time.
    EXPECT_NEAR(now - entered, 1.0, 0.021);
    EXPECT_EQ(r.audio.substr(0, 1280), source->start.audio);
}

TEST_F(ListeningTest, PauseTranscriptionStartsAfterTheGapOncePerPause) {
    struct Case {
        double end_of_speech;
        double gap;
    };
    // With the shorter end-of-speech time the gap shrinks too, so the pause still comes before the
    // utterance is over.
    for (const Case c : {Case{1.0, 0.3}, Case{0.4, 0.2}}) {
        make(8000);
        configure([&](VoiceBotConfigModel& m) { m.endOfSpeechSeconds = c.end_of_speech; });
        source->add(2000, 10);
        source->add(0, 100);
        PauseRecorder pauses(now);
        const double speech_end = now + 10 * 0.02;  // the tenth frame ends when it is read
        listen(ListenHooks{{}, &pauses});
        SCOPED_TRACE(c.end_of_speech);
        // The silence goes on long after the gap, yet it must be reported once.
        ASSERT_EQ(pauses.events, std::vector<std::string>{"pause"});
        EXPECT_GE(pauses.times[0] - speech_end, c.gap - 1e-9);
        // The gap is noticed at a read, so the report may come up to one frame late; 1e-9 absorbs
        // rounding in the summed times.
        EXPECT_LT(pauses.times[0] - speech_end, c.gap + 0.02 + 1e-9);
    }
}

TEST_F(ListeningTest, TwoPausesInOneUtteranceSubmitTwice) {
    source->add(2000, 5);
    // Longer than the 0.3 s gap but shorter than the 1 s that ends the utterance, so speech can
    // resume in the same recording.
    source->add(0, 20);  // 0.4 s
    source->add(2000, 5);
    source->add(0, 60);
    PauseRecorder pauses(now);
    listen(ListenHooks{{}, &pauses});
    EXPECT_EQ(pauses.events, (std::vector<std::string>{"pause", "speech", "pause"}));
    // The second pause hands over the recording from its beginning, including the first part, not
    // just what followed the first pause.
    EXPECT_LT(pauses.sizes[0], pauses.sizes[1]);
}

TEST_F(ListeningTest, RecordingCapEndsListeningAtThirtySeconds) {
    for (const int rate : {8000, 16000}) {
        make(rate);
        // 1600 frames are 32 s of unbroken speech, so the limit is reached before the script runs
        // out.
        source->add(2000, 1600, rate);
        const ListenResult r = listen();
        // Two bytes per sample: 480000 bytes at 8 kHz and 960000 at 16 kHz. The size must match
        // exactly.
        const std::size_t cap = 30u * static_cast<std::size_t>(rate) * 2;
        SCOPED_TRACE(rate);
        EXPECT_EQ(r.audio.size(), cap);
        EXPECT_TRUE(logged("Aufnahmelimit von 30 Sekunden erreicht; starte Transkription."));
        EXPECT_FALSE(logged("Sprachende erkannt"));
    }
}

// The silence counts from the read of the last voiced frame (it has been
// received whole by then), and listening ends at the deadline itself, also
// when the deadline falls between two frames.
TEST_F(ListeningTest, FramesStoppingMidSpeechEndAtTheDeadline) {
    // 0.99 s is no multiple of 20 ms: full reads would reach 0.98 s and then 1.00 s. The clock
    // moves by the timeout asked for, so the last read has to be shortened to 10 ms.
    for (const double end_of_speech : {1.0, 0.99}) {
        make(8000);
        configure([&](VoiceBotConfigModel& m) { m.endOfSpeechSeconds = end_of_speech; });
        source->add(2000, 10);
        const double speech_end = now + 10 * 0.02;  // the tenth frame is read
        const ListenResult r = listen();
        SCOPED_TRACE(end_of_speech);
        // Missing frames add nothing: the recording holds the ten voiced frames and no filled-in
        // silence.
        EXPECT_EQ(r.audio.size(), 10 * kFrame);
        // 0.99 is shown with one decimal too.
        EXPECT_TRUE(logged("Sprachende erkannt: 1.0 Sekunden ohne Sprache."));
        EXPECT_NEAR(now - speech_end, end_of_speech, 1e-6);
    }
}

TEST_F(ListeningTest, CallEndedMidUtteranceReturnsThePartialRecordingQuietly) {
    source->add(2000, 10);
    source->add(0, 100);
    // Speech ends at 0.2 s, so at the hang-up just 0.3 s of the required second of silence has
    // passed.
    port->hang_up_at = now + 0.5;
    const ListenResult r = listen();
    EXPECT_FALSE(r.audio.empty());
    EXPECT_FALSE(logged("Sprachende erkannt"));
}

TEST_F(ListeningTest, DeadLineEndsListeningWhileWaitingForSpeech) {
    manager->edit_audio_debug(*call, [&](AudioDebugRecord& r) {
        r.rtp_tracking = true;
        r.rtp_packets = 7;
        // The last packet is already 50 s old, yet the 300 s count from the start of listening.
        // Otherwise the call would end after 250 s.
        r.last_packet_at = now - 50;
    });
    const double entered = now;
    const ListenResult r = listen();
    EXPECT_TRUE(r.line_dead);
    EXPECT_TRUE(r.audio.empty());
    EXPECT_NEAR(now - entered, 300.0, 0.021);
    EXPECT_TRUE(logged("] [VoiceBot] Seit 300 s keine RTP-Pakete; Anruf wird beendet."));
    // 50.02 s are the 50 s from above plus the one frame time of the first read.
    EXPECT_TRUE(logged("Audio live: RTP 7 Pakete (letztes Paket vor 50.02 s)"));

    // The limit is a setting; a call that hangs up before it is not dead.
    make(8000);
    manager->edit_audio_debug(*call, [&](AudioDebugRecord& rec) { rec.rtp_tracking = true; });
    source->add(100, 100);
    // The hang-up at 3 s comes before the limit of 5 s set below, so the call ends normally.
    port->hang_up_at = now + 3.0;
    ListenOptions options;
    options.dead_line_seconds = 5;
    EXPECT_FALSE(listen({}, options).line_dead);
}

TEST_F(ListeningTest, AHoldIsNoDeadLineUntilTheHoldLimitAndTheCountStartsAfreshAfterIt) {
    struct Case {
        double hold_starts, hold_ends;  // seconds after listening began
        double ends_after;              // when listening ends as dead
        const char* line;
    };
    const std::vector<Case> cases = {
        // Held from 100 s to 700 s: dead 300 s after the resume, not at 300 s.
        {100, 700, 1000, "Seit 300 s keine RTP-Pakete; Anruf wird beendet."},
        // Held and never resumed: dead only at the hold limit.
        {100, 1e9, 3700, "Anrufer hält das Gespräch seit 3600 s ohne RTP-Pakete; Anruf wird beendet."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ends_after);
        make(8000);
        manager->edit_audio_debug(*call, [&](AudioDebugRecord& r) { r.rtp_tracking = true; });
        const double entered = now;
        // Times in the table are relative, while the port compares with the absolute clock.
        port->held_from = entered + c.hold_starts;
        port->held_until = entered + c.hold_ends;
        const ListenResult r = listen();
        EXPECT_TRUE(r.line_dead);
        // The first case ends at 700 + 300 s and the second at 100 + 3600 s, which shows that the
        // hold limit counts from the start of the hold.
        EXPECT_NEAR(now - entered, c.ends_after, 0.05);
        EXPECT_TRUE(logged(c.line));
    }
}

}  // namespace
}  // namespace orvane::voicebot::testing

namespace orvane::voicebot::testing {
namespace {

// The running transcription itself: the second pause's job is the result,
// the first one's was voided by the speech between them.
TEST_F(ListeningTest, RunningTranscriptionGetsTheRecordingOfTheLastPause) {
    std::mutex lock;
    std::vector<std::size_t> transcribed;
    // Returns the size of the recording as its text, so the result tells which pause it came from.
    dialog::transcription::PauseTranscription pause([&](const std::string& pcm) {
        std::lock_guard guard(lock);
        transcribed.push_back(pcm.size());
        return "Bytes " + std::to_string(pcm.size());
    });
    // Atomic because the partial's own thread counts while the test thread reads.
    std::atomic<int> partials{0};
    dialog::transcription::PartialTranscription partial([&](const std::string&) { return std::string("teil"); },
                                          [&](const std::string&) { ++partials; }, {},
                                          std::make_shared<dialog::transcription::TranscriptionSlot>());
    PauseTranscriptionSink sink(pause);
    source->add(2000, 60);
    // 20 silent frames are 0.4 s, enough for a first pause job but not for the end of speech. The
    // five voiced frames after them make that job stale.
    source->add(0, 20);
    source->add(2000, 5);
    source->add(0, 60);
    const ListenResult r = listen(ListenHooks::running(&partial, &sink));
    const std::optional<std::string> text = pause.result();
    ASSERT_TRUE(text.has_value());
    // The second pause comes about 0.3 s after the 85th frame, the last voiced one.
    const std::size_t bytes = std::stoul(text->substr(6));
    EXPECT_GT(bytes, 85 * kFrame);
    // The gap of 0.3 s is 15 frames, so about 100 frames are expected; 103 leaves a little slack.
    EXPECT_LE(bytes, 103 * kFrame);
    // The recording returned by listen() runs on to the end-of-speech time and must be longer than
    // what the pause handed over.
    EXPECT_LT(bytes, r.audio.size());
    // The partial runs on its own thread and may still be on its way when
    // the (fake-clocked) turn has ended.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The simulated clock does not move here, so this wait has to use real time.
    while (partials.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(partials.load(), 0);
    // Closed while the counter and the callbacks it uses still exist.
    partial.close();
}

}  // namespace
}  // namespace orvane::voicebot::testing
