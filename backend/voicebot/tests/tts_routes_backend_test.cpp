// The speech-output routes in a real backend, driven by a real HTTP client
// (undici, e2e/voice_routes.mjs): basion on a free loopback port with its
// own LOCALAPPDATA, the small Qwen model as tiny weights in its hub cache,
// and the large one to download from fake-hub.
#include "orvane/testing/child_process.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/tts_fixtures.h"
#include "backend_launcher.h"
#include "tts/frontend/tts_catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orvane::voicebot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::BackendProcess;
using orvane::testing::BackendSetup;
using orvane::testing::FakeHub;

const std::string kLarge(tts::frontend::QWEN_MODELS[0]);
const std::string kSmall(tts::frontend::QWEN_MODELS[1]);
constexpr const char* kCachedCommit = "7777777777777777777777777777777777777777";
constexpr const char* kOfferedCommit = "5555555555555555555555555555555555555555";

// A tiny Qwen model of `id` in `folder`; steered never to end, so that a
// sampled preview always has audio.
void write_model(const fs::path& folder, const std::string& id, std::uint64_t seed) {
    tts_fixtures::QwenShape shape = tts_fixtures::qwen_small_shape();
    if (id.find("0.6B") != std::string::npos) shape.size = "0b6";
    tts_fixtures::write_qwen_fixture(folder, tts_fixtures::qwen_fixture(seed, shape, tts_fixtures::SteerEos::Never), 1);
}

void write_ref(const fs::path& file, const std::string& commit) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << commit;
}

class TtsRoutesBackend : public orvane::testing::IsolatedHomeTest {};

TEST_F(TtsRoutesBackend, ARealClientSeesEveryAnswerTheAppReliesOn) {
    const char* bin = std::getenv("ORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const fs::path client = fs::path(bin).parent_path() / "voicebot-e2e";
    if (!fs::exists(client / "node_modules" / "undici")) {
        GTEST_SKIP() << "the Node client is not installed (npm ci of backend/voicebot/tests/e2e)";
    }
    FakeHub hub(home() / "fake-hub");
    // The small model: in the cache, and the hub names the same commit.
    const fs::path cache = home() / "hub-cache";
    const fs::path small_repo = cache / "models--Qwen--Qwen3-TTS-12Hz-0.6B-CustomVoice";
    write_model(small_repo / "snapshots" / kCachedCommit, kSmall, 7);
    write_ref(small_repo / "refs" / "main", kCachedCommit);
    const fs::path small_offered = hub.root() / "models" / kSmall;
    fs::create_directories(small_offered / "commits");
    fs::copy(small_repo / "snapshots" / kCachedCommit, small_offered / "commits" / kCachedCommit,
             fs::copy_options::recursive);
    write_ref(small_offered / "refs" / "main", kCachedCommit);
    // The large model: only on the hub.
    write_model(hub.root() / "models" / kLarge / "commits" / kOfferedCommit, kLarge, 9);
    write_ref(hub.root() / "models" / kLarge / "refs" / "main", kOfferedCommit);

    BackendSetup setup;
    setup.env = {{"LOCALAPPDATA", (home() / "local").string()}, {"HF_HUB_CACHE", cache.string()}};
    BackendProcess backend(home() / "app", hub, setup);
    const auto node = orvane::testing::run_program(
        {"node", (client / "voice_routes.mjs").string(), "http://127.0.0.1:" + std::to_string(backend.port()),
         (home() / "local" / "Orvane" / "tts_previews").string(), kSmall, kLarge},
        600s);
    EXPECT_EQ(node.status, 0) << node.output << "\n--- backend ---\n" << backend.log();
    std::istringstream lines(node.output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(nlohmann::json::parse(line).at("ok").get<bool>()) << line;
    }
}

}  // namespace
}  // namespace orvane::voicebot
