// The speech-output routes on a manager with scripted engines and model
// folders in a temporary home: statuses, details, log lines, what a refused
// request leaves alone, and which engine speaks for the app.
#include "voicebot/route_handlers.h"
#include "voicebot/voicebot_manager.h"

#include "orvane/testing/isolated_home.h"
#include "speech_server/http/message.h"
#include "tts/frontend/voice_identity.h"
#include "tts/shaping/wav_encoding.h"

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
using Json = nlohmann::ordered_json;

const std::string kLarge(tts::frontend::QWEN_MODELS[0]);
const std::string kSmall(tts::frontend::QWEN_MODELS[1]);
const std::string kOrpheus(tts::frontend::ORPHEUS_MODELS[0]);

// The parent folders are created first, so a test can name a nested path straight away. Binary
// mode keeps the bytes unchanged on Windows too, and the temporary stream is closed at the end of
// the statement, so the file is complete on return.
void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
// A file that cannot be opened reads as an empty string, so an expectation on content also fails
// when the file is absent.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One engine per model folder; every synthesis is recorded with the folder
// that spoke it. `gate` holds syntheses until released.
struct FolderEngine : StreamingTtsEngine {
    // The engine keeps a reference to the board, which therefore has to outlive each engine the
    // manager still holds. EngineBoard is just a declared name at this point, which is why
    // synthesize is defined below it.
    FolderEngine(std::string folder_name, struct EngineBoard& board) : folder(std::move(folder_name)), board(board) {}
    std::string folder;
    struct EngineBoard& board;
    std::vector<std::string> get_supported_speakers() override {
        return {tts::frontend::QWEN_VOICES.begin(), tts::frontend::QWEN_VOICES.end()};
    }
    // Returns no feed and stream() below does nothing, so speech shows up on the board solely
    // through synthesize().
    std::shared_ptr<tts::qwen::TextFeed> new_feed() override { return nullptr; }
    SynthesizedAudio synthesize(const std::string& text, const std::string& speaker, const std::string& language,
                                const std::optional<std::string>&, const CancelTest&, bool greedy) override;
    void stream(const TtsText&, const std::string&, const std::string&, const std::optional<std::string>&,
                const tts::shaping::PcmSink&, const CancelTest&, double, int) override {}
};

// Shared between the test thread and the threads that load or speak. The loader and the engines
// take `lock` for their accesses; a test sets the hold flags and `fail` before it makes the call
// that meets them.
struct EngineBoard {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> loads;   // folder names, in order
    std::vector<std::string> spoken;  // "<folder> <speaker> <language> <greedy>: <text>"
    // A held load has already been entered in `loads`, so a size of 1 tells a test that the loader
    // has been reached and is waiting there.
    bool hold_loads = false;
    bool hold_speech = false;
    // Checked after the hold and before the recording, so a failing synthesis leaves no entry in
    // `spoken`.
    std::string fail;  // thrown by every synthesis when set
    // Both holds share one condition variable, so notify_all is needed: waking a single waiter
    // could pick one and leave the other asleep.
    void release() {
        std::lock_guard g(lock);
        hold_loads = hold_speech = false;
        changed.notify_all();
    }
};

SynthesizedAudio FolderEngine::synthesize(const std::string& text, const std::string& speaker,
                                          const std::string& language, const std::optional<std::string>&,
                                          const CancelTest&, bool greedy) {
    std::unique_lock g(board.lock);
    // Waiting gives up the board's lock, so a load can still be recorded while speech is held. The
    // condition is tested again after each wake-up, since a recorded load or synthesis notifies
    // the same variable.
    board.changed.wait(g, [&] { return !board.hold_speech; });
    if (!board.fail.empty()) throw std::runtime_error(board.fail);
    board.spoken.push_back(folder + " " + speaker + " " + language + " " + (greedy ? "greedy" : "sampled") + ": " +
                           text);
    board.changed.notify_all();
    // One second of constant sound, 24000 samples at 24000 Hz. The fixed length lets the tests
    // tell a speed change from the size of the WAV body alone.
    return {Waveform{std::vector<float>(24000, 0.25f), {}}, 24000};
}

