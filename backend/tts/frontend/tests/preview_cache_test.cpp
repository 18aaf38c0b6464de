/*
 * Exercises the cache that makes spoken previews and keeps them as WAV files. prepare queues
 * speakers, a worker thread runs the synthesiser and stores the result, status and read report on
 * it, and retain restricts which previews may exist. The fixture plugs in a scripted synthesiser
 * and a log collector, each behind a mutex because the worker calls them while the test thread
 * looks at them. Tests control the timing by holding a speaker in the synthesiser or stalling the
 * write hook, then poll status until nothing is queued or generating. Results are compared as
 * states, recorded calls, log lines and files.
 */
#include "tts/frontend/tts_front_end.h"

#include "audio_test_support.h"
#include "orvane/testing/child_process.h"
#include "orvane/testing/isolated_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace orvane::tts::frontend;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// A stand-in synthesiser: 1.5 s of a tone per preview, a script of failures
// and a gate that holds a speaker's synthesis until the test opens it.
class StandInSynthesiser {
public:
    PreviewAudio operator()(const TtsSettings&, const std::string& speaker) {
        std::unique_lock lock(mutex_);
        // Recorded before the gate, so that wait_for_call can see a speaker whose synthesis is
        // still being held. The wait below gives up the mutex, which lets release and calls get in
        // meanwhile.
        calls_.push_back(speaker);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_.contains(speaker); });
        if (speaker == "broken") throw std::runtime_error("Modell nicht geladen");
        // An empty text makes the cache fall back on the name of the exception type.
        if (speaker == "silent") throw std::runtime_error("");
        // Returned like a good result, so it is the cache that has to find the NaN and refuse the
        // audio.
        if (speaker == "nan") return {{0.1f, std::numeric_limits<float>::quiet_NaN()}, 24000};
        return {orvane::tts::shaping::test::sine(440, 24000, 36000), 24000};
    }
    // Call this before prepare; afterwards the worker may already be past the gate.
    void hold(const std::string& s) {
        std::lock_guard lock(mutex_);
        held_.insert(s);
    }
    void release(const std::string& s) {
        std::lock_guard lock(mutex_);
        held_.erase(s);
        // The worker and the test wait on the same condition variable for different things, so
        // notify_one could wake the wrong one.
        changed_.notify_all();
    }
    // Looks at the whole list of calls, so a call made earlier satisfies it at once. A failed
    // ASSERT leaves this helper but not the test that called it.
    void wait_for_call(const std::string& s) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return std::count(calls_.begin(), calls_.end(), s) > 0; })) << s;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    std::vector<std::string> calls_;
};

class PreviewCacheTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        // The base comes first because the cache folder below is taken from home().
        IsolatedHomeTest::SetUp();
        // The lambda refers to the fixture's synthesiser instead of handing over a copy: its mutex
        // makes it uncopyable, and the tests need to see the calls the worker made.
        cache = std::make_unique<PreviewCache>([this](const TtsSettings& s, const std::string& sp) { return synth(s, sp); },
                                               [this](const std::string& line) {
                                                   std::lock_guard lock(log_mutex);
                                                   log.push_back(line);
                                               },
                                               home() / "previews");
    }
    void TearDown() override {
        // Ends the worker while the home folder and the objects its callbacks use are still there.
        cache.reset();
        IsolatedHomeTest::TearDown();
    }
    // Waits until no preview of `speakers` is queued or being made.
    std::vector<PreviewJob> settled(const TtsSettings& s, const std::vector<std::string>& speakers) {
        // After ten seconds the last states are returned as they are, so a stuck worker shows up
        // as a failed comparison and not as a test that hangs.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto st = cache->status(s, speakers);
            const bool busy = std::any_of(st.begin(), st.end(), [](const PreviewJob& j) {
                return j.state == "queued" || j.state == "generating";
            });
            if (!busy || std::chrono::steady_clock::now() > deadline) return st;
            std::this_thread::sleep_for(5ms);
        }
    }
    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex);
        return log;
    }
    // Declared before the cache, as are the log and its mutex, so they outlive it: members are
    // destroyed in reverse order and the worker uses all three.
    StandInSynthesiser synth;
    std::mutex log_mutex;
    std::vector<std::string> log;
    std::unique_ptr<PreviewCache> cache;
};

