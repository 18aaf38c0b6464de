// The TTS model download against fake-hub: the checks of the request, the
// transfer into the hub cache or a configured folder, the snapshot check,
// the SNAC decoder of Orpheus models, the library refresh, and one download
// at a time.
#include "voicebot/voicebot_manager.h"

#include "backend_launcher.h"
#include "orvane/testing/error_of.h"
#include "orvane/testing/files.h"
#include "orvane/testing/isolated_home.h"
#include "speech_server/http.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace orvane::voicebot {
namespace {

namespace fs = std::filesystem;
using orvane::testing::error_of;
using orvane::testing::read_whole_file;
using orvane::testing::write_whole_file;

// publish uses this id as a path, so the slash gives nested folders, while the hub cache writes
// the same id as one folder name with "--" in place of the slash.
constexpr const char* kQwen = "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice";
constexpr const char* kOrpheus = "canopylabs/3b-de-ft-research_release";
constexpr const char* kSnac = "hubertsiuzdak/snac_24khz";
// Names the published commit in three places that must agree: the folder under "commits", the
// content of refs/main, and the snapshot folder the tests look for in the cache.
constexpr const char* kCommit = "3333333333333333333333333333333333333333";

// Records the refreshes; `hold` keeps a refresh (and so the download) busy
// until released; `fail` makes it throw.
class RecordingLibrary : public VoiceLibraryPort {
public:
    // Records a forced rewrite as "configure <model> force <paths>". Without force a single space
    // stands between model and paths, so an exact comparison also checks the flag.
    void configure_library(const tts::frontend::TtsSettings& config, bool force) override {
        record("configure " + config.ttsModel + (force ? " force " : " ") + paths_of(config));
    }
    // With no configured folders paths_of returns an empty string and the record ends in a space,
    // which is why an expected value such as "prepare <id> " carries one.
    void prepare_previews(const tts::frontend::TtsSettings& config) override {
        record("prepare " + config.ttsModel + " " + paths_of(config));
    }
    // Lets a blocked refresh go on. hold stays false afterwards, so refreshes of later downloads
    // pass straight through.
    void release() {
        std::lock_guard g(lock);
        hold = false;
        changed.notify_all();
    }
    // Returns a copy taken under the lock, because the refresh is recorded on the download's
    // thread while the test reads from its own.
    std::vector<std::string> seen() {
        std::lock_guard g(lock);
        return calls;
    }

