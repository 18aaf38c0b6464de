#pragma once
// A real backend for tests of what its peers may cost it: basion started by
// the shared launcher with tiny snapshots of both Qwen models in its hub
// cache and their 18 previews already on disk (as an earlier run left them),
// so that a start of the bot reaches its language-model check at once; and
// a watcher that asks the app's routes while a peer misbehaves.
#include "backend_launcher.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/tts_fixtures.h"
#include "tts/frontend/preview_cache.h"
#include "tts/frontend/tts_catalog.h"
#include "tts/shaping/wav_encoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::voicebot::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kPreviewsReady = "Alle 18 TTS-Hörproben sind gespeichert. Weitere Initialisierung freigegeben.";

// A line of /proc/<pid>/status ("VmRSS", "VmHWM") in KiB; -1 when the
// process is gone.
inline long status_kib(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

inline bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0 && status_kib(pid, "VmRSS") >= 0; }

// Tiny random-weight snapshots of both Qwen models in a hub cache, at
// `commit`. Steered never to end: sampled random weights otherwise end before
// the first frame now and then, and a preview without audio rightly blocks
// the start-up.
inline void write_tiny_qwen_snapshots(const fs::path& hub_cache, const std::string& commit) {
    for (const auto model : tts::frontend::QWEN_MODELS) {
        const std::string id(model);
        const fs::path repo = hub_cache / ("models--Qwen--" + id.substr(id.find('/') + 1));
        tts_fixtures::QwenShape shape = tts_fixtures::qwen_small_shape();
        if (id.find("0.6B") != std::string::npos) shape.size = "0b6";
        tts_fixtures::write_qwen_fixture(repo / "snapshots" / commit,
                                         tts_fixtures::qwen_fixture(7, shape, tts_fixtures::SteerEos::Never), 1);
        fs::create_directories(repo / "refs");
        std::ofstream(repo / "refs" / "main") << commit;
    }
}

class PeerBackendTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        write_tiny_qwen_snapshots(hub_cache(), kCommit);
        seed_previews();
        hub = std::make_unique<orvane::testing::FakeHub>(home() / "fake-hub");
    }
    void TearDown() override {
        backend.reset();
        hub.reset();
        IsolatedHomeTest::TearDown();
    }

    fs::path hub_cache() const { return home() / "hub-cache"; }
    fs::path previews() const { return home() / "local" / "Orvane" / "tts_previews"; }

    // The previews of the default library, as an earlier run stored them.
    void seed_previews() const {
        const tts::frontend::PreviewCache names([](const tts::frontend::TtsSettings&, const std::string&) { return tts::frontend::PreviewAudio{}; },
                                         [](const std::string&) {}, previews());
        const std::string wav = tts::shaping::wav_bytes(std::vector<float>(2400, 0.1f), 24000);
        fs::create_directories(previews());
        for (const auto model : tts::frontend::QWEN_MODELS) {
            const auto profile = tts::frontend::TtsSettings::model_validate(nlohmann::ordered_json{{"ttsModel", std::string(model)}});
            for (const auto voice : tts::frontend::QWEN_VOICES) {
                std::ofstream(names.path_of(profile, std::string(voice)), std::ios::binary) << wav;
            }
        }
    }
    fs::path preview_path(std::string_view model, std::string_view voice) const {
        const tts::frontend::PreviewCache names([](const tts::frontend::TtsSettings&, const std::string&) { return tts::frontend::PreviewAudio{}; },
                                         [](const std::string&) {}, previews());
        const auto profile = tts::frontend::TtsSettings::model_validate(nlohmann::ordered_json{{"ttsModel", std::string(model)}});
        return names.path_of(profile, std::string(voice));
    }

    // basion with the hub cache, the previews and a model hub nobody reaches.
    void start_backend(orvane::testing::EnvList extra = {}) {
        orvane::testing::BackendSetup s;
        s.env = {{"LOCALAPPDATA", (home() / "local").string()},
                 {"HF_HUB_CACHE", hub_cache().string()},
                 {"HF_ENDPOINT", "http://127.0.0.1:1"}};
        for (auto& kv : extra) s.env.push_back(std::move(kv));
        backend = std::make_unique<orvane::testing::BackendProcess>(home() / "app", *hub, s);
        ASSERT_TRUE(wait_for([&] { return backend->log().find(kPreviewsReady) != std::string::npos; }, 120s)) << backend->log();
    }

    std::pair<int, std::string> post(const std::string& route, const nlohmann::json& body,
                                     std::chrono::milliseconds timeout = 30s) const {
        return orvane::testing::loopback_request(backend->port(), "POST", route, body.dump(), timeout);
    }
    nlohmann::json status() const { return backend->get_json("/api/voicebot/status"); }
    std::string bot_log() const {
        const auto [code, body] = orvane::testing::loopback_get(backend->port(), "/api/voicebot/logs");
        if (code != 200) return "logs: HTTP " + std::to_string(code) + " " + body;
        const nlohmann::json reply = nlohmann::json::parse(body);
        std::string all;
        for (const auto& line : reply["logs"]) all += line.get<std::string>() + "\n";
        return all;
    }
    bool bot_logged(const std::string& text) const { return bot_log().find(text) != std::string::npos; }
    // Starts the bot, retrying while the last stop still finishes (409).
    void start_bot(const nlohmann::json& config) const {
        std::pair<int, std::string> answer;
        ASSERT_TRUE(wait_for([&] {
            answer = post("/api/voicebot/start", config);
            return answer.first != 409;
        }, 60s)) << answer.second;
        ASSERT_EQ(answer.first, 200) << answer.second;
        EXPECT_EQ(nlohmann::json::parse(answer.second), (nlohmann::json{{"status", "starting"}}));
    }
    long hwm_kib() const { return status_kib(backend->pid(), "VmHWM"); }
    long rss_kib() const { return status_kib(backend->pid(), "VmRSS"); }

    static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    static constexpr const char* kCommit = "7777777777777777777777777777777777777777";
    std::unique_ptr<orvane::testing::FakeHub> hub;
    std::unique_ptr<orvane::testing::BackendProcess> backend;
};

}  // namespace orvane::voicebot::testing
