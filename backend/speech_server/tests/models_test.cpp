#include "speech_server/models.h"

#include "orvane/testing/isolated_home.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace orvane::speech_server {
namespace {

class ModelFiles : public orvane::testing::IsolatedHomeTest {
protected:
    ServerConfig config(test::EnvMap extra = {}) {
        test::EnvMap env = test::base_env(home());
        for (auto& [k, v] : extra) env[k] = v;
        return load_server_config(test::env_of(env));
    }
    void touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "";
    }
};

TEST_F(ModelFiles, PathsOnlyJoinTheirParts) {
    const ServerConfig c = config({{"WHISPER_MODEL", "small"}, {"WHISPER_SERVER_BINARY_NAME", "ws"}});
    EXPECT_EQ(model_path(c), home() / "models" / "ggml-small.bin");
    EXPECT_EQ(vad_model_path(c), home() / "models" / "whisper-vad" / "ggml-silero-v5.1.2.bin");
    EXPECT_EQ(whisper_binary_path(c), home() / "bin" / "ws");
    EXPECT_FALSE(fs::exists(home() / "models"));
}

TEST_F(ModelFiles, ListingShowsOnlyGgmlBinEntriesSortedWithTheirIds) {
    const ServerConfig c = config();
    EXPECT_EQ(list_downloaded_models(c), Json::array());  // folder missing

    for (const char* name : {"ggml-small.bin", "ggml-large-v3-turbo.bin", "ggml-large-v3.bin", "ggml-medium.bin",
                             "ggml-base.en.bin", "ggml-.bin", "model.bin", "ggml-small.bin.part", ".ggml-x.bin.part",
                             "xggml-a.bin", "ggml-bin"}) {
        touch(c.MODEL_CACHE_DIR / name);
    }
    touch(c.MODEL_CACHE_DIR / "whisper-vad" / "ggml-silero-v5.1.2.bin");
    fs::create_directories(c.MODEL_CACHE_DIR / "ggml-folder.bin");

    const Json listed = list_downloaded_models(c);
    std::vector<std::string> pairs;
    for (const Json& m : listed) {
        EXPECT_EQ(m["object"], "model");
        EXPECT_EQ(m["owned_by"], "quorvel-realtime");
        pairs.push_back(m["file"].get<std::string>() + "=" + m["id"].get<std::string>());
    }
    EXPECT_EQ(pairs, (std::vector<std::string>{"ggml-.bin=", "ggml-base.en.bin=base.en", "ggml-folder.bin=folder",
                                               "ggml-large-v3-turbo.bin=large-v3-turbo", "ggml-large-v3.bin=large-v3",
                                               "ggml-medium.bin=medium", "ggml-small.bin=small"}));
    EXPECT_EQ(listed[0].dump(), R"({"id":"","object":"model","owned_by":"quorvel-realtime","file":"ggml-.bin"})");
}

}  // namespace
}  // namespace orvane::speech_server
