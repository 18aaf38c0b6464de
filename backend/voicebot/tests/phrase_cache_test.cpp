// The phrase cache on a stand-in engine: the file names Python computes for
// the same configuration, one synthesis for every missing rate, what counts
// as missing, which settings change the names, the folder and its
// environment, and the read-through lookup.
#include "voicebot/phrase_cache.h"
#include "voicebot/voicebot_manager.h"

#include "fake_tts_engines.h"

#include "orvane/testing/isolated_home.h"
#include "tts/shaping/time_scaler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <unistd.h>

namespace orvane::voicebot {
namespace {

namespace fs = std::filesystem;
using testing::FakeStreamingEngine;

constexpr const char* kQwen = "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice";
// The blanks at both ends belong to the text: they go into the file name and reach the engine, so
// trimming the constant would break the names below.
const std::string kText = "  Guten Tag, Praxis M\xc3\xbcller!  ";
// From tests/golden/phrase_file_names.py (Python's json and hashlib).
constexpr const char* kName8k = "static_98a5fc9f31e865e148d6a883bb8b30f9eff71115074e98fbc85afaccdc86b806.raw";
constexpr const char* kName16k = "static_ce23a332ee60d317e4729935face08e538d61b1a698afa7d07c536dc11218858.raw";

// A missing file reads as an empty string and does not throw, so a comparison with expected audio
// simply fails.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder that does not exist counts as empty; directory_iterator would throw on it.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// The two file names above are hashes over these settings, so a changed value here needs newly
// computed names. The umlauts and the four-byte character make the names match only if both
// languages write such text the same way before hashing.
VoiceBotConfigModel fixture_config() {
    VoiceBotConfigModel c;
    c.ttsModel = kQwen;
    c.ttsModelPaths = {{kQwen, "/modelle/Stimme \xc3\xa4"}, {"A/b", "/x"}};
    c.ttsSpeaker = "de_female_1";
    c.ttsProvider = "qwen";
    c.ttsPreviewText = "Gr\xc3\xbc\xc3\x9f Gott \xf0\x9f\x98\x80";
    c.ttsSpeed = 1.0;
    c.sttLanguage = "de";
    c.greetingText = "Hallo";  // not part of the key
    return c;
}

class PhraseCacheTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        folder = home() / "previews";
        make_manager(folder);
    }

    // An empty path leaves the choice of the folder to the environment. The engine belongs to the
    // fixture, so its recorded calls carry on when a test makes a second manager.
    void make_manager(const fs::path& preview_directory) {
        manager.reset();
        VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        o.preview_directory = preview_directory;
        manager = std::make_unique<VoiceBotManager>(o);
        use(fixture_config());
        // The hold lasts until the engine is in its slot; taking the engine out below is done
        // under one too.
        auto hold = manager->hold_tts();
        manager->put_tts_engine(engine);
    }
    void use(const VoiceBotConfigModel& c) { manager->replace_config(std::make_shared<VoiceBotConfigModel>(c)); }
    // A running total for the whole test, so the expected numbers below add up over the steps.
    int syntheses() const { return static_cast<int>(engine->calls.size()); }
    // What the manager's own conversion makes of the engine's audio.
    std::string expected_pcm(int rate, double speed = 1.0) const {
        // The speed is applied at the engine's own rate, and only the stretched samples are
        // converted to the rate of the call.
        const auto scaled = tts::shaping::stretch_audio(engine->audio.waveform.samples, engine->audio.sample_rate, speed);
        return VoiceBotManager::pcm16_audio({Waveform{scaled, {}}}, engine->audio.sample_rate, rate);
    }
    // A separate object on the same manager and folder: it finds the files that the manager's own
    // cache has written.
    PhraseCache cache() { return PhraseCache(*manager, folder); }

    fs::path folder;
    std::shared_ptr<FakeStreamingEngine> engine = std::make_shared<FakeStreamingEngine>();
    std::unique_ptr<VoiceBotManager> manager;
};