class TtsRoutes : public orvane::testing::IsolatedHomeTest {
protected:
    // The base class sets up the temporary home first, because the model folders and the preview
    // folder lie inside it. The scripted engine takes just the folder's name, so placeholder
    // weights are enough here.
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        for (const char* name : {"small", "large"}) {
            write(home() / name / "config.json", R"({"tts_model_type": "custom_voice"})");
            write(home() / name / "model.safetensors", std::string(64, 'w'));
        }
        add_tts_route_handlers(handlers);
        manager = std::make_unique<VoiceBotManager>(options());
    }
    // Held loads and syntheses are released first, because work of the manager may still be
    // waiting on the board when it is destroyed. The home goes last, after the manager that uses
    // its folders.
    void TearDown() override {
        board.release();
        manager.reset();
        IsolatedHomeTest::TearDown();
    }
    // The platform answers are fixed, so the outcome does not depend on the graphics hardware of
    // the machine. Streaming counts as available, which leads the manager to the scripted
    // load_streaming below.
    VoiceBotManagerOptions options() {
        VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        o.preview_directory = folder();
        o.tts_platform.streaming_available = [] { return true; };
        o.tts_platform.cuda_available = [] { return false; };
        o.tts_platform.cuda_bf16_supported = [] { return false; };
        o.tts_platform.mps_available = [] { return false; };
        o.tts_platform.tts_backend = [] { return std::optional<std::string>(); };
        // The folder's last path component becomes the engine's name, so ".../large" is recorded
        // as "large". The load is noted and announced before the hold, which lets a test wait for
        // a load that has begun but not finished.
        o.tts_loader.load_streaming = [this](const std::string& path) -> std::shared_ptr<StreamingTtsEngine> {
            std::unique_lock g(board.lock);
            const std::string name = fs::path(path).filename().string();
            board.loads.push_back(name);
            board.changed.notify_all();
            board.changed.wait(g, [&] { return !board.hold_loads; });
            return std::make_shared<FolderEngine>(name, board);
        };
        // Notes whether the settings handed in carry model folders, which is how the GET and POST
        // forms of /tts/models are told apart. The answer is the small model in either case.
        o.local_models = [this](const tts::frontend::TtsSettings& s) {
            std::lock_guard g(board.lock);
            model_listings.push_back(s.ttsModelPaths.empty() ? "defaults" : "paths");
            return std::vector<LocalTtsModel>{{kSmall, true, "qwen", (home() / "small").string(), std::nullopt}};
        };
        return o;
    }
    fs::path folder() const { return home() / "previews"; }

    // A whole configuration (as the app sends it) for `model` with both
    // folders configured.
    Json config_json(const std::string& model = kSmall) const {
        return {{"ttsModel", model},
                {"ttsModelPaths", {{kSmall, (home() / "small").string()}, {kLarge, (home() / "large").string()}}}};
    }
    VoiceBotConfigModel config(const std::string& model = kSmall) const {
        return read_voice_bot_config(config_json(model));
    }

    // Runs a handler without a server. Handlers are found under "METHOD path", for example "POST
    // /tts/preview"; the query is not part of the key, and an unregistered route makes at() throw.
    // A null body is sent as an empty string rather than as the text "null".
    speech_server::Response call(const std::string& method, const std::string& path, const Json& body,
                          const std::string& query = "") {
        speech_server::Request req;
        req.method = method;
        req.path = path;
        req.query = query;
        if (!body.is_null()) req.body = body.dump();
        try {
            // A refusal arrives as an HttpError and is turned into a response here, so tests check
            // status and detail alike for both outcomes. Another kind of exception passes through
            // and fails the test.
            return handlers.at(method + " " + path)(*manager, req);
        } catch (const speech_server::HttpError& e) {
            return speech_server::error_response(e.status(), e.detail());
        }
    }
    // Throws when the body has no "detail", so a success answer cannot pass for a refusal.
    static Json detail(const speech_server::Response& r) { return Json::parse(r.body).at("detail"); }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // The marker "] [VoiceBot] " is 13 characters long; cutting behind it drops whatever
        // stands in front, so the expected lines need no time.
        for (const std::string& l : manager->logs()) out.push_back(l.substr(l.find("] [VoiceBot] ") + 13));
        return out;
    }
    // Compares whole lines without their prefix, so a message with extra text at its end does not
    // count.
    bool logged(const std::string& text) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    // Polls every 5 ms and returns false at the limit, so a job that never gets there fails the
    // test instead of hanging it. The condition runs without a lock; one that reads the board has
    // to take the lock itself.
    bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Asks for a single speaker, so front() is that speaker's entry. The state belongs to the
    // given configuration as well as to the voice.
    std::string state_of(const VoiceBotConfigModel& c, const std::string& speaker) {
        return manager->previews().status(c, {speaker}).front().state;
    }
    // Every file in the preview folder with its bytes.
    std::map<std::string, std::string> folder_snapshot() const {
        std::map<std::string, std::string> out;
        std::error_code ec;
        // With the error code, a preview folder that does not exist gives an empty map instead of
        // an exception.
        for (const auto& e : fs::directory_iterator(folder(), ec)) out[e.path().filename()] = read(e.path());
        return out;
    }

    RouteHandlers handlers;
    EngineBoard board;
    std::vector<std::string> model_listings;
    // Declared last and so destroyed first: the options hold callbacks that use the board and the
    // listings above.
    std::unique_ptr<VoiceBotManager> manager;
};