    // Guards hold and calls once a download runs. The tests set hold and fail without it, but
    // before they start the download that reads them.
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;
    std::string fail;
    std::vector<std::string> calls;

private:
    // Writes each folder override as "model=folder;", for example "x=/old;", and nothing at all
    // for an empty map.
    static std::string paths_of(const tts::frontend::TtsSettings& c) {
        std::string out;
        for (const auto& [k, v] : c.ttsModelPaths) out += k + "=" + v + ";";
        return out;
    }
    // The order matters: the call is stored and announced before the wait, so a test can see that
    // the refresh has begun while it is still held. The throw comes last, so a failing refresh is
    // recorded too.
    void record(std::string call) {
        std::unique_lock g(lock);
        calls.push_back(std::move(call));
        changed.notify_all();
        // The wait gives up the lock while it blocks. Were it kept, release and seen could not get
        // in and the refresh would never end.
        changed.wait(g, [&] { return !hold; });
        if (!fail.empty()) throw std::runtime_error(fail);
    }
};

// Runs a manager against a hub served from files below the test's home. A test may change the
// published files, the library or the manager before it starts a download, then waits for the
// background task and checks progress, error, log, requests and recorded refreshes.
class TtsDownload : public orvane::testing::IsolatedHomeTest {
protected:
    // The base class goes first because the hub lives below home(), and the hub must exist before
    // publish, which asks it for its root folder.
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        hub = std::make_unique<orvane::testing::FakeHub>(home() / "fake-hub");
        // The weights are runs of one letter with a different length per model, so a test can
        // compare a downloaded file with a string built on the spot.
        publish(kQwen, {{"config.json", R"({"tts_model_type": "custom_voice"})"},
                        {"model.safetensors", std::string(3000, 'w')},
                        {"speech_tokenizer/config.json", "{}"}});
        publish(kOrpheus, {{"config.json", "{}"}, {"model.safetensors", std::string(2000, 'o')}});
        publish(kSnac, {{"config.json", "{}"}, {"pytorch_model.bin", "snac weights"}});
        manager = make_manager();
    }
    // Reads the library member at the moment of the call, so a test that changes it has to build a
    // new manager for the change to count.
    std::unique_ptr<VoiceBotManager> make_manager() {
        VoiceBotManagerOptions o;
        // Drops the printed output; the tests read the lines back through manager->logs() instead.
        o.write_line = [](std::string_view) {};
        // Evaluated when the manager asks, not here, so it needs the fixture and its hub to be
        // alive for as long as the manager may call it.
        o.hub_settings = [this] {
            tts::frontend::HubSettings s;
            s.endpoint = hub->url();
            s.cache_dir = home() / "hub-cache";
            s.operation_timeout = std::chrono::seconds(5);
            s.listing_timeout = std::chrono::seconds(5);
            return s;
        };
        o.voice_library = library;
        return std::make_unique<VoiceBotManager>(o);
    }
    fs::path repo_root(const std::string& id) const { return hub->root() / "models" / id; }
    void publish(const std::string& id, const std::map<std::string, std::string>& files) {
        for (const auto& [name, content] : files) write_whole_file(repo_root(id) / "commits" / kCommit / name, content);
        write_whole_file(repo_root(id) / "refs" / "main", kCommit);
    }
    // Polls every 5 ms for at most 20 seconds. A failed ASSERT leaves just this helper, so the
    // calling test carries on with its own checks.
    void wait_until_done() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (manager->is_downloading_tts.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(manager->is_downloading_tts.load());
    }
    bool logged(const std::string& tail) const {
        for (const std::string& l : manager->logs()) {
            // Matching the end skips the time stamp, and the "] [VoiceBot] " in front makes tail
            // the whole message rather than some last part of it.
            if (l.ends_with("] [VoiceBot] " + tail)) return true;
        }
        return false;
    }
    // Gives the model ids in the order in which their file listings were requested; file transfers
    // use other paths and are left out.
    std::vector<std::string> listing_order() const {
        std::vector<std::string> out;
        for (const auto& r : hub->requests()) {
            const std::string path = r["path"].get<std::string>();
            // "/api/models/" is 12 characters long, so the id starts at index 12 and runs up to
            // "/revision/". "/api/models/a/b/revision/main" gives "a/b".
            if (path.starts_with("/api/models/")) out.push_back(path.substr(12, path.find("/revision/") - 12));
        }
        return out;
    }
    // ttsModel is QWEN_MODELS[0] whatever model is asked for, while the folder is filed under the
    // requested model. An empty folder leaves the map empty, which means the hub cache.
    static tts::frontend::TtsSettings settings_for(const std::string& model, const std::string& folder = {}) {
        tts::frontend::TtsSettings s;
        s.ttsModel = std::string(tts::frontend::QWEN_MODELS[0]);
        if (!folder.empty()) s.ttsModelPaths[model] = folder;
        return s;
    }
    // Returns 0 when f ends normally and the HTTP status when it is refused. Other exception types
    // pass through.
    unsigned status_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const speech_server::HttpError& e) {
            return e.status();
        }
        return 0;
    }

    // The manager is declared last and therefore destroyed first, before the hub and library that
    // its callbacks and options refer to.
    std::unique_ptr<orvane::testing::FakeHub> hub;
    std::shared_ptr<RecordingLibrary> library = std::make_shared<RecordingLibrary>();
    std::unique_ptr<VoiceBotManager> manager;
};

TEST_F(TtsDownload, IntoTheHubCacheWithTheManagersSettings) {
    manager->download_tts_model(kQwen);
    // Checked before the wait: the start line has to be in the log by the time the call returns.
    EXPECT_TRUE(logged("[DEBUG] Starte Download von HuggingFace: " + std::string(kQwen)));
    wait_until_done();
    const fs::path snapshot = home() / "hub-cache" / "models--Qwen--Qwen3-TTS-12Hz-0.6B-CustomVoice" / "snapshots" / kCommit;
    EXPECT_EQ(read_whole_file(snapshot / "model.safetensors"), std::string(3000, 'w'));
    EXPECT_EQ(manager->download_progress(), "Download abgeschlossen.");
    EXPECT_EQ(manager->download_error(), "");
    EXPECT_TRUE(logged("Modell " + std::string(kQwen) + " erfolgreich heruntergeladen."));
    EXPECT_EQ(library->seen(), std::vector<std::string>{"prepare " + std::string(kQwen) + " "});
    EXPECT_EQ(manager->config()->ttsModel, tts::frontend::QWEN_MODELS[0]) << "the manager's own settings stay";
    EXPECT_EQ(listing_order(), std::vector<std::string>{kQwen}) << "no decoder for a Qwen model";
}

