// The local TTS model inventory on a hub-cache fixture: absent models,
// configured folders, and the Orpheus model with and without its decoder.
#include "voicebot/local_tts_models.h"

#include "tts/frontend/tts_catalog.h"
#include "tts/orpheus/snac_decoder.h"

#include "orvane/testing/files.h"
#include "orvane/testing/isolated_home.h"

#include <gtest/gtest.h>

#include <optional>

namespace orvane::voicebot {
namespace {

namespace fs = std::filesystem;
using orvane::testing::write_whole_file;
using Json = nlohmann::ordered_json;

// Serves both as the snapshot folder's name and as the content of refs/main, which is how the hub
// cache maps a branch to a snapshot.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

class LocalModels : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        // Built here and not in the member initialiser, because the cache folder depends on
        // home(), which the base set-up prepares.
        hub_.emplace(settings());
    }
    tts::frontend::HubSettings settings() const {
        tts::frontend::HubSettings s;
        s.endpoint = "http://127.0.0.1:9";  // nothing listens: a fetch would fail
        s.cache_dir = home() / "hub";
        return s;
    }
    // A snapshot folder of the hub cache with `files` (name -> content).
    fs::path cached(const std::string& repo_id, const std::map<std::string, std::string>& files) const {
        // "org/name" becomes "models--org--name". Only the first slash is replaced, and an id
        // without one makes replace throw std::out_of_range.
        std::string folder = "models--" + repo_id;
        folder.replace(folder.find('/'), 1, "--");
        const fs::path repo = home() / "hub" / folder;
        for (const auto& [name, content] : files) write_whole_file(repo / "snapshots" / kCommit / name, content);
        write_whole_file(repo / "refs" / "main", kCommit);
        return repo / "snapshots" / kCommit;
    }
    // Takes the inventory afresh on each call, so a test can change files and ask again. Without a
    // config only the hub cache can supply a model.
    Json inventory(const tts::frontend::TtsSettings* config = nullptr) const {
        Json out = Json::array();
        for (const LocalTtsModel& m : local_tts_models(config, &*hub_)) out.push_back(m.to_json());
        return out;
    }
    // The smallest set of files that passes as a complete model. The contents are dummies, so
    // these tests cover the presence checks, not loading.
    const std::map<std::string, std::string> complete_model{{"config.json", "{}"}, {"model.safetensors", "w"}};
    std::optional<tts::frontend::HubClient> hub_;
};

TEST_F(LocalModels, NothingInstalledGivesOneEmptyRecordPerModel) {
    const Json all = inventory();
    ASSERT_EQ(all.size(), tts::frontend::TTS_MODELS.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Objects of ordered_json compare as sequences, so this also fixes the order of the keys.
        // Path and error must be present as null, not left out.
        EXPECT_EQ(all[i], (Json{{"id", tts::frontend::TTS_MODELS[i]}, {"installed", false},
                                {"provider", tts::frontend::provider_for(tts::frontend::TTS_MODELS[i])}, {"path", nullptr},
                                {"error", nullptr}}));
    }
}

TEST_F(LocalModels, ConfiguredFoldersAreCheckedAndCountOnlyWithTheirConfig) {
    const std::string first(tts::frontend::TTS_MODELS[0]);
    const std::string second(tts::frontend::TTS_MODELS[1]);
    // Both temporary folders live to the end of the test, since the config holds only their paths.
    orvane::testing::TempDir ready("model");
    for (const auto& [name, content] : complete_model) write_whole_file(ready.path() / name, content);
    orvane::testing::TempDir empty("empty");

    tts::frontend::TtsSettings config;
    // Records come in the order of TTS_MODELS, so the first model is all[0] and the second all[1].
    // The first fails for its relative path, the second because its folder exists but holds no
    // model files.
    config.ttsModelPaths[first] = "relative/folder";
    config.ttsModelPaths[second] = empty.path().string();
    Json all = inventory(&config);
    EXPECT_EQ(all[0]["error"], "TTS-Modellpfad muss absolut sein: relative/folder");
    EXPECT_EQ(all[0]["path"], nullptr);
    EXPECT_EQ(all[1]["error"], "TTS-Modellordner fehlt oder ist unvollstaendig: " + empty.path().string());
    EXPECT_EQ(all[1]["installed"], false);
    EXPECT_EQ(all[2]["error"], nullptr) << "other records are unaffected";

    // Only the second path changes. The same model goes from an error to installed, and its path
    // is now reported.
    config.ttsModelPaths[second] = ready.path().string();
    all = inventory(&config);
    EXPECT_EQ(all[1]["installed"], true);
    EXPECT_EQ(all[1]["path"], ready.path().string());
    // The ready folder is still on disk here; only the config that points to it is left out.
    EXPECT_EQ(inventory()[1]["installed"], false) << "without a config no folder counts";
}