// --- previews ---

TEST_F(TtsRoutes, APreviewIsServedStoredStretchedOrWithItsStateAndNeverQueued) {
    const VoiceBotConfigModel c = config();
    const std::string stored = tts::shaping::wav_bytes(std::vector<float>(24000, 0.2f), 24000);
    // Placing a file at path_of() makes the preview ready without an engine. The request below
    // spells the voice "Serena", so the route has to find the file whatever the case.
    write(manager->previews().path_of(c, "serena"), stored);
    const Json ask = {{"modelId", kSmall}, {"speaker", "Serena"}, {"config", config_json()}};

    speech_server::Response r = call("POST", "/tts/preview", ask);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.content_type, "audio/wav");
    EXPECT_EQ(r.body, stored) << "speed 1.0 serves the file byte for byte";

    Json faster = ask;
    // At 1.2 the 24000 samples shrink to about 20000, hence a smaller body. The file itself is
    // stored at normal speed and is stretched for the answer.
    faster["config"]["ttsSpeed"] = 1.2;
    r = call("POST", "/tts/preview", faster);
    EXPECT_EQ(r.status, 200u);
    EXPECT_LT(r.body.size(), stored.size());
    // Bytes 22 to 31 of this WAV header hold channel count, sample rate and byte rate. With the
    // first two equal, an equal byte rate also means an equal sample width.
    EXPECT_EQ(r.body.substr(22, 10), stored.substr(22, 10)) << "mono, same rate, 16-bit";

    Json other = ask;
    other["speaker"] = "ryan";
    r = call("POST", "/tts/preview", other);
    // A preview that is not there yet is no error: the client gets 202 with the state and a text
    // it can show.
    EXPECT_EQ(r.status, 202u);
    EXPECT_EQ(Json::parse(r.body), (Json{{"state", "missing"},
                                         {"detail", "Vorschau noch nicht vorbereitet. Modellprofil speichern und "
                                                    "Bibliotheksstatus prüfen."}}));
    EXPECT_EQ(state_of(c, "ryan"), "missing") << "fetching never queues";

    other["speaker"] = "hans";
    r = call("POST", "/tts/preview", other);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(detail(r), "Stimme wird von diesem Anbieter nicht angeboten.");

    // Neither a catalogued id nor a folder: the caller's mistake, 400.
    for (const char* model : {"nobody/nothing", "/no/such/folder"}) {
        Json unknown = ask;
        unknown["modelId"] = model;
        r = call("POST", "/tts/preview", unknown);
        EXPECT_EQ(r.status, 400u) << model;
        EXPECT_EQ(detail(r), "Kein unterstuetztes TTS-Modell.") << model;
    }
    // Serving, stretching and refusing previews must all work without loading a model.
    EXPECT_EQ(board.loads.size(), 0u);
}

TEST_F(TtsRoutes, AFailedPreviewJobAnswers503WithItsText) {
    // Set before the jobs are queued, because they run in the background and read it as soon as
    // they speak.
    board.fail = "Modell defekt";
    const Json body = config_json();
    const VoiceBotConfigModel c = config();
    ASSERT_EQ(call("POST", "/tts/previews/prepare", body).status, 200u);
    // The prepare call answers before its jobs are done, so the failure has to be awaited before
    // the preview is asked for.
    ASSERT_TRUE(wait_until([&] { return state_of(c, "serena") == "error"; }));
    const speech_server::Response r =
        call("POST", "/tts/preview", {{"modelId", kSmall}, {"speaker", "serena"}, {"config", body}});
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(detail(r), "Modell defekt");
}

