// The manager's voice library: accepting and restoring a configuration,
// the background preparation, making previews on a scripted engine (calls
// first, the second manager, progress lines), waiting for them, the status
// snapshot and serving a stored preview.
#include "voicebot/voicebot_manager.h"

#include "orvane/testing/error_of.h"
#include "orvane/testing/isolated_home.h"
#include "speech_server/http/message.h"
#include "tts/frontend/voice_identity.h"
#include "tts/shaping/audio_stream_cancelled.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvane::voicebot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::error_of;

// Index 0 is the larger model and index 1 the smaller, so the list itself runs large to small. The
// ordering test below depends on this: small first can only come from the manager's own sorting.
const std::string kLarge(tts::frontend::QWEN_MODELS[0]);
const std::string kSmall(tts::frontend::QWEN_MODELS[1]);
const std::string kOrpheus(tts::frontend::ORPHEUS_MODELS[0]);

// Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes as
// given, which the case with the invalid UTF-8 byte needs.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
// A missing file reads as an empty string instead of throwing, so a test that compares contents
// fails with a plain mismatch.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Speaks every text as a short tone after `steps` polls of `cancelled`;
// each step can be watched (`on_step`), and syntheses can be held back
// one by one (`gated`, released with `release`).
struct ScriptedEngine : StreamingTtsEngine {
    // Guards the gate (permits, started) and the list of finished speakers. steps, fail, gated and
    // on_step are set by a test before it starts a preparation, because the synthesizing thread
    // reads most of them without the lock.
    std::mutex lock;
    std::condition_variable changed;
    int steps = 3;
    std::string fail;
    bool gated = false;
    int permits = 0;
    std::function<void(int)> on_step;
    std::vector<std::string> spoken;  // speakers of finished syntheses
    int started = 0;

    // Lets exactly one held synthesis pass. A permit given before any synthesis waits is kept in
    // the counter and used by the next one.
    void release() {
        std::lock_guard g(lock);
        ++permits;
        changed.notify_all();
    }
    std::vector<std::string> get_supported_speakers() override {
        return {tts::frontend::QWEN_VOICES.begin(), tts::frontend::QWEN_VOICES.end()};
    }
    std::shared_ptr<tts::qwen::TextFeed> new_feed() override { return nullptr; }
    // Order matters here: the gate, then the polled steps, then the scripted failure, and only
    // then the entry in spoken. A cancelled or failed synthesis therefore leaves no entry, and a
    // repeated one has to pass the gate again.
    SynthesizedAudio synthesize(const std::string&, const std::string& speaker, const std::string&,
                                const std::optional<std::string>&, const CancelTest& cancelled, bool) override {
        {
            std::unique_lock g(lock);
            ++started;
            if (gated) {
                // This wait does not look at cancelled, so a held synthesis goes on only after
                // release(). Tests that leave syntheses at the gate hand out the remaining permits
                // before they end.
                changed.wait(g, [&] { return permits > 0; });
                --permits;
            }
        }
        for (int i = 0; i < steps; ++i) {
            // The hook runs before the poll of the same step, so a call that begins in on_step(1)
            // can already cancel at step 1.
            if (on_step) on_step(i);
            if (cancelled && cancelled()) throw tts::shaping::AudioStreamCancelled();
        }
        if (!fail.empty()) throw std::runtime_error(fail);
        std::lock_guard g(lock);
        spoken.push_back(speaker);
        // 2400 samples at 24000 Hz are 0.1 s, the length that the "gespeichert: 0.1 s Audio." line
        // is checked for.
        return {Waveform{std::vector<float>(2400, 0.25f), {}}, 24000};
    }
    void stream(const TtsText&, const std::string&, const std::string&, const std::optional<std::string>&,
                const tts::shaping::PcmSink&, const CancelTest&, double, int) override {}
};

// A catalogue entry that is present and has no error. The last field is the error text; the entry
// "x" in the ordering test fills it and sets the flag to false.
LocalTtsModel installed(const std::string& id) { return {id, true, tts::frontend::provider_for(id), std::nullopt, std::nullopt}; }