std::vector<std::string> states(const std::vector<PreviewJob>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.state);
    return out;
}

TEST(PreviewCacheFolder, DefaultFolderFollowsLocalAppData) {
    ::unsetenv("LOCALAPPDATA");
    const char* home = std::getenv("HOME");
    // Empty callbacks will do, because these caches are asked for their folder and nothing else.
    EXPECT_EQ(PreviewCache({}, {}).directory, fs::path(home) / ".cache" / "Orvane" / "tts_previews");
    ::setenv("LOCALAPPDATA", "/data/local", 1);
    EXPECT_EQ(PreviewCache({}, {}).directory, fs::path("/data/local/Orvane/tts_previews"));
    // Set but empty still counts as set, as the voice bot expects.
    ::setenv("LOCALAPPDATA", "", 1);
    EXPECT_EQ(PreviewCache({}, {}).directory, fs::path("Orvane/tts_previews"));
    // LOCALAPPDATA is still set at this point, to an empty text, and the explicit folder wins over
    // it.
    EXPECT_EQ(PreviewCache({}, {}, "/x").directory, fs::path("/x"));
    ::unsetenv("LOCALAPPDATA");
}

// File names checked against Python: hashlib.sha256(json.dumps(identity |
// {"speaker": s, "format": "pcm16-native-v2"}, sort_keys=True).encode()).
TEST_F(PreviewCacheTest, FileNamesMatchPython) {
    TtsSettings s;
    s.ttsSpeaker = "whatever";  // not part of the name
    EXPECT_EQ(cache->path_of(s, "serena"),
              home() / "previews" / "2bcb86dd46e6d90451b1e69d8a3c820212114800caaa1b109a54a6064ff6352a.wav");
    s.ttsPreviewText = "Grüß Gott – schön, dass Sie anrufen! \U0001F4DE";
    EXPECT_EQ(cache->path_of(s, "ryan"),
              home() / "previews" / "c6624ff3a5bacb70b89a0056c0138bcb99cdcbf8dc3bace23919cb7ac1b4399f.wav");
}

TEST_F(PreviewCacheTest, FreshCacheTouchesNothing) {
    const TtsSettings s;
    EXPECT_EQ(cache->status(s, {"serena"}), (std::vector<PreviewJob>{{"serena", "missing", std::nullopt}}));
    EXPECT_FALSE(cache->read(s, "serena"));
    // Until retain is first called there is no list of allowed previews, so any speaker counts as
    // current.
    EXPECT_TRUE(cache->current(s, "anyone"));
    EXPECT_TRUE(cache->prepare(s, {}).empty());
    // Asking about previews must not create the folder.
    EXPECT_FALSE(fs::exists(home() / "previews"));
}

TEST_F(PreviewCacheTest, GeneratesOnceAndReuses) {
    TtsSettings s;
    // The answer has one entry for each name asked for, repeats included, although serena is made
    // once.
    const auto first = cache->prepare(s, {"serena", "ryan", "serena"});
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(states(settled(s, {"serena", "ryan"})), (std::vector<std::string>{"ready", "ready"}));
    EXPECT_EQ(synth.calls(), (std::vector<std::string>{"serena", "ryan"})) << "one task per speaker";
    const auto wav = cache->read(s, "ryan");
    ASSERT_TRUE(wav);
    // 36000 samples of two bytes each after a 44-byte WAV header: 72044 bytes. At 24000 samples a
    // second that is the 1.5 s named in the log line.
    EXPECT_EQ(wav->size(), 44u + 2 * 36000);
    EXPECT_EQ(wav->substr(0, 4), "RIFF");
    EXPECT_EQ(log_lines().front(), "TTS-Hörprobe (Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice, serena) gespeichert: 1.5 s Audio.");

    // A new cache over the same folder finds the files; other speakers or
    // settings outside the identity change nothing.
    cache = std::make_unique<PreviewCache>([this](const TtsSettings& a, const std::string& b) { return synth(a, b); },
                                           [](const std::string&) {}, home() / "previews");
    s.ttsSpeaker = "ryan";
    EXPECT_EQ(states(cache->prepare(s, {"serena", "ryan"})), (std::vector<std::string>{"ready", "ready"}));
    EXPECT_EQ(synth.calls().size(), 2u);
    // The preview text is part of the file name, so serena now points to a file that does not
    // exist yet, which costs a third synthesis.
    s.ttsPreviewText = "Anderer Text";
    // Queued, or already taken up (or even finished) by the worker by the
    // time the state is read: a new file either way.
    EXPECT_THAT(states(cache->prepare(s, {"serena"})).front(), ::testing::AnyOf("queued", "generating", "ready"));
    settled(s, {"serena"});
    EXPECT_EQ(synth.calls().size(), 3u);
}