TEST_F(TtsDownload, IntoTheConfiguredFolderKeepingWhatStillMatches) {
    // The tilde is resolved for the files, which land below home(), but the library still receives
    // the folder as it was written, "~/models/qwen".
    const tts::frontend::TtsSettings request = settings_for(kQwen, "~/models/qwen");
    manager->download_tts_model(kQwen, &request);
    wait_until_done();
    const fs::path folder = home() / "models" / "qwen";
    EXPECT_EQ(read_whole_file(folder / "speech_tokenizer" / "config.json"), "{}");
    EXPECT_EQ(manager->download_progress(), "Download abgeschlossen.");
    EXPECT_EQ(library->seen(), std::vector<std::string>{"prepare " + std::string(kQwen) + " " + kQwen + "=~/models/qwen;"});
    EXPECT_FALSE(fs::exists(home() / "hub-cache"));
    // Counts file transfers by "/resolve/" in the request path; listings do not match, so a
    // repeated listing would not disturb the comparison.
    const auto files = [&] {
        std::size_t n = 0;
        for (const auto& r : hub->requests()) n += r["path"].get<std::string>().find("/resolve/") != std::string::npos;
        return n;
    };
    const std::size_t first = files();
    manager->download_tts_model(kQwen, &request);
    wait_until_done();
    EXPECT_EQ(files(), first) << "a second download fetches nothing again";
    EXPECT_EQ(manager->download_progress(), "Download abgeschlossen.");
}

TEST_F(TtsDownload, IncompleteSnapshotIsAnError) {
    // Taken out of the published commit before the download, so the transfer itself can succeed
    // and the check of the finished snapshot is what reports the error.
    fs::remove(repo_root(kQwen) / "commits" / kCommit / "config.json");
    manager->download_tts_model(kQwen);
    wait_until_done();
    const std::string text = "TTS-Download ist unvollständig. Bitte erneut herunterladen.";
    EXPECT_EQ(manager->download_error(), text);
    EXPECT_EQ(manager->download_progress(), "Fehler beim Download: " + text);
    EXPECT_TRUE(logged("Download-Fehler (" + std::string(kQwen) + "): " + text));
    // The refresh comes after the snapshot check, so an incomplete model never reaches the
    // library.
    EXPECT_TRUE(library->seen().empty());
}

TEST_F(TtsDownload, OrpheusFetchesTheSnacDecoderToo) {
    manager->download_tts_model(kOrpheus);
    wait_until_done();
    EXPECT_EQ(manager->download_progress(), "Download abgeschlossen.");
    EXPECT_EQ(listing_order(), (std::vector<std::string>{kOrpheus, kSnac}));
    EXPECT_TRUE(fs::exists(home() / "hub-cache" / "models--hubertsiuzdak--snac_24khz" / "snapshots" / kCommit /
                           "pytorch_model.bin"));
    // Without the decoder the download fails at that step.
    fs::remove_all(home() / "hub-cache" / "models--hubertsiuzdak--snac_24khz");
    fs::remove(repo_root(kSnac) / "commits" / kCommit / "pytorch_model.bin");
    manager->download_tts_model(kOrpheus);
    wait_until_done();
    EXPECT_TRUE(manager->download_error().starts_with("SNAC-Audiodecoder ist unvollstaendig: ")) << manager->download_error();
}

TEST_F(TtsDownload, LibraryIsRewrittenWithTheDownloadsFolders) {
    // With a library configuration already present the refresh is a forced "configure" instead of
    // a "prepare". It keeps that configuration's model, but the download's folders replace the old
    // map, so "x=/old;" is missing from the record.
    manager->edit_library([](VoiceLibraryState& s) {
        auto c = std::make_shared<VoiceBotConfigModel>();
        c->ttsModel = kOrpheus;
        c->ttsModelPaths["x"] = "/old";
        s.config = c;
    });
    const tts::frontend::TtsSettings request = settings_for(kQwen, (home() / "q").string());
    manager->download_tts_model(kQwen, &request);
    wait_until_done();
    EXPECT_EQ(library->seen(),
              std::vector<std::string>{"configure " + std::string(kOrpheus) + " force " + kQwen + "=" + (home() / "q").string() + ";"});
}