// Runs a real manager whose model list, voices, engine loader and clock are replaced by the
// members below. The hooks read these members when they are called, not when the manager is built,
// so a test can still change them after SetUp, as long as it does so before the run that uses them
// starts.
class VoiceLibrary : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        // The weights are filler, since the loader hook returns the scripted engine whatever they
        // hold. The folder names matter: the hook records them in loads.
        for (const char* name : {"small", "large"}) {
            write(home() / name / "config.json", R"({"tts_model_type": "custom_voice"})");
            write(home() / name / "model.safetensors", std::string(64, 'w'));
        }
        manager = std::make_unique<VoiceBotManager>(options());
    }
    void TearDown() override {
        // The manager goes first, while the home folder, the engine and the members its hooks
        // refer to still exist.
        manager.reset();
        IsolatedHomeTest::TearDown();
    }

    VoiceBotManagerOptions options() {
        VoiceBotManagerOptions o;
        // Console output is dropped; the tests read the same messages through manager->logs().
        o.write_line = [](std::string_view) {};
        // Time stands still at 100.0 unless a test moves the clock, so messages that depend on
        // elapsed time appear only where a test provokes them.
        o.monotonic = [this] { return clock.load(); };
        o.preview_directory = folder();
        // Fixed answers keep the device choice independent of the hardware of the machine that
        // runs the tests.
        o.tts_platform.streaming_available = [] { return true; };
        o.tts_platform.cuda_available = [] { return false; };
        o.tts_platform.cuda_bf16_supported = [] { return false; };
        o.tts_platform.mps_available = [] { return false; };
        o.tts_platform.tts_backend = [] { return std::optional<std::string>(); };
        // Every model gets the same engine object, so engine->spoken mixes the speakers of all
        // models; loads tells which model folder was asked for.
        o.tts_loader.load_streaming = [this](const std::string& path) -> std::shared_ptr<StreamingTtsEngine> {
            std::lock_guard g(test_lock);
            loads.push_back(fs::path(path).filename().string());
            return engine;
        };
        // Counts the listing and announces it before holding it, so a test that sees the count
        // knows that the run is inside the hook. The wait gives test_lock back, which lets a
        // second run enter while the first is held.
        o.local_models = [this](const tts::frontend::TtsSettings& s) {
            std::unique_lock g(test_lock);
            ++listings;
            listing_changed.notify_all();
            listing_changed.wait(g, [&] { return !hold_listing; });
            // Language "en" finds no models. This gives two overlapping runs different results, so
            // a test can tell which of them published.
            return s.sttLanguage == "en" ? std::vector<LocalTtsModel>{} : catalog;
        };
        o.tts_voices = [this](const tts::frontend::TtsSettings& s) -> std::vector<std::string> {
            // The manager reports std::invalid_argument under the kind "ValueError"; the text
            // "kaputt" does not appear in the expected messages.
            if (s.ttsModel == broken_model) throw std::invalid_argument("kaputt");
            return voices;
        };
        return o;
    }
    fs::path folder() const { return home() / "previews"; }
    fs::path library_file() const { return folder() / "library.json"; }

    // Holds the paths of both models whichever one is selected, so switching the model alone does
    // not change ttsModelPaths.
    VoiceBotConfigModel config(const std::string& model = kSmall) const {
        VoiceBotConfigModel c;
        c.ttsModel = model;
        c.ttsProvider = tts::frontend::provider_for(model);
        c.ttsModelPaths[kSmall] = (home() / "small").string();
        c.ttsModelPaths[kLarge] = (home() / "large").string();
        return c;
    }
    // The profile preparation builds for `model` from `config()`.
    tts::frontend::TtsSettings profile(const std::string& model) const {
        // Takes defaults for all but the model and the paths. It has to match the manager's own
        // profile, because the tests pass it to path_of(), status() and voice_catalog_key() to
        // find what the manager stored.
        tts::frontend::TtsSettings p = tts::frontend::TtsSettings::model_validate(
            nlohmann::ordered_json{{"ttsModel", model}, {"ttsModelPaths", config().ttsModelPaths}});
        return p;
    }

    // Checks the condition before the deadline, so a condition that already holds succeeds at
    // once. A timeout is returned as false rather than asserted, which leaves the reaction to the
    // caller, also in helper threads.
    bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Waits for the listing and publishing only. The previews may still be in the making
    // afterwards; tests that need the files go on with wait_for_previews().
    bool prepared() { return wait_until([&] { return manager->library_state().prepared(); }); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // The marker "] [VoiceBot] " is 13 characters long, so this cuts everything up to the
        // message and the tests need not know what stands before it.
        for (const std::string& l : manager->logs()) out.push_back(l.substr(l.find("] [VoiceBot] ") + 13));
        return out;
    }
    // Compares whole messages, not parts of them, so a text must include its "[DEBUG] " prefix
    // where the message has one.
    int count(const std::string& text) const {
        const auto all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), text));
    }
    bool logged(const std::string& text) const { return count(text) > 0; }

    // Guards hold_listing, listings and loads between the test and the manager's threads. The
    // voices hook takes no lock, so voices and broken_model must be set before a preparation
    // starts.
    std::mutex test_lock;
    std::condition_variable listing_changed;
    bool hold_listing = false;
    int listings = 0;
    std::vector<LocalTtsModel> catalog{installed(kSmall)};
    std::vector<std::string> voices{"serena", "ryan"};
    std::string broken_model;
    std::vector<std::string> loads;
    std::atomic<double> clock{100.0};
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    // Declared last and so destroyed first, before the members that its hooks use.
    std::unique_ptr<VoiceBotManager> manager;
};