TEST_F(PhraseCacheTest, PrecachingWritesExactlyThePythonNamesWithOneSynthesis) {
    EXPECT_EQ(manager->phrase_cache().cache_file_path(kText, 8000), folder / kName8k);
    EXPECT_EQ(manager->phrase_cache().cache_file_path(kText, 16000), folder / kName16k);

    manager->precache_phrase(kText);
    // Comparing the whole set also shows that no temporary file is left beside the two phrases.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{kName8k, kName16k}));
    EXPECT_EQ(read(folder / kName8k), expected_pcm(8000));
    EXPECT_EQ(read(folder / kName16k), expected_pcm(16000));
    // Twice the rate means twice the 16-bit samples: 0.1 s takes 1600 bytes at 8000 and 3200 at
    // 16000.
    EXPECT_EQ(read(folder / kName16k).size(), 2 * read(folder / kName8k).size());
    ASSERT_EQ(syntheses(), 1);
    EXPECT_EQ(engine->calls[0].text, kText);  // untrimmed
    // The configuration says de_female_1; the name is mapped to one of the engine's voices before
    // the call.
    EXPECT_EQ(engine->calls[0].speaker, "serena");

    // Stored phrases are never made again.
    manager->precache_phrase(kText);
    EXPECT_EQ(syntheses(), 1);
}

TEST_F(PhraseCacheTest, OnlyMissingOrEmptyRatesAreMadeFromOneSynthesis) {
    manager->precache_phrase(kText);
    const std::string kept = read(folder / kName8k);

    fs::remove(folder / kName16k);
    manager->precache_phrase(kText);
    // One synthesis for the first pre-caching and one for the removed rate.
    EXPECT_EQ(syntheses(), 2);
    EXPECT_EQ(names_in(folder), (std::set<std::string>{kName8k, kName16k}));
    EXPECT_EQ(read(folder / kName16k), expected_pcm(16000));
    EXPECT_EQ(read(folder / kName8k), kept);

    // An empty file holds no phrase: a call would synthesise anyway.
    std::ofstream(folder / kName8k, std::ios::trunc).close();
    manager->precache_phrase(kText);
    EXPECT_EQ(syntheses(), 3);
    EXPECT_EQ(read(folder / kName8k), kept);
}

TEST_F(PhraseCacheTest, BlankTextsAreSkipped) {
    for (const std::string blank : {"", "   ", "\n\t "}) {
        manager->precache_phrase(blank);
        // The lookup follows the same rule as pre-caching: blank text gives empty audio and no
        // synthesis, and the folder is not even created.
        EXPECT_EQ(cache().get_cached_audio(blank, 8000), "");
    }
    EXPECT_EQ(syntheses(), 0);
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PhraseCacheTest, EverySettingOfTheVoiceChangesEveryKeyAndNothingElseDoes) {
    const auto key = [&](const VoiceBotConfigModel& c, int rate) { return phrase_cache_key(c, kText, rate); };
    const VoiceBotConfigModel base = fixture_config();
    // Each entry changes one setting on a fresh copy of the base, so a failure names the setting
    // that no longer reaches the key.
    const std::vector<std::pair<std::string, std::function<void(VoiceBotConfigModel&)>>> changes = {
        {"ttsSpeed 1.1", [](auto& c) { c.ttsSpeed = 1.1; }},
        {"ttsSpeaker", [](auto& c) { c.ttsSpeaker = "ryan"; }},
        {"ttsModel", [](auto& c) { c.ttsModel = "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice"; }},
        {"ttsModelPaths", [](auto& c) { c.ttsModelPaths[kQwen] = "/anders"; }},
        {"ttsProvider", [](auto& c) { c.ttsProvider = "orpheus"; }},
        {"ttsPreviewText", [](auto& c) { c.ttsPreviewText = "Hallo"; }},
        {"sttLanguage", [](auto& c) { c.sttLanguage = "en"; }},
    };
    for (const auto& [what, change] : changes) {
        VoiceBotConfigModel c = base;
        change(c);
        for (const int rate : kPhraseRates) EXPECT_NE(key(c, rate), key(base, rate)) << what << " " << rate;
    }
    // These settings do not shape the audio. If they entered the key, a new greeting would make
    // all stored phrases look missing.
    VoiceBotConfigModel other = base;
    other.greetingText = "Anders";
    other.sipHost = "10.0.0.9";
    other.speechThreshold = 900;
    for (const int rate : kPhraseRates) EXPECT_EQ(key(other, rate), key(base, rate));
    EXPECT_NE(key(base, 8000), key(base, 16000));
    EXPECT_NE(phrase_cache_key(base, kText + " "), key(base, 8000));  // the text as given

    // A faster voice is stored stretched, under its own names.
    VoiceBotConfigModel fast = base;
    fast.ttsSpeed = 1.1;
    // The name is worked out from the configuration in force at the time of the call, so the
    // running manager needs no restart to switch to the new files.
    use(fast);
    manager->precache_phrase(kText);
    EXPECT_EQ(read(manager->phrase_cache().cache_file_path(kText, 8000)), expected_pcm(8000, 1.1));
    EXPECT_FALSE(fs::exists(folder / kName8k));
}