TEST_F(TtsDownload, FailingRefreshEndsInTheErrorAfterTheSuccessLine) {
    // Set before the download starts, as record reads it on the other thread. The files are
    // complete by then, so the success line stays in the log although the download ends in an
    // error.
    library->fail = "Bibliothek kaputt";
    manager->download_tts_model(kQwen);
    wait_until_done();
    EXPECT_TRUE(logged("Modell " + std::string(kQwen) + " erfolgreich heruntergeladen."));
    EXPECT_EQ(manager->download_error(), "Bibliothek kaputt");
    EXPECT_EQ(manager->download_progress(), "Fehler beim Download: Bibliothek kaputt");
}

TEST_F(TtsDownload, WithoutAnInjectedLibraryTheManagersOwnQueuesThePreviews) {
    // A null library makes the new manager fall back on its own, whose preview queue can then be
    // inspected directly.
    library = nullptr;
    manager = make_manager();
    manager->download_tts_model(kQwen);
    wait_until_done();
    EXPECT_EQ(manager->download_error(), "");
    ASSERT_NE(manager->preview_config(), nullptr);
    EXPECT_EQ(manager->preview_config()->ttsModel, kQwen);
    EXPECT_EQ(manager->preview_speakers().size(), tts::frontend::QWEN_VOICES.size());
}

TEST_F(TtsDownload, OneDownloadAtATime) {
    // Keeps the download that wins busy in its refresh, so none of the other five callers can find
    // it already finished and start a second one.
    library->hold = true;
    // Several requests at once: exactly one starts.
    std::atomic<int> started{0}, refused{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i) {
        callers.emplace_back([&] {
            // 0 means accepted and 409 means refused because a download is running. With six
            // callers the counts must come out as 1 and 5.
            const unsigned s = status_of([&] { manager->download_tts_model(kQwen); });
            (s == 0 ? started : refused) += 1;
            EXPECT_TRUE(s == 0 || s == 409) << s;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(refused.load(), 5);
    {
        // Waits until the refresh has been entered, so the next checks run at a known point: files
        // transferred, task still marked as running.
        std::unique_lock g(library->lock);
        library->changed.wait(g, [&] { return !library->calls.empty(); });
    }
    EXPECT_TRUE(manager->is_downloading_tts.load());
    EXPECT_EQ(error_of([&] { manager->download_tts_model(kOrpheus); }), "Ein Modell-Download läuft bereits.");
    // An unsupported id is refused as such, even now.
    EXPECT_EQ(status_of([&] { manager->download_tts_model("someone/else"); }), 400u);
    library->release();
    wait_until_done();
    EXPECT_EQ(listing_order(), std::vector<std::string>{kQwen}) << "one task";
    // Afterwards the next one is accepted.
    EXPECT_EQ(status_of([&] { manager->download_tts_model(kQwen); }), 0u);
    wait_until_done();
}

// The refused rows must leave no trace: no running flag, no progress text and not a single request
// to the hub.
TEST_F(TtsDownload, RefusedRequestsChangeNothing) {
    write_whole_file(home() / "a-file", "x");
    write_whole_file(home() / "photos" / "holiday.jpg", "x");
    fs::create_directories(home() / "empty");
    write_whole_file(home() / "earlier" / "config.json", "{}");
    struct Row {
        std::string model, folder;
        std::string error;
    };
    // In turn: an id that is not offered, a target that is a plain file, a folder holding
    // something other than a model, and a relative path. The last has its own message.
    const Row rows[] = {
        {"someone/else", "", "Nur unterstützte TTS-Modelle sind herunterladbar."},
        {kQwen, (home() / "a-file").string(), "Download-Ziel ist kein Modellordner: " + (home() / "a-file").string()},
        {kQwen, (home() / "photos").string(), "Download-Ziel ist kein Modellordner: " + (home() / "photos").string()},
        {kQwen, "relative/folder", "TTS-Modellpfad muss absolut sein: relative/folder"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.folder);
        const tts::frontend::TtsSettings request = settings_for(r.model, r.folder);
        EXPECT_EQ(error_of([&] { manager->download_tts_model(r.model, &request); }), r.error);
        EXPECT_FALSE(manager->is_downloading_tts.load());
        EXPECT_EQ(manager->download_progress(), "");
    }
    EXPECT_TRUE(hub->requests().empty());
    // An empty folder and one that already holds a model are fine.
    for (const char* name : {"empty", "earlier"}) {
        const tts::frontend::TtsSettings request = settings_for(kQwen, (home() / name).string());
        manager->download_tts_model(kQwen, &request);
        wait_until_done();
        EXPECT_EQ(manager->download_progress(), "Download abgeschlossen.") << name;
    }
}

}  // namespace
}  // namespace orvane::voicebot