TEST_F(TtsRoutes, PreparingPutsTheSelectedVoiceFirstAndRefusesAnUnsupportedModel) {
    Json body = config_json();
    // Not the first voice of the provider, so finding it at index 0 shows that it was moved there;
    // serena, next at index 1, leads the remaining ones.
    body["ttsSpeaker"] = "ryan";
    board.hold_loads = true;  // keep the jobs waiting
    speech_server::Response r = call("POST", "/tts/previews/prepare", body);
    ASSERT_EQ(r.status, 200u);
    const Json previews = Json::parse(r.body).at("previews");
    ASSERT_EQ(previews.size(), tts::frontend::QWEN_VOICES.size());
    EXPECT_EQ(previews[0].at("speaker"), "ryan");
    EXPECT_EQ(previews[1], (Json{{"speaker", "serena"}, {"state", "queued"}}));
    board.release();

    Json bad = config_json("nobody/nothing");
    r = call("POST", "/tts/previews/prepare", bad);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(detail(r), "TTS-Vorbereitung fehlgeschlagen. Modell prüfen.");
    // The client gets a fixed text saying what to do, while the log names the kind of error.
    EXPECT_TRUE(logged("TTS-Vorbereitung fehlgeschlagen: ValueError"));
}

TEST_F(TtsRoutes, StatusListsTheLibraryEntrysVoicesElseTheProvidersAndChangesNothing) {
    manager->configure_library(config());
    ASSERT_TRUE(wait_until([&] { return manager->library_state().prepared(); }));
    // The state is read as the baseline after the library is prepared and the preview jobs have
    // ended, so that no background work can change it later in the test.
    ASSERT_TRUE(manager->wait_for_previews(nullptr, nullptr, nullptr));
    const VoiceLibraryState library = manager->library_state();
    ASSERT_EQ(library.entries->size(), 1u);

    speech_server::Response r = call("POST", "/tts/previews/status", config_json());
    ASSERT_EQ(r.status, 200u);
    Json previews = Json::parse(r.body).at("previews");
    ASSERT_EQ(previews.size(), library.entries->front().voices.size());
    for (const Json& p : previews) EXPECT_EQ(p.at("state"), "ready") << p;

    // Another preview text: the same voices, the states of other files.
    Json other_text = config_json();
    // The preview text is part of what identifies a stored file. The finished previews therefore
    // do not count for this text, and the voices read "missing" although their number stays the
    // same.
    other_text["ttsPreviewText"] = "Anderer Text";
    r = call("POST", "/tts/previews/status", other_text);
    previews = Json::parse(r.body).at("previews");
    ASSERT_EQ(previews.size(), library.entries->front().voices.size());
    for (const Json& p : previews) EXPECT_EQ(p.at("state"), "missing") << p;

    // A model outside the library: the provider's voice list.
    r = call("POST", "/tts/previews/status", config_json(kOrpheus));
    EXPECT_EQ(Json::parse(r.body).at("previews"), (Json{{{"speaker", "jana"}, {"state", "missing"}}}));

    // Folder content and library revision are compared around the refused request, which must
    // leave both as they were.
    const auto before = folder_snapshot();
    r = call("POST", "/tts/previews/status", config_json("nobody/nothing"));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(detail(r), "Kein unterstuetztes TTS-Modell.");
    EXPECT_EQ(folder_snapshot(), before);
    EXPECT_EQ(manager->library_state().revision, library.revision);
}

// --- models, voices, library, download ---

TEST_F(TtsRoutes, ModelsVoicesAndLibraryAnswerAndRefuseAsTheAppExpects) {
    speech_server::Response r = call("GET", "/tts/models", nullptr);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(Json::parse(r.body).at("models").at(0).at("id"), kSmall);
    r = call("POST", "/tts/models", config_json());
    ASSERT_EQ(r.status, 200u);
    // One listing for each request, in order: the GET had no body and so no folders, the POST
    // passed on the configured ones.
    EXPECT_EQ(model_listings, (std::vector<std::string>{"defaults", "paths"})) << "GET ignores model folders";

    r = call("POST", "/tts/voices", config_json(kOrpheus));
    EXPECT_EQ(Json::parse(r.body), (Json{{"voices", {"jana"}}}));
    r = call("POST", "/tts/voices", config_json());
    EXPECT_EQ(Json::parse(r.body).at("voices").size(), tts::frontend::QWEN_VOICES.size());
    r = call("POST", "/tts/voices", config_json("nobody/nothing"));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(detail(r), "TTS-Stimmliste nicht verfügbar. Modell prüfen.");
    EXPECT_TRUE(logged("TTS-Stimmliste fehlgeschlagen: ValueError"));

    Json blank = config_json();
    // Spaces alone count as blank. The refusal has to come before anything is stored, which the
    // absent library.json and the revision of 0 show.
    blank["ttsPreviewText"] = "   ";
    r = call("POST", "/tts/library", blank);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(detail(r), "TTS-Bibliothek konnte nicht gespeichert werden.");
    EXPECT_TRUE(logged("TTS-Bibliothek nicht gespeichert: ValueError"));
    EXPECT_FALSE(fs::exists(folder() / "library.json"));
    EXPECT_EQ(manager->library_state().revision, 0);

    r = call("POST", "/tts/library", config_json());
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(Json::parse(r.body), (Json{{"status", "scheduled"}}));
    // The answer says "scheduled", since the voices are prepared later, but the library file must
    // already be on disk by then.
    EXPECT_TRUE(fs::exists(folder() / "library.json"));
}

