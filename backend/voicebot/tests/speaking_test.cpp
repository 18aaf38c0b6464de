/*
 * Drives `VoiceBotManager::speak` through a bench whose scripted engine hands out audio chunks and
 * whose fake call port records writes, flushes and discards. Text goes through the phrase cache or
 * the engine, is held back until a pre-roll is collected, and then reaches the port chunk by
 * chunk. Waiting for playback comes last and runs on a clock that moves only when a script or a
 * wait step advances it, so durations and logged seconds can be checked exactly. Engine, port and
 * log lines have to be set up or read around a `speak` call, since it does its work before
 * returning.
 */
#include "speaking_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace orvane::voicebot {
namespace {

using testing::even_chunks;
using testing::FakeCallPort;
using testing::ScriptedChunk;
using testing::SpeakingBench;

// Makes `speak` return once the audio is handed over, leaving it queued at the port. Tests about
// the playback wait itself leave this out, because waiting is the default.
VoiceBotManager::SpeakOptions no_wait() {
    VoiceBotManager::SpeakOptions o;
    o.wait = false;
    return o;
}

// The first write holds the whole pre-roll: every chunk is 160 bytes, so
// the first write is the pre-roll rounded up to whole chunks (at least one).
TEST(Speaking, PreRollFollowsEngineRateAndQueuedAudio) {
    struct Row {
        int rate;
        bool mlx;
        double queued;
        std::size_t first_write;
    };
    // Samples take two bytes, so 8000 Hz is 16000 bytes a second: 0.2 s with mlx gives 3200 and
    // 1.5 s without gives 24000. Audio already queued is subtracted: 1.5 s less 0.5 s leaves 16000
    // bytes, while 0.2 s less 0.5 s leaves nothing to collect and the first chunk of 160 goes out
    // alone.
    for (const Row& r : std::vector<Row>{{8000, true, 0.0, 3200},
                                         {8000, false, 0.0, 24000},
                                         {16000, true, 0.0, 6400},
                                         {16000, false, 0.0, 48000},
                                         {8000, true, 0.5, 160},
                                         {8000, false, 0.5, 16000}}) {
        SpeakingBench b;
        b.engine->mlx = r.mlx;
        // 64000 bytes are 4 s at 8000 Hz and 2 s at 16000 Hz, longer than the longest pre-roll of
        // 1.5 s. A shorter script would end first, and the first write would then show the
        // script's length instead.
        b.engine->script = even_chunks(400);
        auto port = b.port(r.rate);
        port->queue_seconds(r.queued);
        VoiceBotCall call(port);
        b.manager->speak(call, std::string("Guten Tag"), no_wait());
        ASSERT_FALSE(port->writes.empty());
        EXPECT_EQ(port->writes.front().bytes.size(), r.first_write) << r.rate << " " << r.mlx << " " << r.queued;
        EXPECT_EQ(port->written_bytes(), 400u * 160u);
        // One flush closes the whole utterance, however many writes came before it.
        EXPECT_EQ(port->flushes, 1);
    }
}

// Beside the replies of other calls the short pre-roll holds only while
// the engine keeps one more utterance ahead of playback; the call's own
// reply does not count against it. The reply's share learns what was made.
TEST(Speaking, PreRollFollowsTheEngineSpeedBesideOtherCallsReplies) {
    struct Row {
        int others;
        bool own_share;
        std::size_t first_write;
    };
    // With one other reply this utterance is the second stream, at a factor of 0.8, and keeps the
    // short pre-roll. With two others it is the third, at 0.95, and gets the long one. The last
    // row would land there too if the call's own share were counted as another reply.
    for (const Row& r : std::vector<Row>{{0, false, 3200}, {1, false, 3200}, {2, false, 24000}, {1, true, 3200}}) {
        SpeakingBench b;
        b.engine->speed = std::make_shared<MeasuredThroughput>(std::vector<ThroughputPoint>{{1, 0.5}, {2, 0.8}, {3, 0.95}});
        b.engine->script = even_chunks(400);
        auto port = b.port();
        VoiceBotCall call(port);
        std::vector<std::unique_ptr<VoiceBotCall>> others;
        // Declared after the calls, so that the shares are destroyed before the calls they were
        // admitted for.
        std::vector<ReplyAdmission::Share> shares;
        for (int i = 0; i < r.others; ++i) {
            others.push_back(std::make_unique<VoiceBotCall>(b.port()));
            shares.push_back(b.manager->reply_admission().admit(*others.back(), nullptr).share);
        }
        ReplyAdmission::Share own;
        // The own share is taken after the others and held across `speak`, which books the
        // generated audio on it.
        if (r.own_share) own = b.manager->reply_admission().admit(call, nullptr).share;
        b.manager->speak(call, std::string("Guten Tag"), no_wait());
        ASSERT_FALSE(port->writes.empty());
        EXPECT_EQ(port->writes.front().bytes.size(), r.first_write) << r.others << " " << r.own_share;
        if (r.own_share) {
            const ReplyAdmission::Generated made = own.generated();
            // 64000 bytes at 16000 a second make 4 s. The stream count of 2 is the other reply
            // plus this one, so the own share is not counted twice.
            EXPECT_DOUBLE_EQ(made.audio_seconds, 400 * 160 / 16000.0);
            EXPECT_EQ(made.most_streams, 2);
        }
    }
}

TEST(Speaking, BlankTextDoesNothing) {
    SpeakingBench b;
    auto port = b.port();
    VoiceBotCall call(port);
    b.manager->speak(call, std::string("  \t "));
    EXPECT_TRUE(port->writes.empty());
    EXPECT_TRUE(b.lines.empty());
    EXPECT_TRUE(b.engine->calls.empty());
    // The phase still being idle shows that blank text returns before any state of the call
    // changes, although waiting is switched on here.
    EXPECT_EQ(b.manager->audio_debug_of(call).phase, "idle");
}

TEST(Speaking, NothingHappensOnACallThatIsNoLongerAnswered) {
    SpeakingBench b;
    auto port = b.port();
    port->is_answered = false;
    VoiceBotCall call(port);
    b.manager->speak(call, std::string("Hallo"));
    EXPECT_TRUE(b.engine->calls.empty());
    EXPECT_TRUE(b.lines.empty());
}

// A phrase cache that answers with one fixed path for any text and rate. The request is recorded
// before the failure is thrown, so a failed lookup still shows up in `asked`.
class FilePhrases : public PhraseCachePort {
public:
    std::filesystem::path path;
    bool fail = false;
    std::vector<std::string> asked;
    std::filesystem::path cache_file_path(const std::string& text, int rate) override {
        asked.push_back(text + "@" + std::to_string(rate));
        if (fail) throw std::runtime_error("kein Pfad");
        return path;
    }
};

TEST(Speaking, CachedPhrasesPlayInOnePieceAndOtherwiseAreSynthesized) {
    // Every test runs with a fresh temporary home.
    const std::filesystem::path dir = std::getenv("HOME");
    struct Row {
        std::string content;  // of the cache file; "-" for no file
        bool fail;
        bool cached;
    };
    // Only a readable file with content counts as a hit. An empty file, no file and a lookup that
    // throws all fall back to synthesis; in the last row the file does hold "abc", so it is the
    // exception alone that decides.
    for (const Row& r : std::vector<Row>{{std::string(5000, '\x07'), false, true},
                                         {"", false, false},
                                         {"-", false, false},
                                         {"abc", true, false}}) {
        auto phrases = std::make_shared<FilePhrases>();
        phrases->path = dir / "static_phrase.raw";
        // The rows share one path, so the file of the row before has to go, or the row without a
        // file would find the empty one left behind.
        std::filesystem::remove(phrases->path);
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before `speak` looks for it.
        if (r.content != "-") std::ofstream(phrases->path, std::ios::binary) << r.content;
        phrases->fail = r.fail;
        SpeakingBench b(phrases);
        b.engine->script = even_chunks(30);
        auto port = b.port(16000);
        VoiceBotCall call(port);
        b.manager->speak(call, std::string("Einen Moment bitte."), no_wait());
        EXPECT_EQ(phrases->asked, std::vector<std::string>{"Einen Moment bitte.@16000"});
        EXPECT_EQ(b.count_starting("[DEBUG] Erster TTS-Audiochunk abgespielt nach "), 1);
        if (r.cached) {
            // Cached audio skips the chunking: all 5000 bytes arrive in a single write, although
            // the mlx pre-roll at this rate is 6400.
            ASSERT_EQ(port->writes.size(), 1u);
            EXPECT_EQ(port->writes[0].bytes, r.content);
            EXPECT_TRUE(b.engine->calls.empty());
            EXPECT_EQ(b.count_starting("[DEBUG] Generiere Sprache für: "), 0);
            EXPECT_EQ(b.count_starting("[DEBUG] TTS erzeugt nach "), 0);
        } else {
            EXPECT_EQ(b.engine->calls, std::vector<std::string>{"stream:Einen Moment bitte."});
            EXPECT_EQ(b.count_starting("[DEBUG] Generiere Sprache für: Einen Moment bitte."), 1);
            EXPECT_EQ(b.count_starting("[DEBUG] TTS erzeugt nach "), 1);
        }
    }
}

TEST(Speaking, AFeedStreamsEvenWithoutStreamRepliesAndSkipsThePhraseCache) {
    auto phrases = std::make_shared<FilePhrases>();
    SpeakingBench b(phrases);
    b.stream_replies(false);
    b.engine->script = even_chunks(30);
    auto port = b.port();
    VoiceBotCall call(port);
    // The tokenizer gives one token per character. No text is put into the feed, because the
    // scripted engine plays its chunks without reading it and only notes that it was given a feed.
    auto feed = std::make_shared<tts::qwen::TextFeed>([](const std::string& t) { return std::vector<int64_t>(t.size(), 1); });
    b.manager->speak(call, TtsText(feed), no_wait());
    EXPECT_EQ(b.engine->calls, std::vector<std::string>{"stream:feed"});
    EXPECT_TRUE(phrases->asked.empty());
    EXPECT_EQ(b.count_starting("[DEBUG] Generiere Sprache live aus dem LLM-Text..."), 1);
}

TEST(Speaking, WholeSynthesisWithoutStreamReplies) {
    SpeakingBench b;
    b.stream_replies(false);
    b.engine->whole_bytes = 1000;  // shorter than the pre-roll: written at once all the same
    auto port = b.port();
    VoiceBotCall call(port);
    b.manager->speak(call, std::string("Danke."), no_wait());
    EXPECT_EQ(b.engine->calls, std::vector<std::string>{"synthesize:Danke."});
    ASSERT_EQ(port->writes.size(), 1u);
    EXPECT_EQ(port->writes[0].bytes.size(), 1000u);
}

TEST(Speaking, WithoutPcm16WriterTheLibraryWriteAndEightThousandBytesASecond) {
    auto phrases = std::make_shared<FilePhrases>();
    SpeakingBench b(phrases);
    b.engine->mlx = true;
    b.engine->script = even_chunks(40, 800);  // 0.1 s each at 8000 bytes a second
    auto port = b.port(8000, false);
    VoiceBotCall call(port);
    b.manager->speak(call, std::string("Hallo"), no_wait());
    // The cache is not consulted on a port without a PCM16 writer, even though one is configured.
    EXPECT_TRUE(phrases->asked.empty());
    ASSERT_FALSE(port->writes.empty());
    for (const auto& w : port->writes) EXPECT_FALSE(w.pcm16);
    // 8000 bytes a second: 0.2 s of pre-roll is 1600 bytes, two chunks.
    EXPECT_EQ(port->writes[0].bytes.size(), 1600u);
    // The fake clock stands at 1000 and the script has no pauses, so playback ends 4 s later: 40
    // chunks of 800 bytes make 32000, at 8000 a second.
    EXPECT_NEAR(call.playback_end.load(), 1000.0 + 32000.0 / 8000.0, 1e-9);
    EXPECT_EQ(port->flushes, 0);  // no transmit buffer object
    EXPECT_EQ(b.count_starting("[DEBUG] TTS erzeugt nach 0.00 s; Audio: 4.00 s; Unterläufe: 0 (0.00 s)."), 1);
}

TEST(Speaking, AnUtteranceShorterThanThePreRollIsWrittenWhenSynthesisEnds) {
    SpeakingBench b;
    b.engine->mlx = false;
    // 800 bytes are 0.05 s, far below the pre-roll of 1.5 s. The end of synthesis has to release
    // what is held back, or short answers would stay silent.
    b.engine->script = even_chunks(5);
    auto port = b.port();
    VoiceBotCall call(port);
    b.manager->speak(call, std::string("Ja."), no_wait());
    ASSERT_EQ(port->writes.size(), 1u);
    EXPECT_EQ(port->writes[0].bytes.size(), 800u);
    EXPECT_EQ(port->flushes, 1);
}

TEST(Speaking, WithTheMlxPreRollQueuedTheFirstChunkGoesOutAtOnce) {
    SpeakingBench b;
    b.engine->script = even_chunks(3);
    auto port = b.port();
    // The queued 0.2 s cover the whole mlx pre-roll, so nothing is held back and the three chunks
    // become three writes.
    port->queue_seconds(0.2);
    VoiceBotCall call(port);
    b.manager->speak(call, std::string("Ja."), no_wait());
    EXPECT_EQ(port->writes.size(), 3u);
}

// At 8000 Hz 3200 bytes are 0.2 s and 2000 bytes 0.125 s; each pause puts a
// chunk that far past the projected end of playback.
TEST(Speaking, UnderrunsAreGapsOverFortyMillisecondsAndTheHintComesOnce) {
    SpeakingBench b;
    // The second chunk comes at 0.24 s, 0.04 s after playback ran dry at 0.2 s, which is not over
    // the limit. It plays until 0.365 s; the third comes at 0.415 s and the fourth at 0.59 s, each
    // 0.05 s late and counted. The last follows without a pause. That gives 0.59 s of generation,
    // 11200 bytes or 0.70 s of audio, and 0.10 s of gaps.
    b.engine->script = {{0, 3200}, {0.2 + 0.04, 2000}, {0.125 + 0.05, 2000}, {0.125 + 0.05, 2000}, {0, 2000}};
    auto port = b.port();
    VoiceBotCall call(port);
    b.manager->speak(call, std::string("Hallo"), no_wait());
    EXPECT_EQ(port->writes.size(), 5u);
    EXPECT_EQ(b.count_starting("[DEBUG] TTS-Streaming-Unterlauf: 0.05 s Audiopause."), 2);
    EXPECT_EQ(b.count_starting("Hinweis: TTS-Streaming-Unterlauf erkannt (Audio stockt). Falls die Stimme abgehackt "
                               "klingt, bitte unter 'Sprachausgabe (TTS)' 'Frühe Sprachausgabe' deaktivieren."),
              1);
    EXPECT_EQ(b.count_starting("[DEBUG] TTS erzeugt nach 0.59 s; Audio: 0.70 s; Unterläufe: 2 (0.10 s)."), 1);
}

TEST(Speaking, BargeInEmptiesTheBufferAndReturnsWithoutWaiting) {
    SpeakingBench b;
    b.engine->script = even_chunks(60);
    InterruptEvent barge_in;
    b.engine->after_emit = [&](int n) {
        // The event is set after chunk 30 has been delivered, so that chunk is still written and
        // chunk 31 is the first to be dropped.
        if (n == 30) barge_in.set();
    };
    auto port = b.port();
    port->receive_discard = true;
    VoiceBotCall call(port);
    VoiceBotManager::SpeakOptions o;
    o.interrupt_event = &barge_in;
    b.manager->speak(call, std::string("Hallo"), o);
    // The pre-roll of 20 chunks plus 10 single ones are the 30 chunks before the interruption.
    EXPECT_EQ(port->written_bytes(), 3200u + 10 * 160u);
    EXPECT_EQ(port->out_discards, 1);
    // Audio received from the caller is kept here, unlike after a full playback wait, so the words
    // that interrupted the bot are not thrown away.
    EXPECT_EQ(port->in_discards, 0);
    EXPECT_EQ(port->flushes, 0);
    EXPECT_TRUE(b.clock->steps.empty());
    EXPECT_EQ(b.count_starting("[DEBUG] TTS erzeugt nach "), 0);
}

TEST(Speaking, WaitingPlaysOutThenDropsTheCallerAudio) {
    SpeakingBench b;
    b.engine->script = even_chunks(20);  // 0.2 s at 8000 Hz
    auto port = b.port();
    port->receive_discard = true;
    VoiceBotCall call(port);
    b.manager->speak(call, std::string("Hallo"));
    double waited = 0;
    for (double s : b.clock->steps) waited += s;
    // The wait covers the 0.2 s of queued audio and a tail of 0.04 s. Only after it is the
    // received audio discarded, once.
    EXPECT_NEAR(waited, 0.2 + 0.04, 1e-9);
    EXPECT_EQ(port->in_discards, 1);
    EXPECT_EQ(b.manager->audio_debug_of(call).phase, "playing");
}

TEST(Speaking, WithoutWaitTheAudioStaysQueued) {
    SpeakingBench b;
    b.engine->script = even_chunks(20);
    auto port = b.port();
    port->receive_discard = true;
    VoiceBotCall call(port);
    b.manager->speak(call, std::string("Hallo"), no_wait());
    EXPECT_TRUE(b.clock->steps.empty());
    EXPECT_EQ(port->in_discards, 0);
    EXPECT_NEAR(port->pending_out_seconds(), 0.2, 1e-9);
}

TEST(Speaking, ASynthesisErrorKeepsTheWrittenAudioAndLogsTheError) {
    SpeakingBench b;
    b.engine->script = even_chunks(30);
    // The engine fails after its 30 chunks have been emitted, so the error meets audio that is
    // already at the port. That audio is neither discarded nor flushed, and the playback wait is
    // skipped.
    b.engine->fail_with = "Engine kaputt";
    auto port = b.port();
    VoiceBotCall call(port);
    b.manager->speak(call, std::string("Hallo"));
    EXPECT_EQ(port->written_bytes(), 30u * 160u);
    EXPECT_EQ(port->out_discards, 0);
    EXPECT_EQ(port->flushes, 0);
    EXPECT_TRUE(b.clock->steps.empty());
    const auto messages = b.messages();
    // The error as staff read it, without stack frames.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Fehler bei TTS-Erzeugung/Wiedergabe: Engine kaputt"),
              messages.end());
}