// --- configuration and restore ---

TEST_F(VoiceLibrary, FirstStartWritesTheDefaultLibraryAndPreparesRevisionOne) {
    // Without models there is nothing to speak, so the preparation ends with zero previews and the
    // wait succeeds at once with "Alle 0".
    catalog = {};
    manager->restore_library();
    // Compares the text exactly, which also fixes the member order and the spacing of the stored
    // file.
    EXPECT_EQ(read(library_file()),
              R"({"ttsModel": "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice", "ttsModelPaths": {}, "ttsSpeaker": "de_female_1", )"
              R"("ttsProvider": "qwen", "ttsPreviewText": "Guten Tag! Hier ist Ihre Praxisassistenz. Wie kann ich Ihnen )"
              R"(helfen?", "sttLanguage": "de", "knownVoices": {}})");
    ASSERT_TRUE(prepared());
    EXPECT_EQ(manager->library_state().revision, 1);
    EXPECT_TRUE(manager->wait_for_previews());
    EXPECT_TRUE(logged("[DEBUG] Alle 0 TTS-Hörproben sind gespeichert. Weitere Initialisierung freigegeben."));
}

TEST_F(VoiceLibrary, EqualSettingsChangeNothingAndForceRewritesKeepingPreviews) {
    VoiceBotConfigModel c = config();
    manager->configure_library(c);
    ASSERT_TRUE(prepared());
    ASSERT_TRUE(manager->wait_for_previews(nullptr, nullptr, &c));
    const fs::path stored = manager->previews().path_of(profile(kSmall), "serena");
    // With the file gone, its return shows that configure_library() wrote it: the equal settings
    // below must not bring it back, the forced call must.
    fs::remove(library_file());

    c.sipHost = "10.0.0.9";  // not a TTS setting
    manager->configure_library(c);
    EXPECT_FALSE(fs::exists(library_file()));
    EXPECT_EQ(manager->library_state().revision, 1);

    manager->configure_library(c, true);
    EXPECT_TRUE(fs::exists(library_file()));
    EXPECT_EQ(manager->library_state().revision, 2);
    ASSERT_TRUE(prepared());
    EXPECT_TRUE(fs::exists(stored));
    // The two entries are serena and ryan from the first preparation. A force raises the revision
    // and rewrites the file but finds both previews still valid.
    EXPECT_EQ(engine->spoken.size(), 2u) << "nothing spoken again";
}