TEST_F(PhraseCacheTest, FolderFollowsLocalAppDataAtEveryUse) {
    make_manager({});
    // The working directory belongs to the whole process, so it is put back at the end for the
    // tests that follow.
    const fs::path cwd = fs::current_path();
    fs::create_directories(home() / "work");
    // Moving into the isolated home keeps the relative folder used further down out of the real
    // working directory.
    fs::current_path(home() / "work");
    ::unsetenv("LOCALAPPDATA");
    EXPECT_EQ(manager->phrase_cache().cache_file_path(kText, 8000), home() / ".cache" / "Orvane" / "tts_previews" / kName8k);

    // Set but empty: the folder is relative to the working directory.
    ::setenv("LOCALAPPDATA", "", 1);
    EXPECT_EQ(manager->phrase_cache().cache_file_path(kText, 8000), fs::path("Orvane") / "tts_previews" / kName8k);
    manager->precache_phrase(kText);
    // Looked up by its absolute path, which shows that the relative folder was resolved against
    // the working directory.
    EXPECT_EQ(names_in(home() / "work" / "Orvane" / "tts_previews"), (std::set<std::string>{kName8k, kName16k}));

    ::setenv("LOCALAPPDATA", (home() / "local").c_str(), 1);
    // Still the same manager: the variable is read again for each path and not kept from
    // construction.
    EXPECT_EQ(manager->phrase_cache().cache_file_path(kText, 16000), home() / "local" / "Orvane" / "tts_previews" / kName16k);
    ::unsetenv("LOCALAPPDATA");
    fs::current_path(cwd);
}

TEST_F(PhraseCacheTest, FailuresReachTheCallerAndKeepWhatWasWritten) {
    // The wide-band name is taken by a folder: the narrow-band file stays.
    fs::create_directories(folder / kName16k);
    // One synthesis serves both rates and the narrow-band file is written first, so the error at
    // the second name comes when the first is already complete.
    EXPECT_ANY_THROW(manager->precache_phrase(kText));
    EXPECT_EQ(read(folder / kName8k), expected_pcm(8000));
    // remove() deletes a folder only when it is empty, so this would throw if the failed write had
    // left something inside.
    fs::remove(folder / kName16k);
    manager->precache_phrase(kText);
    // The failed attempt used one synthesis and the retry another, for the wide-band rate alone.
    EXPECT_EQ(syntheses(), 2);
    EXPECT_EQ(read(folder / kName16k), expected_pcm(16000));

    // Without an engine nothing is written.
    fs::remove_all(folder);
    {
        // The hold ends with this block, before the next pre-caching starts.
        auto hold = manager->hold_tts();
        manager->take_tts_engine();
    }
    EXPECT_ANY_THROW(manager->precache_phrase(kText));
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PhraseCacheTest, ReadThroughLookupStoresAMissAndServesAHit) {
    PhraseCache phrases = cache();
    const std::string first = phrases.get_cached_audio(kText, 16000);
    EXPECT_EQ(first, expected_pcm(16000));
    EXPECT_EQ(syntheses(), 1);
    // A lookup stores just the rate it was asked for, while pre-caching fills both.
    EXPECT_EQ(names_in(folder), (std::set<std::string>{kName16k}));
    EXPECT_EQ(phrases.get_cached_audio(kText, 16000), first);
    EXPECT_EQ(syntheses(), 1);
    // The key is the file name without its frame: "static_" is 7 characters, then come 64 hex
    // digits, and ".raw" is left off.
    EXPECT_EQ(phrases.greeting_cache_key(kText, 16000), std::string(kName16k).substr(7, 64));
}

}  // namespace
}  // namespace orvane::voicebot
