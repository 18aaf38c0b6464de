#include <gtest/gtest.h>

#include <vector>

#include "core/settings/whisper_config.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/isolated_home.h"

namespace orvane::app {
namespace {

using namespace test;

class WhisperConfigTest : public orvane::testing::IsolatedHomeTest {};

TEST_F(WhisperConfigTest, FromSettingsFallsBackPerValue) {
    const std::string data = (home() / ".local" / "share" / "Orvane" / "backend").string();

    WhisperConfig blank = WhisperConfig::fromSettings(Json::object());
    EXPECT_EQ(blank.modelId, QStringLiteral("large-v3"));
    EXPECT_EQ(blank.language, QStringLiteral("de"));
    EXPECT_EQ(s(blank.programFolder), data + "/bin");
    EXPECT_EQ(s(blank.modelFolder), data + "/models");
    EXPECT_EQ(s(blank.modelFile()), data + "/models/ggml-large-v3.bin");

    const WhisperConfig set = WhisperConfig::fromSettings({{"whisper_model_id", " small "},
                                                           {"whisper_language", " en "},
                                                           {"whisper_bin_dir", "/opt/w/bin "},
                                                           {"whisper_model_dir", " /opt/w/models/"}});
    EXPECT_EQ(set.modelId, QStringLiteral("small"));
    EXPECT_EQ(set.language, QStringLiteral("en"));
    EXPECT_EQ(set.programFolder, QStringLiteral("/opt/w/bin"));
    EXPECT_EQ(set.modelFileName(), QStringLiteral("ggml-small.bin"));
    EXPECT_EQ(set.modelFile(), QStringLiteral("/opt/w/models/ggml-small.bin"));

    for (const char* unsupported : {"medium", "Large-V3", "tiny"}) {
        EXPECT_EQ(WhisperConfig::fromSettings({{"whisper_model_id", unsupported}}).modelId, QStringLiteral("large-v3"));
    }
}

TEST_F(WhisperConfigTest, CliBinaryIsTheProgramFolderFileOnlyWhenItExists) {
    WhisperConfig c;
    c.programFolder = q(home() / "w");
    EXPECT_EQ(c.cliBinary(), QStringLiteral("whisper-cli"));
    fs::create_directories(home() / "w" / "whisper-cli");
    EXPECT_EQ(c.cliBinary(), QStringLiteral("whisper-cli")) << "a folder of that name is no program";
    fs::remove(home() / "w" / "whisper-cli");
    writeText(home() / "w" / "whisper-cli", "#!/bin/sh\n");
    EXPECT_EQ(c.cliBinary(), q(home() / "w" / "whisper-cli"));
}

TEST(WhisperMigration, LegacyKeysMoveIntoTheCurrentOnes) {
    struct Case {
        const char* what;
        Json settings;
        Json serverConfig;
        Json expected;
        bool changed;
    };
    const Json current = {{"whisper_model_id", "small"},
                          {"whisper_language", "de"},
                          {"whisper_bin_dir", "/b"},
                          {"whisper_model_dir", "/m"}};
    const std::vector<Case> cases{
        {"model path gives id and folder",
         {{"whisper_model", "/x/models/ggml-small.bin"}, {"whisper_language", "de"}, {"whisper_bin_dir", "/b"}},
         Json::object(),
         {{"whisper_language", "de"}, {"whisper_bin_dir", "/b"}, {"whisper_model_id", "small"},
          {"whisper_model_dir", "/x/models"}},
         true},
        {"unsupported legacy id without server model",
         {{"whisper_model", "/x/ggml-medium.bin"}, {"whisper_language", "de"}},
         Json::object(),
         {{"whisper_language", "de"}, {"whisper_model_id", "large-v3"}, {"whisper_model_dir", "/x"}},
         true},
        {"server model is the second candidate, server folders win over legacy ones",
         {{"whisper_model", "/x/ggml-medium.bin"}, {"whisper_binary", "/y/bin/whisper-cli"}},
         {{"model", " large-v3-turbo "}, {"whisperBinDir", "/srv/bin"}, {"modelCacheDir", "/srv/models"},
          {"language", "fr"}},
         {{"whisper_model_id", "large-v3-turbo"}, {"whisper_bin_dir", "/srv/bin"},
          {"whisper_model_dir", "/srv/models"}, {"whisper_language", "fr"}},
         true},
        {"relative legacy paths give no folders",
         {{"whisper_model", "models/ggml-small.bin"}, {"whisper_binary", "whisper-cli"}, {"whisper_language", "de"}},
         Json::object(),
         {{"whisper_language", "de"}, {"whisper_model_id", "small"}},
         true},
        {"blank legacy keys are removed without a change", [&] {
             Json j = current;
             j["whisper_model"] = "  ";
             j["whisper_binary"] = "";
             return j;
         }(),
         {{"model", "large-v3"}},
         current,
         false},
        {"current settings stay as they are", current, {{"language", "en"}, {"whisperBinDir", "/srv"}}, current, false},
        {"blank language comes from the server config",
         {{"whisper_model_id", "small"}, {"whisper_language", " "}, {"whisper_bin_dir", "/b"}, {"whisper_model_dir", "/m"}},
         {{"language", "en"}},
         Json{{"whisper_model_id", "small"}, {"whisper_language", "en"},
              {"whisper_bin_dir", "/b"}, {"whisper_model_dir", "/m"}},
         true},
    };
    for (const Case& c : cases) {
        Json settings = c.settings;
        EXPECT_EQ(WhisperConfig::migrateLegacySettings(settings, c.serverConfig), c.changed) << c.what;
        EXPECT_EQ(settings, c.expected) << c.what;
    }
}

}  // namespace
}  // namespace orvane::app