TEST(Speaking, WithoutALoadedEngineTheSlotErrorIsLogged) {
    // The bench is built without a phrase cache and without an engine. The failure ends up in the
    // log and does not leave `speak` as an exception.
    SpeakingBench b(nullptr, false);
    auto port = b.port();
    VoiceBotCall call(port);
    b.manager->speak(call, std::string("Hallo"));
    const auto messages = b.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Fehler bei TTS-Erzeugung/Wiedergabe: Kein TTS-Modell geladen."), 1);
    EXPECT_TRUE(port->writes.empty());
}

TEST(Speaking, SpeakingAgainFromInsideAnUtteranceFailsInsteadOfHanging) {
    SpeakingBench b;
    b.engine->script = even_chunks(30);
    auto port = b.port();
    VoiceBotCall call(port);
    std::string inner_error;
    b.engine->after_emit = [&](int n) {
        // The hook runs while the outer utterance is still being generated. Acting on the first
        // chunk only keeps the attempt from being repeated for the other 29.
        if (n != 1) return;
        try {
            b.manager->speak(call, std::string("Noch etwas"), no_wait());
        } catch (const std::logic_error& e) {
            inner_error = e.what();
        }
    };
    b.manager->speak(call, std::string("Hallo"), no_wait());
    EXPECT_FALSE(inner_error.empty());
    // The outer utterance plays to its end, and the refused inner one has added no bytes.
    EXPECT_EQ(port->written_bytes(), 30u * 160u);
}