TEST_F(LocalModels, AnIndexThatIsNotJsonFailsOnlyItsOwnModel) {
    const std::string first(tts::frontend::TTS_MODELS[0]);
    const std::string second(tts::frontend::TTS_MODELS[1]);
    orvane::testing::TempDir broken("broken");
    for (const auto& [name, content] : complete_model) write_whole_file(broken.path() / name, content);
    // The folder would pass as complete without this file. The index is cut off in mid-object, so
    // parsing it throws, and that exception has to end up in this model's record instead of ending
    // the whole inventory.
    write_whole_file(broken.path() / "model.safetensors.index.json", "{weight_map");
    orvane::testing::TempDir ready("model");
    for (const auto& [name, content] : complete_model) write_whole_file(ready.path() / name, content);

    tts::frontend::TtsSettings config;
    config.ttsModelPaths[first] = broken.path().string();
    config.ttsModelPaths[second] = ready.path().string();
    const Json all = inventory(&config);
    ASSERT_EQ(all.size(), tts::frontend::TTS_MODELS.size());
    EXPECT_EQ(all[0]["installed"], false);
    EXPECT_EQ(all[0]["path"], nullptr);
    // Calling get on a null error would throw and hide the cause. With an empty string the next
    // check fails instead and prints the record.
    const std::string error = all[0]["error"].is_string() ? all[0]["error"].get<std::string>() : "";
    // Only the start is compared, because the rest of the text is the JSON library's own wording.
    EXPECT_TRUE(error.starts_with("[json.exception.parse_error")) << all[0];
    EXPECT_EQ(all[1]["installed"], true) << "the other records are unaffected";
    EXPECT_EQ(all[2]["error"], nullptr);
}

TEST_F(LocalModels, OrpheusNeedsItsDecoder) {
    const std::string orpheus(tts::frontend::ORPHEUS_MODELS.front());
    const fs::path model = cached(orpheus, complete_model);
    // Orpheus is expected as the last entry of TTS_MODELS. The lambda runs a new inventory each
    // time, so it sees the files written between the checks.
    const auto orpheus_record = [&] { return inventory()[tts::frontend::TTS_MODELS.size() - 1]; };
    // With no decoder folder at all the model is found and its path given, but it is not
    // installed, and this is not reported as an error.
    EXPECT_EQ(orpheus_record(), (Json{{"id", orpheus}, {"installed", false}, {"provider", "orpheus"},
                                      {"path", model.string()}, {"error", nullptr}}));
    // The decoder's weights file exists but is empty, which counts as incomplete and, unlike a
    // missing decoder, gives an error. The path in the record stays that of the model.
    const fs::path snac = cached(tts::orpheus::SNAC_MODEL, {{"config.json", "{}"}, {"pytorch_model.bin", ""}});
    EXPECT_EQ(orpheus_record()["error"], "SNAC-Audiodecoder ist unvollstaendig: " + snac.string());
    EXPECT_EQ(orpheus_record()["path"], model.string());
    // Any content makes the file count; these bytes are not real weights.
    write_whole_file(snac / "pytorch_model.bin", "weights");
    EXPECT_EQ(orpheus_record()["installed"], true);
    EXPECT_EQ(orpheus_record()["error"], nullptr);
}

}  // namespace
}  // namespace orvane::voicebot