TEST_F(TtsRoutes, ALibraryThatCannotBeWrittenIsAFileError) {
    // The preview folder is a file: library.json cannot be written.
    write(folder(), "kein Ordner");
    const speech_server::Response r = call("POST", "/tts/library", config_json());
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(detail(r), "TTS-Bibliothek konnte nicht gespeichert werden.");
    // A failed write is logged as OSError and bad input as ValueError, while the client sees the
    // same text for both.
    EXPECT_TRUE(logged("TTS-Bibliothek nicht gespeichert: OSError")) << ::testing::PrintToString(lines());
    EXPECT_EQ(read(folder()), "kein Ordner");
}

TEST_F(TtsRoutes, DownloadChecksTheIdBeforeTheRunningDownloadAndTheFolder) {
    struct Case {
        Json body;
        bool busy;
        unsigned status;
        std::string detail;
    };
    const std::string relative = "models/qwen";
    // The cases fix the order of the checks. The first is both unknown and busy and gets 400, so
    // the id is checked before the running download; the second is known and busy and gets 409;
    // the third is idle and fails on its relative folder.
    const Case cases[] = {
        {{{"modelId", "nobody/nothing"}}, true, 400, "Nur unterstützte TTS-Modelle sind herunterladbar."},
        {{{"modelId", kSmall}}, true, 409, "Ein Modell-Download läuft bereits."},
        {{{"modelId", kSmall}, {"ttsModelPaths", {{kSmall, relative}}}},
         false,
         400,
         "TTS-Modellpfad muss absolut sein: " + relative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.dump());
        // Sets the busy flag directly, so a running download is simulated without starting one.
        manager->is_downloading_tts.store(c.busy);
        const speech_server::Response r = call("POST", "/download_tts", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(detail(r), c.detail);
        EXPECT_EQ(manager->download_progress(), "") << "a refused download changes no field";
    }
    manager->is_downloading_tts.store(false);
}

// --- speaking for the app ---

TEST_F(TtsRoutes, ABlankTextIsRefusedWithoutALogLineOrALoad) {
    const speech_server::Response r = call("POST", "/tts/synthesize", {{"text", " \n\t "}, {"config", config_json()}});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(detail(r), "Kein Text übergeben.");
    EXPECT_TRUE(manager->logs().empty());
    EXPECT_TRUE(board.loads.empty());
    // The second manager is created when first needed, so a refused text must not bring it into
    // being.
    EXPECT_EQ(manager->preview_manager(), nullptr);
}

TEST_F(TtsRoutes, TheBotsEngineSpeaksItsOwnModelAndTheSecondManagerLoadsAnotherOnce) {
    // The bot's own engine, loaded for the small model.
    manager->replace_config(std::make_shared<const VoiceBotConfigModel>(config()));
    {
        // The load needs the speech lock held around it. The inner scope gives the lock back
        // before the request below, which speaks with the same engine.
        auto hold = manager->hold_tts();
        manager->load_tts_model();
    }
    // Without a "config" the request is spoken with the bot's own configuration. Trimming serves
    // just to detect blank text: the engine still receives both spaces.
    speech_server::Response r = call("POST", "/tts/synthesize", {{"text", " Hallo "}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.content_type, "audio/wav");
    EXPECT_EQ(manager->preview_manager(), nullptr) << "no second manager for the bot's own model";
    ASSERT_EQ(board.spoken.size(), 1u);
    EXPECT_EQ(board.spoken.back(), "small serena German sampled:  Hallo ") << "untrimmed, fresh context";
    const std::string natural = r.body;

    Json large = config_json(kLarge);
    // Not a voice of this provider; it is mapped to one of its own, and the engine is asked for
    // "ryan" below.
    large["ttsSpeaker"] = "de_male_1";
    large["ttsSpeed"] = 1.5;
    r = call("POST", "/tts/synthesize", {{"text", "Guten Tag"}, {"config", large}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_LT(r.body.size(), natural.size()) << "ttsSpeed 1.5 is shorter";
    // Bytes 24 to 27 of the WAV header are the sample rate: the change of speed must shorten the
    // sound, not relabel it.
    EXPECT_EQ(r.body.substr(24, 4), natural.substr(24, 4)) << "same sample rate";
    r = call("POST", "/tts/synthesize", {{"text", "Noch einmal"}, {"config", large}});
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(board.loads, (std::vector<std::string>{"small", "large"})) << "the second manager loads once";
    EXPECT_EQ(board.spoken.back(), "large ryan German sampled: Noch einmal");
    ASSERT_NE(manager->preview_manager(), nullptr);
    EXPECT_EQ(manager->preview_manager()->config()->ttsModel, kLarge);
}

TEST_F(TtsRoutes, TwoRequestsForANewModelAtOnceLoadItOnceAndEachSpeaksWithIt) {
    board.hold_loads = true;
    const Json body = {{"text", "Hallo"}, {"config", config_json(kLarge)}};
    speech_server::Response first, second;
    std::thread a([&] { first = call("POST", "/tts/synthesize", body); });
    // The first request is now inside the held load. Starting the second one earlier would leave
    // open which of them loads.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard g(board.lock);
        return board.loads.size() == 1;
    }));
    std::thread b([&] { second = call("POST", "/tts/synthesize", body); });
    std::this_thread::sleep_for(50ms);  // the second request reaches the second manager's lock
    board.release();
    a.join();
    b.join();
    // Both threads have been joined, so the responses and the board can be read without the lock.
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(board.loads, (std::vector<std::string>{"large"}));
    EXPECT_EQ(board.spoken, (std::vector<std::string>(2, "large serena German sampled: Hallo")));
}

TEST_F(TtsRoutes, APreviewSpeaksWithItsOwnModelWhileTheAppAsksForAnother) {
    // The app's synthesis for the large model holds the second manager's
    // engine; a preview of the small model waits for it and then speaks
    // with the small model, never with the large one.
    board.hold_speech = true;
    speech_server::Response spoken;
    std::thread app([&] { spoken = call("POST", "/tts/synthesize", {{"text", "Hallo"}, {"config", config_json(kLarge)}}); });
    // The load is recorded while the app's request is under way, and its speech is then held.
    // Previews are queued after this point, so they meet a second manager that is already in use.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard g(board.lock);
        return board.loads.size() == 1;
    }));
    const VoiceBotConfigModel small = config();
    manager->prepare_previews(small);
    std::this_thread::sleep_for(50ms);
    board.release();
    app.join();
    ASSERT_EQ(spoken.status, 200u);
    ASSERT_TRUE(wait_until([&] { return state_of(small, "serena") == "ready"; }));
    // When serena is ready, the jobs for the other voices may still be speaking and adding
    // entries, so the list is read under the lock.
    std::lock_guard g(board.lock);
    ASSERT_FALSE(board.spoken.empty());
    EXPECT_EQ(board.spoken.front(), "large serena German sampled: Hallo");
    // Starts at 1 because entry 0 is the app's own sentence. Each later entry comes from a preview
    // job and must name the small folder.
    for (std::size_t i = 1; i < board.spoken.size(); ++i) EXPECT_TRUE(board.spoken[i].starts_with("small ")) << board.spoken[i];
}

TEST_F(TtsRoutes, AFailedSynthesisIsLoggedAnd500WithItsText) {
    board.fail = "Generierung abgebrochen";
    // A failing engine gives 500 here, while a preview whose job has failed is answered with 503.
    const speech_server::Response r = call("POST", "/tts/synthesize", {{"text", "Hallo"}, {"config", config_json(kLarge)}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(detail(r), "Generierung abgebrochen");
    EXPECT_TRUE(logged("Audio-Synthese für UI fehlgeschlagen: Generierung abgebrochen"));
    // The second manager stays with the configuration it was given.
    ASSERT_NE(manager->preview_manager(), nullptr);
    EXPECT_EQ(manager->preview_manager()->config()->ttsModel, kLarge);
}

}  // namespace
}  // namespace orvane::voicebot
