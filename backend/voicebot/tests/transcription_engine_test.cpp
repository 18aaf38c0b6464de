// The manager's transcription through the speech server's real engine: the
// supervisor starts fake-whisper-server, which answers with a scripted text.
#include "voicebot/voicebot_manager.h"

#include "speech_server/transcription.h"

#include "backend_launcher.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/loopback_port.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace orvane::voicebot {
namespace {

class EngineTranscription : public orvane::testing::IsolatedHomeTest {};

// The expected text has to travel from the fake server's scripted answer through the transcriber
// and the recognizer to the manager.
TEST_F(EngineTranscription, ScriptedTextComesBack) {
    const auto record = home() / "whisper-record.jsonl";
    orvane::testing::supply_model_file(home() / "models");
    // The script answers with segments that differ from its top-level "text", so the result shows
    // which of the two is used.
    orvane::testing::install_fake_whisper_server(
        home() / "bin" / "whisper-server",
        nlohmann::json{{"record", record.string()},
                       {"inference", nlohmann::json::array({nlohmann::json::parse(
                                         R"({"json": {"text": "x", "segments": [{"text": " Ich hätte gern"}, {"text": " einen Termin. "}]}})")})}});
    speech_server::test::EnvMap env;
    // A free port is picked for each run, so that a server already listening on the machine is not
    // in the way.
    env["WHISPER_SERVER_PORT"] = std::to_string(orvane::testing::free_loopback_port());
    env["MODEL_CACHE_DIR"] = (home() / "models").string();
    env["WHISPER_CPP_BIN_DIR"] = (home() / "bin").string();
    env["WHISPER_SERVER_STARTUP_TIMEOUT_S"] = "20";
    speech_server::AppOptions options;
    options.engine_options.supervisor_program = orvane::testing::built_program("basion");
    speech_server::test::RunningServer server(home() / "server", std::move(options), env);

    VoiceBotManagerOptions o;
    o.write_line = [](std::string_view) {};
    o.recognizer = std::make_shared<ServerSpeechRecognizer>(server.app->transcriber());
    VoiceBotManager manager(o);
    std::string audio(8000 * 2, '\0');
    // One second of a square wave in little-endian 16-bit samples: only the high byte is set,
    // giving 4096 for 20 samples and -4096 for the next 20, which is 200 Hz at 8000 samples a
    // second. The input is therefore not silence.
    for (std::size_t i = 0; i < audio.size(); i += 2) audio[i + 1] = static_cast<char>((i / 2) % 40 < 20 ? 0x10 : 0xf0);
    // The segments are joined as they are, with the inner space kept and the outer ones trimmed;
    // the "x" does not appear.
    EXPECT_EQ(manager.transcribe_audio(audio, 8000, "de"), "Ich hätte gern einen Termin.");

    std::ifstream in(record);
    std::stringstream all;
    all << in.rdbuf();
    // The search includes the quotes, so only a complete JSON string in the record matches.
    EXPECT_NE(all.str().find("\"/inference\""), std::string::npos);
    EXPECT_NE(all.str().find("\"de\""), std::string::npos) << "the language reaches the whisper server";
}

}  // namespace
}  // namespace orvane::voicebot
