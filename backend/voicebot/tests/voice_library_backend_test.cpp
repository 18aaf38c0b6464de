// The voice library in a real backend: basion on a free loopback port with
// its own LOCALAPPDATA and a hub cache holding tiny snapshots of both Qwen
// models restores the library at start-up, speaks all 18 previews (the
// smaller model's first) and releases the start-up; a restart speaks none;
// a broken library.json, also one nested far too deep, stays as it is and
// blocks the preload.
#include "peer_backend_rig.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/tts_fixtures.h"
#include "app_routes_polls.h"
#include "backend_launcher.h"
#include "tts/frontend/preview_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace orvane::voicebot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::BackendProcess;
using orvane::testing::BackendSetup;
using orvane::testing::FakeHub;

constexpr const char* kCommit = "7777777777777777777777777777777777777777";
constexpr const char* kBlocked = "Whisper preload remains blocked";
constexpr const char* kReleased = "Alle 18 TTS-Hörproben sind gespeichert. Weitere Initialisierung freigegeben.";

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class LibraryBackend : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        testing::write_tiny_qwen_snapshots(hub_cache(), kCommit);
        hub = std::make_unique<FakeHub>(home() / "fake-hub");
    }
    fs::path hub_cache() const { return home() / "hub-cache"; }
    fs::path previews() const { return home() / "local" / "Orvane" / "tts_previews"; }
    BackendSetup setup() const {
        BackendSetup s;
        // A hub that cannot be reached: the engines load from the cache.
        s.env = {{"LOCALAPPDATA", (home() / "local").string()},
                 {"HF_HUB_CACHE", hub_cache().string()},
                 {"HF_ENDPOINT", "http://127.0.0.1:1"}};
        return s;
    }
    std::vector<fs::path> wav_files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(previews(), ec)) {
            if (e.path().extension() == ".wav") out.push_back(e.path());
        }
        return out;
    }
    static bool wait_for_log(const BackendProcess& backend, const std::string& text, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (backend.log().find(text) == std::string::npos) {
            // A blocked start-up will not log the text any more.
            if (text != kBlocked && backend.log().find(kBlocked) != std::string::npos) return false;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    std::unique_ptr<FakeHub> hub;
};

TEST_F(LibraryBackend, SpeaksEighteenPreviewsSmallModelFirstAndNoneAfterARestart) {
    {
        BackendProcess backend(home() / "app", *hub, setup());
        ASSERT_TRUE(wait_for_log(backend, kReleased, 600s)) << backend.log();
        backend.stop();
    }
    ASSERT_TRUE(fs::exists(previews() / "library.json"));
    const std::vector<fs::path> files = wav_files();
    ASSERT_EQ(files.size(), 18u);

    // Which file belongs to which model: the cache names them.
    const tts::frontend::PreviewCache names([](const tts::frontend::TtsSettings&, const std::string&) { return tts::frontend::PreviewAudio{}; },
                                     [](const std::string&) {}, previews());
    fs::file_time_type small_last = fs::file_time_type::min();
    fs::file_time_type large_first = fs::file_time_type::max();
    for (const auto model : tts::frontend::QWEN_MODELS) {
        const tts::frontend::TtsSettings profile =
            tts::frontend::TtsSettings::model_validate(nlohmann::ordered_json{{"ttsModel", std::string(model)}});
        for (const auto voice : tts::frontend::QWEN_VOICES) {
            const fs::path file = names.path_of(profile, std::string(voice));
            ASSERT_TRUE(fs::exists(file)) << model << " " << voice;
            const auto written = fs::last_write_time(file);
            if (std::string(model).find("0.6B") != std::string::npos) {
                small_last = std::max(small_last, written);
            } else {
                large_first = std::min(large_first, written);
            }
        }
    }
    EXPECT_LE(small_last, large_first) << "the smaller model's previews come first";

    std::map<fs::path, fs::file_time_type> before;
    for (const fs::path& f : files) before[f] = fs::last_write_time(f);
    BackendProcess again(home() / "app-again", *hub, setup());  // a log of its own
    ASSERT_TRUE(wait_for_log(again, kReleased, 120s)) << again.log();
    EXPECT_EQ(again.log().find("Starte TTS-Hörprobe"), std::string::npos) << "nothing is spoken again";
    for (const auto& [f, t] : before) EXPECT_EQ(fs::last_write_time(f), t) << f;
}

TEST_F(LibraryBackend, ABrokenLibraryFileStaysAndBlocksThePreload) {
    // Nested far deeper than any record: refused as JSON that cannot be
    // read, at every start, while the backend serves on.
    const std::string deep = R"({"ttsModel": "x", "a": )" + std::string(200000, '[') + std::string(200000, ']') + R"(, "b": 1})";
    struct Broken {
        const char* name;
        std::string text;
        const char* kind;
    };
    for (const Broken& b : {Broken{"a list", "[1]", "ValueError"}, Broken{"nested 200,000 levels", deep, "JSONDecodeError"}}) {
        SCOPED_TRACE(b.name);
        fs::remove_all(previews());
        fs::create_directories(previews());
        std::ofstream(previews() / "library.json") << b.text;
        BackendProcess backend(home() / (std::string("app-") + b.kind), *hub, setup());  // a log of its own
        orvane::testing::RoutePolls polls(backend.port());
        ASSERT_TRUE(wait_for_log(backend, std::string("Bibliothek: Laden fehlgeschlagen: ") + b.kind, 60s)) << backend.log();
        voicebot::testing::expect_app_routes_answered(polls, backend);
        EXPECT_NE(backend.log().find(std::string("TTS-Bibliothek konnte nicht geladen werden: ") + b.kind + "."), std::string::npos);
        EXPECT_NE(backend.log().find("Whisper preload remains blocked"), std::string::npos);
        EXPECT_EQ(read(previews() / "library.json"), b.text);
        EXPECT_TRUE(wav_files().empty());

        // The next accepted configuration rewrites the file.
        const auto [code, answer] = orvane::testing::loopback_request(
            backend.port(), "POST", "/api/voicebot/tts/library",
            nlohmann::json{{"ttsModel", std::string(tts::frontend::QWEN_MODELS[0])}}.dump());
        EXPECT_EQ(code, 200) << answer;
        EXPECT_EQ(nlohmann::json::parse(answer), (nlohmann::json{{"status", "scheduled"}}));
        EXPECT_EQ(nlohmann::json::parse(read(previews() / "library.json"))["ttsModel"], std::string(tts::frontend::QWEN_MODELS[0]));
        backend.stop();
    }
}

}  // namespace
}  // namespace orvane::voicebot