TEST_F(VoiceLibrary, ANewPreviewTextDeletesStoredPreviewsAndABlankOneIsRefused) {
    VoiceBotConfigModel c = config();
    manager->configure_library(c);
    ASSERT_TRUE(prepared());
    ASSERT_TRUE(manager->wait_for_previews(nullptr, nullptr, &c));
    const fs::path stored = manager->previews().path_of(profile(kSmall), "serena");
    ASSERT_TRUE(fs::exists(stored));

    VoiceBotConfigModel blank = c;
    blank.ttsPreviewText = "   ";
    EXPECT_EQ(error_of([&] { manager->configure_library(blank); }),
              "Der Beispieltext darf nicht leer sein.");
    // The refusal comes before any change is accepted, so the revision stays at that of the first
    // configuration.
    EXPECT_EQ(manager->library_state().revision, 1);

    c.ttsPreviewText = "Grüß Gott";
    manager->configure_library(c);
    // Checked without waiting for the new preparation: the old preview must be gone by the time
    // configure_library() returns.
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_NE(read(library_file()).find("\"ttsPreviewText\": \"Grüß Gott\""), std::string::npos);
}

TEST_F(VoiceLibrary, ABadStoredLibraryIsLoggedRecordedAndLeftAlone) {
    struct Case {
        std::string text, kind;
    };
    // One case per way of failing: valid JSON that is not an object, a known voice that is not a
    // string, JSON cut short, a byte that is not UTF-8, and an empty preview text that only the
    // settings check refuses.
    for (const Case& c : {Case{"[1]", "ValueError"},
                          Case{R"({"knownVoices": {"k": ["serena", 3]}})", "ValueError"},
                          Case{R"({"ttsModel": )", "JSONDecodeError"},
                          Case{"{\"ttsModel\": \"\xff\"}", "UnicodeDecodeError"},
                          Case{R"({"ttsPreviewText": ""})", "ValidationError"}}) {
        SCOPED_TRACE(c.text);
        // A fresh manager for each case, since errors and log lines of the previous case would
        // otherwise add up and break the count of one.
        manager = std::make_unique<VoiceBotManager>(options());
        write(library_file(), c.text);
        manager->restore_library();
        EXPECT_TRUE(logged("TTS-Bibliothek konnte nicht geladen werden: " + c.kind + "."));
        const VoiceLibraryState state = manager->library_state();
        ASSERT_EQ(state.errors->size(), 1u);
        EXPECT_EQ(state.errors->front(), (LibraryError{"Bibliothek", "Laden fehlgeschlagen: " + c.kind}));
        // Revision 0 means that no configuration was accepted; a successful first restore gives 1.
        EXPECT_EQ(state.revision, 0);
        EXPECT_FALSE(state.configured());
        EXPECT_EQ(read(library_file()), c.text);
        // The recorded load error blocks the start with its own text, even though no preparation
        // ever ran.
        EXPECT_EQ(error_of([&] { manager->wait_for_previews(); }),
                  "Voice-Bot-Start blockiert: TTS-Hörproben unvollständig. Bibliothek: Laden fehlgeschlagen: " + c.kind);
    }
}

TEST_F(VoiceLibrary, AStoredModelAloneTakesDefaultsAndKeepsAllSevenMembers) {
    catalog = {};
    write(library_file(), R"({"ttsModel": "canopylabs/3b-de-ft-research_release"})");
    manager->restore_library();
    ASSERT_TRUE(prepared());
    // Parsed as ordered_json, because the plain json type would sort the keys and hide the stored
    // order.
    const auto data = nlohmann::ordered_json::parse(read(library_file()));
    std::vector<std::string> keys;
    for (const auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ttsModel", "ttsModelPaths", "ttsSpeaker", "ttsProvider",
                                              "ttsPreviewText", "sttLanguage", "knownVoices"}));
    // The provider follows from the stored model; it is not the "qwen" that a first start writes.
    EXPECT_EQ(data["ttsProvider"], "orpheus");
    EXPECT_EQ(data["knownVoices"], nlohmann::ordered_json::object());
}

TEST_F(VoiceLibrary, PreparePreviewsPutsTheSelectedVoiceFirst) {
    voices = {"serena", "ryan", "vivian"};
    VoiceBotConfigModel c = config();
    engine->gated = true;  // nothing is stored while we look
    c.ttsSpeaker = "de_male_1";
    auto jobs = manager->prepare_previews(c);
    // The alias "de_male_1" stands for ryan, who moves to the front while serena and vivian keep
    // their order. An unknown speaker, as below, leaves the list as the hook gave it.
    EXPECT_EQ(manager->preview_speakers(), (std::vector<std::string>{"ryan", "serena", "vivian"}));
    EXPECT_EQ(jobs.front().speaker, "ryan");
    c.ttsSpeaker = "nobody";
    manager->prepare_previews(c);
    EXPECT_EQ(manager->preview_speakers(), voices);
    for (int i = 0; i < 3; ++i) engine->release();
}

