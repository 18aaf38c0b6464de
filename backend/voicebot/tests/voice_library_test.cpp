// The voice library's state on a fresh manager and the text of library.json.
#include "voicebot/voicebot_manager.h"

#include "voicebot/request_records.h"

#include "orvane/testing/isolated_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orvane::voicebot {
namespace {

// The file is read as raw bytes so the comparison below sees the exact text on disk. A missing
// file does not throw: nothing is inserted into the stream, the result is empty and the comparison
// fails.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(VoiceLibrary, AFreshManagerIsUnconfiguredAndTouchesNoFile) {
    orvane::testing::TempDir dir;
    VoiceBotManagerOptions o;
    o.preview_directory = dir.path() / "previews";
    o.write_line = [](std::string_view) {};
    VoiceBotManager m(o);
    const VoiceLibraryState s = m.library_state();
    EXPECT_EQ(s.revision, 0);
    EXPECT_FALSE(s.prepared_revision.has_value());
    EXPECT_FALSE(s.configured());
    EXPECT_TRUE(s.entries->empty());
    EXPECT_TRUE(s.errors->empty());
    // The comparison is with an empty object because a default JSON value is null, and null does
    // not equal {}.
    EXPECT_EQ(*s.known_voices, nlohmann::ordered_json::object());
    EXPECT_EQ(m.previews().directory, dir.path() / "previews");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "previews"));
}

TEST(VoiceLibrary, LibraryFileIsOneLineWithRawUtf8AndSevenMembers) {
    orvane::testing::TempDir dir;
    VoiceBotManagerOptions o;
    o.preview_directory = dir.path() / "previews";
    VoiceBotManager m(o);
    const auto config = std::make_shared<const VoiceBotConfigModel>(
        read_voice_bot_config(nlohmann::ordered_json{{"ttsPreviewText", "Grüß Gott"}, {"speechThreshold", 500}}));
    // This copy shares its known_voices pointer with the manager. The edit below puts a new object
    // behind the manager's pointer instead of changing the old one, so the copy keeps its empty
    // list.
    const VoiceLibraryState before = m.library_state();
    m.edit_library([&](VoiceLibraryState& s) {
        s.revision += 1;
        s.config = config;
        s.known_voices = std::make_shared<const nlohmann::ordered_json>(
            nlohmann::ordered_json{{"abc", nlohmann::ordered_json::array({"serena", "ryan"})}});
        // The previews folder does not exist yet and the test does not create it. The file text
        // has no speechThreshold, although the configuration above sets it to 500, because the
        // library text takes just its own members.
        write_library_file(m.previews().directory, library_json_text(*s.config, *s.known_voices));
    });
    EXPECT_TRUE(before.known_voices->empty()) << "an earlier reader keeps its list";
    EXPECT_EQ(m.library_state().revision, 1);
    EXPECT_EQ(read_all(dir.path() / "previews" / "library.json"),
              R"({"ttsModel": "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice", "ttsModelPaths": {}, "ttsSpeaker": "de_female_1", )"
              R"("ttsProvider": "qwen", "ttsPreviewText": "Grüß Gott", "sttLanguage": "de", )"
              R"("knownVoices": {"abc": ["serena", "ryan"]}})");
}

}  // namespace
}  // namespace orvane::voicebot