TEST_F(PreviewCacheTest, FailuresAreRecordedAndRetriedOnRequest) {
    const TtsSettings s;
    cache->prepare(s, {"broken", "silent", "nan"});
    const auto st = settled(s, {"broken", "silent", "nan"});
    EXPECT_EQ(st[0], (PreviewJob{"broken", "error", "Modell nicht geladen"}));
    EXPECT_EQ(st[1], (PreviewJob{"silent", "error", "std::runtime_error"})) << "an empty text gives the kind's name";
    EXPECT_EQ(st[2], (PreviewJob{"nan", "error", "TTS lieferte keine gueltigen Audiodaten."}));
    // The worker takes speakers in the order they were asked for, so the failure of "nan" is
    // logged last.
    EXPECT_EQ(log_lines().back(), "TTS-Vorschau (nan) fehlgeschlagen: TTS lieferte keine gueltigen Audiodaten.");

    // Without the retry flag a recorded error stands and the speaker is not queued again, so
    // settled returns at once and the call count stays at three.
    cache->prepare(s, {"broken"});
    EXPECT_EQ(settled(s, {"broken"})[0].state, "error");
    EXPECT_EQ(synth.calls().size(), 3u) << "no automatic retry";
    cache->prepare(s, {"broken"}, true);
    settled(s, {"broken"});
    EXPECT_EQ(synth.calls().size(), 4u);
    // A file that appears counts as ready whatever the entry says.
    fs::create_directories(cache->directory);
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // prepare looks for it.
    std::ofstream(cache->path_of(s, "broken")) << "RIFF";
    EXPECT_EQ(states(cache->prepare(s, {"broken"}, true)), std::vector<std::string>{"ready"});
    EXPECT_EQ(synth.calls().size(), 4u);
}

TEST_F(PreviewCacheTest, RetainDeletesOnlyPreviewFilesOutsideTheList) {
    TtsSettings s;
    cache->prepare(s, {"serena", "ryan"});
    settled(s, {"serena", "ryan"});
    const fs::path dir = cache->directory;
    const std::string stem(64, 'a');
    // The first two names have the form of a preview file, 64 lowercase hex digits plus .tmp or
    // .wav, and must go. The others each miss it in one way: another stem, capital letters, 63
    // digits, or a different extension.
    for (const std::string& name : {stem + ".tmp", stem + ".wav", std::string("library.json"), std::string("library.tmp"), std::string(64, 'A') + ".wav",
                                    std::string(63, 'a') + ".wav", stem + ".mp3"}) {
        std::ofstream(dir / name) << "x";
    }
    // The name fits the pattern but belongs to a folder, which retain has to leave alone.
    fs::create_directories(dir / (std::string(64, 'b') + ".wav"));

    cache->retain({{s, {"serena"}}});
    EXPECT_TRUE(fs::exists(cache->path_of(s, "serena")));
    EXPECT_FALSE(fs::exists(cache->path_of(s, "ryan")));
    EXPECT_FALSE(fs::exists(dir / (stem + ".tmp")));
    EXPECT_FALSE(fs::exists(dir / (stem + ".wav")));
    for (const std::string& kept : {std::string("library.json"), std::string("library.tmp"), std::string(64, 'A') + ".wav",
                                    std::string(63, 'a') + ".wav", stem + ".mp3", std::string(64, 'b') + ".wav"}) {
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    }
    // With a list in force, a speaker outside it is no longer current, and prepare reports it as
    // missing without queueing it.
    EXPECT_FALSE(cache->current(s, "ryan"));
    EXPECT_TRUE(states(cache->prepare(s, {"ryan"})) == std::vector<std::string>{"missing"}) << "not allowed: not queued";

    // An empty list allows nothing, which is the opposite of never having called retain.
    cache->retain({});
    EXPECT_FALSE(fs::exists(cache->path_of(s, "serena")));
    EXPECT_EQ(states(cache->status(s, {"serena", "ryan"})), (std::vector<std::string>{"missing", "missing"}));
    EXPECT_FALSE(cache->current(s, "serena"));
    EXPECT_TRUE(fs::exists(dir / "library.json"));
}