// --- preparation ---

TEST_F(VoiceLibrary, ThreeModelsAreOrderedSmallFirstThenById) {
    // Listed large before small on purpose, so the expected order cannot come from the catalogue.
    // The entry "x" has an error and must end up among the errors, not among the models.
    catalog = {installed(kLarge), installed(kSmall), installed(kOrpheus),
               {"x", false, "qwen", std::nullopt, std::string("Modellordner fehlt")}};
    engine->gated = true;
    manager->configure_library(config());
    ASSERT_TRUE(prepared());
    const VoiceLibraryState state = manager->library_state();
    std::vector<std::string> order;
    for (const LibraryEntry& e : *state.entries) order.push_back(e.profile->ttsModel);
    EXPECT_EQ(order, (std::vector<std::string>{kSmall, kLarge, kOrpheus}));
    EXPECT_EQ(*state.errors, (std::vector<LibraryError>{{"x", "Modellordner fehlt"}}));
    const auto stored = nlohmann::ordered_json::parse(read(library_file()));
    std::vector<std::string> keys;
    for (const auto& [k, v] : stored["knownVoices"].items()) keys.push_back(k);
    // The known voices are stored in the sorted order of the models, not in that of the catalogue.
    EXPECT_EQ(keys, (std::vector<std::string>{tts::frontend::voice_catalog_key(profile(kSmall)),
                                              tts::frontend::voice_catalog_key(profile(kLarge)),
                                              tts::frontend::voice_catalog_key(profile(kOrpheus))}));
    const auto status = manager->library_status();
    ASSERT_EQ(status["models"].size(), 3u);
    EXPECT_EQ(status["models"][0]["id"], kSmall);
    EXPECT_EQ(status["models"][0]["name"], kSmall);
    EXPECT_EQ(status["models"][0]["previews"][0]["speaker"], "serena");
    EXPECT_EQ(status["errors"], (nlohmann::ordered_json::array({{{"model", "x"}, {"error", "Modellordner fehlt"}}})));
    // Three models with two voices each make six syntheses to let through.
    for (int i = 0; i < 6; ++i) engine->release();
}

// Holds both runs inside the model listing at the same time and then frees them together, so the
// older run finishes its listing after a newer revision exists.
TEST_F(VoiceLibrary, ASupersededRunPublishesNothing) {
    {
        std::lock_guard g(test_lock);
        hold_listing = true;
    }
    manager->configure_library(config());
    {
        std::unique_lock g(test_lock);
        // The second configuration must wait until the first run is inside the hook; otherwise the
        // first might never list and no overlap would be tested.
        listing_changed.wait(g, [&] { return listings == 1; });
    }
    VoiceBotConfigModel newer = config();
    newer.sttLanguage = "en";
    manager->configure_library(newer);
    {
        std::unique_lock g(test_lock);
        listing_changed.wait(g, [&] { return listings == 2; });
        hold_listing = false;
        listing_changed.notify_all();
    }
    ASSERT_TRUE(prepared());
    const VoiceLibraryState state = manager->library_state();
    EXPECT_EQ(state.revision, 2);
    EXPECT_EQ(*state.prepared_revision, 2);
    // Whichever run listed first, only the newer one (no models) published.
    EXPECT_TRUE(state.entries->empty());
    // The older run did find the small model, so "missing" shows that it did not order previews
    // either.
    EXPECT_EQ(manager->previews().status(profile(kSmall), {"serena"}).front().state, "missing");
}