// One call's long wait for playback never holds another call's greeting.
TEST(Speaking, UtterancesOfDifferentCallsDoNotWaitForEachOther) {
    VoiceBotManagerOptions o;
    o.write_line = [](std::string_view) {};
    auto clock = std::make_shared<testing::FakeClock>();
    auto engine = std::make_shared<testing::ScriptedEngine>(clock);
    engine->script = even_chunks(20);
    o.speech_engine = engine;
    InterruptEvent release;
    std::atomic<bool> first_waiting{false};
    // The first call's wait holds until released, then plays out on the clock.
    o.playback_wait_step = [&](double s, const InterruptEvent*, const RunSignal&) {
        first_waiting = true;
        release.wait_for(std::chrono::seconds(5));
        clock->advance(s);
    };
    // Manager, engine and both ports have to read the same clock, otherwise the end of playback
    // computed by one would mean nothing to the others.
    o.monotonic = [clock] { return clock->now(); };
    VoiceBotManager manager(std::move(o));
    auto port_a = std::make_shared<FakeCallPort>(clock);
    auto port_b = std::make_shared<FakeCallPort>(clock);
    VoiceBotCall a(port_a), b(port_b);
    // This call keeps the default wait and so enters the wait step above, while the second call
    // must use `no_wait` or it would be held there as well.
    std::thread first([&] { manager.speak(a, std::string("Erster Anruf")); });
    while (!first_waiting) std::this_thread::yield();
    manager.speak(b, std::string("Zweiter Anruf"), no_wait());
    EXPECT_EQ(port_b->written_bytes(), 20u * 160u);
    release.set();
    // The thread uses the manager and the locals by reference, so it has to be joined before they
    // go out of scope.
    first.join();
}

}  // namespace
}  // namespace orvane::voicebot