TEST_F(PreviewCacheTest, DroppedWorkIsNeitherMadeNorStored) {
    const TtsSettings s;
    synth.hold("serena");
    cache->prepare(s, {"serena", "ryan"});
    synth.wait_for_call("serena");
    // There is one worker, so ryan has to stay queued for as long as serena is held.
    EXPECT_EQ(states(cache->status(s, {"serena", "ryan"})), (std::vector<std::string>{"generating", "queued"}));
    // Has to return while the synthesis is still held. If retain waited for the worker, the
    // release on the next line would never be reached.
    cache->retain({});  // drops the running one and the queued one
    synth.release("serena");
    cache->retain({{s, {"vivian"}}});
    cache->prepare(s, {"vivian"});
    // Previews are made one after another, so once vivian is settled the worker is done with
    // serena too, and the checks below do not race with it.
    settled(s, {"vivian"});
    EXPECT_EQ(synth.calls(), (std::vector<std::string>{"serena", "vivian"})) << "the queued one was skipped";
    EXPECT_FALSE(fs::exists(cache->path_of(s, "serena")));
    EXPECT_EQ(cache->status(s, {"serena"})[0].state, "missing");
    for (const auto& line : log_lines()) EXPECT_EQ(line.find("serena"), std::string::npos) << line;
}

TEST_F(PreviewCacheTest, WorkerEndsWithTheCache) {
    const TtsSettings s;
    synth.hold("serena");
    cache->prepare(s, {"serena", "ryan"});
    synth.wait_for_call("serena");
    // The reset below blocks until the synthesis returns, so the gate has to be opened from
    // another thread. The pause gives the reset time to begin first.
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        synth.release("serena");
    });
    cache.reset();  // waits for the running synthesis, stores nothing more
    opener.join();
    EXPECT_EQ(synth.calls(), std::vector<std::string>{"serena"});
    // Serena's audio was finished, but after the shutdown had begun, so it is discarded and not
    // even the folder is created.
    EXPECT_FALSE(fs::exists(home() / "previews"));
}