TEST_F(VoiceLibrary, FailedVoiceListingKeepsKnownVoicesWithoutNewPreviews) {
    const std::string key = tts::frontend::voice_catalog_key(profile(kSmall));
    // Stores a voice, vivian, that the voices hook never returns. If she shows up in an entry, she
    // can only come from this file.
    write(library_file(), nlohmann::ordered_json{{"ttsModel", kSmall},
                                                 {"ttsModelPaths", config().ttsModelPaths},
                                                 {"knownVoices", {{key, {"vivian"}}}}}
                              .dump());
    catalog = {installed(kSmall), installed(kLarge)};
    broken_model = kSmall;
    engine->gated = true;
    manager->restore_library();
    ASSERT_TRUE(prepared());
    VoiceLibraryState state = manager->library_state();
    ASSERT_EQ(state.entries->size(), 2u);
    EXPECT_EQ(state.entries->at(0).voices, std::vector<std::string>{"vivian"});
    EXPECT_EQ(*state.errors, (std::vector<LibraryError>{{kSmall, "ValueError"}}));
    EXPECT_TRUE(logged("TTS-Stimmen (" + kSmall + ") nicht verfügbar: ValueError."));
    EXPECT_EQ(nlohmann::ordered_json::parse(read(library_file()))["knownVoices"][key], nlohmann::ordered_json({"vivian"}));
    // The known voice is listed but not spoken, while the large model, whose listing worked, has
    // its previews ordered.
    EXPECT_EQ(manager->previews().status(profile(kSmall), {"vivian"}).front().state, "missing");
    EXPECT_NE(manager->previews().status(profile(kLarge), {"serena"}).front().state, "missing");

    // Without known voices the model is left out.
    manager->edit_library([](VoiceLibraryState& s) {
        s.known_voices = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::object());
    });
    // Forced so that a new preparation runs even if the settings equal the restored ones.
    manager->configure_library(config(), true);
    ASSERT_TRUE(prepared());
    state = manager->library_state();
    ASSERT_EQ(state.entries->size(), 1u);
    EXPECT_EQ(state.entries->at(0).profile->ttsModel, kLarge);
    // The large model's two voices need two permits; surplus ones only raise the counter.
    for (int i = 0; i < 4; ++i) engine->release();
}

TEST_F(VoiceLibrary, AMissingLibraryFileAtPublishingIsALibraryError) {
    engine->gated = true;
    hold_listing = true;
    manager->configure_library(config());
    {
        std::unique_lock g(test_lock);
        listing_changed.wait(g, [&] { return listings == 1; });
        // The run is held in the listing here, after configure_library() wrote the file and before
        // publishing, so the removal hits exactly that gap.
        fs::remove(library_file());
        hold_listing = false;
        listing_changed.notify_all();
    }
    ASSERT_TRUE(prepared());
    const VoiceLibraryState state = manager->library_state();
    EXPECT_TRUE(logged("TTS-Bibliotheksvorbereitung fehlgeschlagen: FileNotFoundError."));
    EXPECT_EQ(*state.errors, (std::vector<LibraryError>{{"Bibliothek", "FileNotFoundError"}}));
    // The entries are published despite the failure, but no preview is ordered for them.
    EXPECT_EQ(state.entries->size(), 1u);
    EXPECT_EQ(manager->previews().status(profile(kSmall), {"serena"}).front().state, "missing");
}

// --- previews and waiting ---

TEST_F(VoiceLibrary, FourPreviewsReadyOneByOneLogProgressThenCompletion) {
    voices = {"serena", "ryan", "vivian", "aiden"};
    engine->gated = true;
    VoiceBotConfigModel c = config();
    manager->configure_library(c);
    bool result = false;
    std::thread waiter([&] { result = manager->wait_for_previews(nullptr, nullptr, &c); });
    for (int k = 0; k < 4; ++k) {
        const std::string line = "[DEBUG] Warte auf TTS-Hörproben: " + std::to_string(k) + "/4 gespeichert.";
        // Each count must be logged before the next permit. Released all at once, several previews
        // could finish between two looks of the waiter, and a line such as 2/4 would be skipped.
        ASSERT_TRUE(wait_until([&] { return logged(line); })) << line;
        engine->release();
    }
    waiter.join();
    EXPECT_TRUE(result);
    // Exactly once each: the wait logs a count when it changes, not at every look. The full count
    // gets the completion line instead of a 4/4 line.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(count("[DEBUG] Warte auf TTS-Hörproben: " + std::to_string(k) + "/4 gespeichert."), 1);
    EXPECT_FALSE(logged("[DEBUG] Warte auf TTS-Hörproben: 4/4 gespeichert."));
    EXPECT_TRUE(logged("[DEBUG] Alle 4 TTS-Hörproben für " + kSmall +
                       " sind gespeichert. Weitere Initialisierung freigegeben."));
    EXPECT_EQ(loads, std::vector<std::string>{"small"}) << "one engine load for all four";
    ASSERT_NE(manager->preview_manager(), nullptr);
    EXPECT_TRUE(logged("TTS-Hörprobe (" + kSmall + ", serena) gespeichert: 0.1 s Audio."));
}