TEST_F(PreviewCacheTest, StatusAnswersWhileAPreviewIsWrittenToASlowDisk) {
    const TtsSettings s;
    std::mutex disk;
    // Locked by the test before any work is queued, so that the worker is sure to block inside the
    // hook.
    std::unique_lock stalled(disk);
    std::atomic<bool> writing{false};
    cache->set_write_hook([&](const fs::path&) {
        // Set before the lock is tried; from then on the test knows that the worker has reached
        // the write.
        writing = true;
        std::lock_guard wait(disk);  // the disk answers once the test lets go
    });
    cache->prepare(s, {"serena"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!writing && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(writing);
    // Polls do not wait behind the write.
    for (int poll = 0; poll < 3; ++poll) {
        const auto asked = std::chrono::steady_clock::now();
        // The state stays "generating" until the file is stored. This thread holds the disk lock
        // itself, so a status call that waited for the write would never return.
        EXPECT_EQ(states(cache->status(s, {"serena"})), std::vector<std::string>{"generating"});
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    }
    stalled.unlock();
    EXPECT_EQ(states(settled(s, {"serena"})), std::vector<std::string>{"ready"});
}

TEST_F(PreviewCacheTest, ADeletedPreviewIsReportedMissingAndMadeAgain) {
    const TtsSettings s;
    // Made by this cache, or found on disk from an earlier process (a cache
    // made afresh over the same folder, as after a restart).
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "made here");
        const std::size_t calls_before = synth.calls().size();
        cache->prepare(s, {"serena"});
        ASSERT_EQ(states(settled(s, {"serena"})), std::vector<std::string>{"ready"});
        if (restarted) {
            cache.reset();
            cache = std::make_unique<PreviewCache>([this](const TtsSettings& st, const std::string& sp) { return synth(st, sp); },
                                                   [](const std::string&) {}, home() / "previews");
            EXPECT_EQ(states(cache->prepare(s, {"serena"})), std::vector<std::string>{"ready"});
        }
        fs::remove(cache->path_of(s, "serena"));
        // This call reports the loss and also queues the preview again. No prepare follows, and
        // settled would stop at a plain "missing", so the new job has to exist by the time status
        // returns.
        EXPECT_EQ(states(cache->status(s, {"serena"})).front(), "missing");
        EXPECT_EQ(states(settled(s, {"serena"})), std::vector<std::string>{"ready"});
        EXPECT_TRUE(fs::exists(cache->path_of(s, "serena")));
        // The first round makes the preview and then remakes it, two calls. In the second the file
        // is already there at the start, so only the remaking adds a call.
        EXPECT_EQ(synth.calls().size(), calls_before + (restarted ? 1 : 2));
    }
}

TEST_F(PreviewCacheTest, TemporaryFilesOfAnInterruptedWriteGoAtStart) {
    const TtsSettings s;
    const fs::path dir = home() / "previews";
    fs::create_directories(dir);
    // The fixture's cache is used here just to work out the file name the leftover has to carry.
    const std::string stem = cache->path_of(s, "serena").stem().string();
    const fs::path leftover = dir / ("." + stem + ".wav.tmpAbC123xyZ9");
    const fs::path other = dir / ".library.json.tmpAbC123xyZ9";  // not a preview's: stays
    std::ofstream(leftover) << "half a preview";
    std::ofstream(other) << "{}";
    // Nothing is prepared on the new cache, so the cleaning up has to happen while it is
    // constructed.
    cache = std::make_unique<PreviewCache>([this](const TtsSettings& a, const std::string& b) { return synth(a, b); },
                                           [](const std::string&) {}, dir);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(PreviewCacheTest, RealSpeechFromEspeak) {
    if (!orvane::testing::program_on_path("espeak-ng")) GTEST_SKIP() << "espeak-ng missing";
    const fs::path wav = home() / "espeak.wav";
    // Declared after wav, which its synthesiser captures by reference, so the cache and its worker
    // end before the path does.
    PreviewCache espeak(
        [&](const TtsSettings& settings, const std::string&) {
            if (orvane::testing::run_program({"espeak-ng", "-v", "de", "-w", wav.string(), settings.ttsPreviewText}).status != 0) {
                throw std::runtime_error("espeak-ng failed");
            }
            // The sample rate is taken from the file instead of being assumed, so the cache
            // receives whatever rate the program wrote.
            const auto audio = orvane::tts::shaping::test::read_wav(wav);
            return PreviewAudio{audio.samples, audio.rate};
        },
        [](const std::string&) {}, home() / "espeak-previews");
    const TtsSettings s;
    espeak.prepare(s, {"serena"});
    // Waits up to 1000 times 10 ms, about ten seconds. An error state does not end the loop early;
    // the read below then finds no file and the test fails there.
    for (int i = 0; i < 1000 && espeak.status(s, {"serena"})[0].state != "ready"; ++i) std::this_thread::sleep_for(10ms);
    const auto bytes = espeak.read(s, "serena");
    ASSERT_TRUE(bytes);
    // 22050 bytes are 11025 samples of 16 bits, half a second at 22050 samples a second.
    EXPECT_GT(bytes->size(), 44u + 22050);  // well over half a second of speech
}

}  // namespace