TEST_F(VoiceLibrary, ACallMidPreviewPausesItAndTheWholeTextIsSpokenAfterwards) {
    voices = {"serena"};
    engine->steps = 4;
    std::atomic<bool> called{false};
    engine->on_step = [&](int step) {
        // Runs on the synthesizing thread. The exchange lets only the first attempt start a call;
        // without it the repeated attempt would be interrupted at step 1 again.
        if (step == 1 && !called.exchange(true)) manager->call_began();
    };
    VoiceBotConfigModel c = config();
    manager->configure_library(c);
    ASSERT_TRUE(wait_until([&] { return logged("[DEBUG] TTS-Hörprobe pausiert während eines Anrufs; wird danach fortgesetzt."); }));
    // Gives a wrongly early restart time to show up; during the call the preview must stay
    // "generating" with a single start line.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(manager->previews().status(profile(kSmall), {"serena"}).front().state, "generating");
    EXPECT_EQ(count("[DEBUG] Starte TTS-Hörprobe (" + kSmall + ", serena) mit frischem Kontext."), 1);
    manager->call_ended();
    EXPECT_TRUE(manager->wait_for_previews(nullptr, nullptr, &c));
    // The first attempt stops at step 1 and the second runs steps 0 to 3 from the beginning: two
    // start lines, but one finished synthesis.
    EXPECT_EQ(count("[DEBUG] Starte TTS-Hörprobe (" + kSmall + ", serena) mit frischem Kontext."), 2);
    EXPECT_EQ(engine->spoken, std::vector<std::string>{"serena"});
}

TEST_F(VoiceLibrary, ProgressLinesAtFifteenAndThirtySeconds) {
    voices = {"serena"};
    engine->steps = 40;
    // Each step is worth one second: the clock goes from 100 to 115 at the 15th step and to 130 at
    // the 30th. Forty steps end before 45 s. Load and store are separate, which works because only
    // the synthesizing thread moves the clock.
    engine->on_step = [&](int) { clock = clock + 1.0; };
    VoiceBotConfigModel c = config();
    manager->configure_library(c);
    ASSERT_TRUE(manager->wait_for_previews(nullptr, nullptr, &c));
    EXPECT_TRUE(logged("[DEBUG] TTS-Hörprobe (serena) generiert: 15 Schritte, 15 s vergangen."));
    EXPECT_TRUE(logged("[DEBUG] TTS-Hörprobe (serena) generiert: 30 Schritte, 30 s vergangen."));
}

TEST_F(VoiceLibrary, FailuresBlockTheWaitWithTheirDetails) {
    engine->fail = "Speicher voll";
    VoiceBotConfigModel c = config();
    manager->configure_library(c);
    const std::string error = error_of([&] {
        // Only an exception leaves this loop.
        for (;;) manager->wait_for_previews(nullptr, nullptr, &c);
    });
    // The wait may see the first failure before the second.
    EXPECT_EQ(error.rfind("Voice-Bot-Start blockiert: TTS-Hörproben unvollständig. serena: Speicher voll", 0), 0u)
        << error;
    EXPECT_TRUE(logged("TTS-Vorschau (serena) fehlgeschlagen: Speicher voll"));

    // The large model is not in the prepared catalogue, so the wait fails at once with that
    // model's name instead of waiting for previews nobody will make.
    const VoiceBotConfigModel other = config(kLarge);
    EXPECT_EQ(error_of([&] { manager->wait_for_previews(nullptr, nullptr, &other); }),
              "Voice-Bot-Start blockiert: TTS-Hörproben unvollständig. " + kLarge +
                  ": Modell nicht heruntergeladen oder nicht verfügbar.");
}

TEST_F(VoiceLibrary, AStopBeforeOrDuringTheWaitEndsItWithFalse) {
    manager->is_starting = true;
    RunSignal stop;
    stop.set();
    // A stop that is already set ends the wait before its first progress line, and clears
    // is_starting as well.
    EXPECT_FALSE(manager->wait_for_previews(nullptr, &stop, nullptr));
    EXPECT_FALSE(manager->is_starting.load());
    EXPECT_TRUE(manager->logs().empty());

    engine->gated = true;  // the preview never finishes
    manager->configure_library(config());
    RunSignal later;
    manager->is_starting = true;
    std::thread stopper([&] {
        // Stops only after the first progress line, so the wait is known to be under way and not
        // ended by the early check above.
        wait_until([&] { return logged("[DEBUG] Warte auf TTS-Hörproben: 0/2 gespeichert."); });
        later.set();
    });
    EXPECT_FALSE(manager->wait_for_previews(nullptr, &later, nullptr));
    stopper.join();
    EXPECT_FALSE(manager->is_starting.load());

    std::stop_source source;
    std::thread canceller([&] {
        std::this_thread::sleep_for(150ms);
        source.request_stop();
    });
    const std::stop_token token = source.get_token();
    // The same unfinished previews, now ended through a stop token instead of a RunSignal. The
    // token is passed by pointer and must outlive the call.
    EXPECT_FALSE(manager->wait_for_previews(&token));
    canceller.join();
    engine->release();
    engine->release();
}

TEST_F(VoiceLibrary, APreviewStillMissingAfterPreparationFailsTheWaitInsteadOfHanging) {
    // An empty catalogue finishes the preparation without entries, so the entry put in below is
    // one that no run will order previews for.
    catalog = {};
    manager->configure_library(config());
    ASSERT_TRUE(prepared());
    // An entry whose preview the cache no longer allows: it stays missing.
    manager->previews().retain({});
    manager->edit_library([&](VoiceLibraryState& s) {
        // The list is replaced as a whole, because the state holds its entries as const; snapshots
        // taken earlier keep the old list.
        s.entries = std::make_shared<const std::vector<LibraryEntry>>(std::vector<LibraryEntry>{
            {std::make_shared<const tts::frontend::TtsSettings>(profile(kSmall)), {"serena"}}});
    });
    EXPECT_EQ(error_of([&] { manager->wait_for_previews(); }),
              "Voice-Bot-Start blockiert: TTS-Hörproben unvollständig. serena: Hörprobe fehlt");
}

TEST_F(VoiceLibrary, ServingAStoredPendingFailedOrUnknownPreview) {
    VoiceBotConfigModel c = config();
    c.ttsSpeaker = "serena";
    // The request names no model paths, so the manager's current configuration is set to the one
    // the preview was made with.
    manager->replace_config(std::make_shared<const VoiceBotConfigModel>(c));
    manager->configure_library(c);
    ASSERT_TRUE(manager->wait_for_previews(nullptr, nullptr, &c));

    // The capital in "Serena" is deliberate: the voice must still be found as "serena".
    VoicePreviewRequest request{kSmall, "Serena", "de", nullptr};
    const speech_server::Response stored = manager->preview_voice(request);
    EXPECT_EQ(stored.status, 200u);
    EXPECT_EQ(stored.content_type, "audio/wav");
    EXPECT_EQ(stored.body, *manager->previews().read(profile(kSmall), "serena"));

    // The language is part of what identifies a preview, so the German one does not count here and
    // the answer is 202 with the state instead of audio.
    request.language = "en";
    const speech_server::Response pending = manager->preview_voice(request);
    EXPECT_EQ(pending.status, 202u);
    EXPECT_EQ(nlohmann::json::parse(pending.body)["state"], "missing");

    request.speaker = "nobody";
    // Written out rather than with error_of, because the status code is checked along with the
    // text.
    try {
        manager->preview_voice(request);
        ADD_FAILURE() << "no error";
    } catch (const speech_server::HttpError& e) {
        EXPECT_EQ(e.status(), 400u);
        EXPECT_EQ(e.detail(), "Stimme wird von diesem Anbieter nicht angeboten.");
    }
}

}  // namespace
}  // namespace orvane::voicebot
