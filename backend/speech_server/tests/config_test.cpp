/*
 * Checks how environment variables become a ServerConfig, using maps of invented variables in
 * place of the real environment. The load helper adds a home folder and calls load_server_config;
 * the tests then compare fields for defaults, model choice, text rules and HTTP limits, or expect
 * a ConfigError for values that must stop the start. The last test goes on to disk and creates the
 * configured folders under an isolated home.
 */
#include "speech_server/config.h"

#include "orvane/testing/isolated_home.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace orvane::speech_server {
namespace {

using test::EnvMap;
using test::env_of;

// Takes the map by value, so that it can add to it without changing the caller's row.
ServerConfig load(EnvMap env) {
    // The fixed home makes the default folders predictable. emplace does not overwrite, so a HOME
    // given by a test would win.
    env.emplace("HOME", "/home/tester");
    return load_server_config(env_of(env));
}

TEST(ServerConfig, DefaultsWithNoVariableSet) {
    const ServerConfig c = load({});
    EXPECT_EQ(c.LOG_LEVEL, "INFO");
    EXPECT_EQ(c.USER_AGENT, "Quorvel-Realtime/1.0");
    // An unset version is an empty optional, while an unset thread count further down is an empty
    // text.
    EXPECT_FALSE(c.WHISPER_CPP_VERSION);
    EXPECT_EQ(c.WHISPER_SERVER_DEFAULT_BINARY, "whisper-server-linux-x64-cpu");
    EXPECT_EQ(c.WHISPER_SERVER_ASSET, "whisper-server-linux-x64-cpu.zip");
    EXPECT_EQ(c.WHISPER_SERVER_ARCHIVE_BINARY, "whisper-server-linux-x64-cpu");
    EXPECT_EQ(c.WHISPER_SERVER_BINARY_NAME, "whisper-server");
    EXPECT_FALSE(c.WHISPER_SERVER_BINARY_URL);
    EXPECT_EQ(c.WHISPER_SERVER_HOST, "127.0.0.1");
    EXPECT_EQ(c.WHISPER_SERVER_PORT, 8178);
    EXPECT_EQ(c.WHISPER_SERVER_STARTUP_TIMEOUT_S, 120);
    EXPECT_EQ(c.WHISPER_SERVER_REQUEST_TIMEOUT_S, 300);
    EXPECT_EQ(c.WHISPER_SERVER_THREADS, "");
    EXPECT_EQ(c.MODEL_NAME, "large-v3");
    EXPECT_EQ(c.MODEL_FILE_NAME, "ggml-large-v3.bin");
    EXPECT_TRUE(c.MODEL_DOWNLOAD_URL.ends_with("/resolve/main/ggml-large-v3.bin"));
    EXPECT_EQ(c.DEFAULT_LANGUAGE, "de");
    // Without XDG_DATA_HOME the data folder is built from HOME and .local/share.
    EXPECT_EQ(c.MODEL_CACHE_DIR, "/home/tester/.local/share/Orvane/backend/models");
    EXPECT_EQ(c.BIN_DIR, "/home/tester/.local/share/Orvane/backend/bin");
    EXPECT_TRUE(c.VAD_FILTER);
    EXPECT_EQ(c.VAD_MODEL_FILE, "ggml-silero-v5.1.2.bin");
    EXPECT_TRUE(c.VAD_MODEL_URL.ends_with("/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin"));
    EXPECT_EQ(c.LLM_BASE_URL, "http://127.0.0.1:11434");
    EXPECT_EQ(c.LLM_MODEL, "");
    EXPECT_EQ(c.CORS_ALLOW_ORIGINS, std::vector<std::string>{"*"});
    EXPECT_EQ(c.REALTIME_PARTIAL_INTERVAL_MS, 750);
    EXPECT_EQ(c.REALTIME_PARTIAL_MIN_AUDIO_MS, 500);
    EXPECT_DOUBLE_EQ(c.DEFAULT_NOISE_FLOOR, 0.0015);
    // Comparing the text also fixes the key order and the number types: 30 must stay an integer
    // and 0.5 a float.
    EXPECT_EQ(c.DEFAULT_ENGINE_VAD_CONFIG.dump(),
              R"({"enabled":true,"threshold":0.5,"minSpeechDurationMs":250,"minSilenceDurationMs":200,)"
              R"("maxSpeechDurationS":30,"speechPadMs":100,"samplesOverlap":0.5})");
    // These are the engine defaults under the names of the realtime interface:
    // minSilenceDurationMs 200 becomes silence_duration_ms, and speechPadMs 100 becomes
    // prefix_padding_ms. The samplesOverlap value has no counterpart here.
    EXPECT_EQ(c.DEFAULT_REALTIME_TURN_DETECTION.dump(),
              R"({"enabled":true,"threshold":0.5,"silence_duration_ms":200,"prefix_padding_ms":100,)"
              R"("min_speech_duration_ms":250,"max_speech_duration_s":30})");
}

TEST(ServerConfig, CatalogueAndCustomModels) {
    const ServerConfig def = load({});
    // A shorter catalogue must stop the test before the second entry is read.
    ASSERT_EQ(def.MODEL_CATALOG.size(), 4u);
    // This id shares its file with "large-v3", so looking up an id by file name has two
    // candidates.
    EXPECT_EQ(def.MODEL_CATALOG[1].first, "large");
    EXPECT_EQ(def.model_id_for_file("ggml-large-v3.bin"), "large-v3");  // the later id wins
    EXPECT_EQ(def.model_id_for_file("ggml-small.bin"), "small");
    EXPECT_EQ(def.model_id_for_file("ggml-large-v3-turbo.bin"), "large-v3-turbo");
    // A file outside the catalogue yields an empty result, not the default id.
    EXPECT_FALSE(def.model_id_for_file("ggml-medium.bin"));

    const ServerConfig large = load({{"WHISPER_MODEL", "large"}, {"WHISPER_MODEL_FILE", "ggml-x.bin"}});
    EXPECT_EQ(large.MODEL_FILE_NAME, "ggml-large-v3.bin");  // catalogue ids ignore the custom variables

    // An unknown name with no file or address of its own is kept, trimmed, but still gets the
    // default model's file and address.
    const ServerConfig foreign = load({{"WHISPER_MODEL", " my-model "}});
    EXPECT_EQ(foreign.MODEL_NAME, "my-model");
    EXPECT_EQ(foreign.MODEL_FILE_NAME, "ggml-large-v3.bin");
    EXPECT_EQ(foreign.MODEL_DOWNLOAD_URL, def.MODEL_DOWNLOAD_URL);

    // The name is in no catalogue, so here the two custom variables take effect, and the file name
    // is trimmed.
    const ServerConfig custom = load({{"WHISPER_MODEL", "Large"}, {"WHISPER_MODEL_FILE", " ggml-x.bin "},
                                      {"WHISPER_MODEL_URL", "https://example.test/x.bin"}});
    EXPECT_EQ(custom.MODEL_FILE_NAME, "ggml-x.bin");  // letter case counts: "Large" is no catalogue id
    EXPECT_EQ(custom.MODEL_DOWNLOAD_URL, "https://example.test/x.bin");
}

TEST(ServerConfig, TextSettingsFollowTheirReadingRules) {
    // The rows look at different fields, so each brings its own check; the label names it on
    // failure.
    struct Row { EnvMap env; std::function<bool(const ServerConfig&)> check; const char* label; };
    // Empty and blank text can differ. For WHISPER_SERVER_ASSET, "" gives the default, while "   "
    // counts as set and is trimmed to an empty text. LLM_BASE_URL loses blanks and trailing
    // slashes, and falls back to its default when nothing is left, as with " / ". The VAD numbers
    // are taken as they are: a threshold of 5 and a padding of -7 pass through unlimited.
    const Row rows[] = {
        {{{"WHISPER_SERVER_ASSET", "   "}}, [](const ServerConfig& c) { return c.WHISPER_SERVER_ASSET.empty(); }, "blank asset is empty"},
        {{{"WHISPER_SERVER_ASSET", ""}}, [](const ServerConfig& c) { return c.WHISPER_SERVER_ASSET == "whisper-server-linux-x64-cpu.zip"; }, "empty asset is default"},
        {{{"WHISPER_CPP_VERSION", "  "}}, [](const ServerConfig& c) { return !c.WHISPER_CPP_VERSION; }, "blank version is none"},
        {{{"WHISPER_CPP_VERSION", " v1.7.4 "}}, [](const ServerConfig& c) { return c.WHISPER_CPP_VERSION == "v1.7.4"; }, "version trimmed"},
        {{{"WHISPER_SERVER_BINARY_URL", " https://x.test/a.zip\n"}}, [](const ServerConfig& c) { return c.WHISPER_SERVER_BINARY_URL == "https://x.test/a.zip"; }, "url trimmed"},
        {{{"WHISPER_THREADS", " 4 "}}, [](const ServerConfig& c) { return c.WHISPER_SERVER_THREADS == "4"; }, "threads"},
        {{{"WHISPER_LANGUAGE", "   "}}, [](const ServerConfig& c) { return c.DEFAULT_LANGUAGE.empty(); }, "blank language"},
        {{{"LLM_BASE_URL", " http://llm.test:1/// "}}, [](const ServerConfig& c) { return c.LLM_BASE_URL == "http://llm.test:1"; }, "trailing slashes"},
        {{{"LLM_BASE_URL", " / "}}, [](const ServerConfig& c) { return c.LLM_BASE_URL == "http://127.0.0.1:11434"; }, "only a slash"},
        {{{"LLM_MODEL", " llama3 "}}, [](const ServerConfig& c) { return c.LLM_MODEL == "llama3"; }, "model trimmed"},
        {{}, [](const ServerConfig& c) { return c.LLM_PROXY_MAX_BODY_MB == 64 && c.SSL_CERT_FILE.empty(); }, "proxy defaults"},
        {{{"LLM_PROXY_MAX_BODY_MB", "2"}, {"SSL_CERT_FILE", "/ca.pem"}},
         [](const ServerConfig& c) { return c.LLM_PROXY_MAX_BODY_MB == 2 && c.SSL_CERT_FILE == "/ca.pem"; }, "proxy settings"},
        {{{"CORS_ALLOW_ORIGINS", " , ,, "}}, [](const ServerConfig& c) { return c.CORS_ALLOW_ORIGINS.empty(); }, "only commas"},
        {{{"CORS_ALLOW_ORIGINS", "http://a.test, http://b.test ,"}},
         [](const ServerConfig& c) { return c.CORS_ALLOW_ORIGINS == std::vector<std::string>{"http://a.test", "http://b.test"}; }, "two origins"},
        {{{"LOG_LEVEL", "debug"}}, [](const ServerConfig& c) { return c.LOG_LEVEL == "DEBUG"; }, "level upper-cased"},
        {{{"XDG_DATA_HOME", "/data"}}, [](const ServerConfig& c) { return c.MODEL_CACHE_DIR == "/data/Orvane/backend/models" && c.BIN_DIR == "/data/Orvane/backend/bin"; }, "xdg"},
        {{{"XDG_DATA_HOME", "relative"}}, [](const ServerConfig& c) { return c.BIN_DIR == "/home/tester/.local/share/Orvane/backend/bin"; }, "relative xdg ignored"},
        {{{"MODEL_CACHE_DIR", " /m "}, {"WHISPER_CPP_BIN_DIR", "/b"}}, [](const ServerConfig& c) { return c.MODEL_CACHE_DIR == "/m" && c.BIN_DIR == "/b"; }, "folders"},
        {{{"WHISPER_SERVER_PORT", " 8_188 "}}, [](const ServerConfig& c) { return c.WHISPER_SERVER_PORT == 8188; }, "port with blanks"},
        {{{"WHISPER_VAD_THRESHOLD", "nan"}}, [](const ServerConfig& c) { return std::isnan(c.DEFAULT_ENGINE_VAD_CONFIG["threshold"].get<double>()); }, "nan threshold read as is"},
        {{{"WHISPER_VAD_SPEECH_PAD_MS", "-7"}, {"WHISPER_VAD_THRESHOLD", "5"}},
         [](const ServerConfig& c) { return c.DEFAULT_REALTIME_TURN_DETECTION["prefix_padding_ms"] == -7 && c.DEFAULT_REALTIME_TURN_DETECTION["threshold"] == 5.0; },
         "defaults unclamped"},
    };
    // Every row loads a fresh configuration from its own variables, so no setting carries over to
    // the next.
    for (const Row& row : rows) EXPECT_TRUE(row.check(load(row.env))) << row.label;
}

// The word is compared without regard to letter case but is not trimmed, so "FALSE" switches off
// while " false" and "0" leave the filter on.
TEST(ServerConfig, VadSwitchIsOffOnlyForTheWordFalse) {
    for (const char* off : {"false", "FALSE", "False"}) {
        const ServerConfig c = load({{"WHISPER_VAD_FILTER", off}});
        EXPECT_FALSE(c.VAD_FILTER) << off;
        // The switch is also copied into both default JSON objects, and the three must agree.
        EXPECT_EQ(c.DEFAULT_ENGINE_VAD_CONFIG["enabled"], false);
        EXPECT_EQ(c.DEFAULT_REALTIME_TURN_DETECTION["enabled"], false);
    }
    for (const char* on : {"0", "no", " false", "false ", "", "true"}) {
        // The quotes make a leading or trailing blank visible in the failure message.
        EXPECT_TRUE(load({{"WHISPER_VAD_FILTER", on}}).VAD_FILTER) << '"' << on << '"';
    }
}

TEST(ServerConfig, MalformedNumbersAndLevelsStopTheStart) {
    // One variable is set per row, so the error can come from no other. Whole-number settings
    // reject "81.5" and "1e3", and an empty text is malformed here instead of meaning the default.
    // The later rows are well-formed numbers outside their range, such as port 65536 or a limit of
    // 0.
    const std::pair<const char*, const char*> bad[] = {
        {"WHISPER_SERVER_PORT", ""},
        {"WHISPER_SERVER_PORT", "abc"},
        {"WHISPER_SERVER_PORT", "81.5"},
        {"WHISPER_SERVER_PORT", "1e3"},
        {"WHISPER_SERVER_PORT", "99999999999999999999"},
        {"WHISPER_SERVER_STARTUP_TIMEOUT_S", "  "},
        {"WHISPER_SERVER_REQUEST_TIMEOUT_S", "5s"},
        {"WHISPER_VAD_THRESHOLD", ""},
        {"WHISPER_VAD_THRESHOLD", "0,5"},
        {"WHISPER_VAD_MIN_SPEECH_DURATION_MS", "2.5"},
        {"WHISPER_VAD_MIN_SILENCE_DURATION_MS", "x"},
        {"WHISPER_VAD_MAX_SPEECH_DURATION_S", "0.5"},
        {"WHISPER_VAD_SPEECH_PAD_MS", "--1"},
        {"WHISPER_VAD_SAMPLES_OVERLAP", "half"},
        {"REALTIME_PARTIAL_INTERVAL_MS", ""},
        {"REALTIME_PARTIAL_MIN_AUDIO_MS", "1_"},
        {"LLM_PROXY_MAX_BODY_MB", "0"},
        {"LLM_PROXY_MAX_BODY_MB", "4097"},
        {"LLM_PROXY_MAX_BODY_MB", "64MB"},
        {"LOG_LEVEL", ""},
        {"LOG_LEVEL", "verbose"},
        // Out of range: no port, or a cap, deadline or limit of nothing.
        {"WHISPER_SERVER_PORT", "99999"},
        {"WHISPER_SERVER_PORT", "65536"},
        {"WHISPER_SERVER_PORT", "0"},
        {"WHISPER_SERVER_PORT", "-1"},
        {"HTTP_MAX_CONNECTIONS", "0"},
        {"HTTP_MAX_CONNECTIONS_PER_PEER", "-5"},
        {"HTTP_RESERVED_HEALTH_CONNECTIONS", "0"},
        {"HTTP_MAX_IN_FLIGHT_UPLOAD", "0"},
        {"HTTP_MAX_IN_FLIGHT_WEBSOCKET", "x"},
        {"HTTP_HEADER_TIMEOUT_S", "0"},
        {"HTTP_KEEP_ALIVE_TIMEOUT_S", "100000"},
        {"HTTP_BODY_WINDOW_MIN_BYTES", "0"},
        {"HTTP_BODY_START_TIMEOUT_S", "0"},
        {"HTTP_BODY_MIN_RATE_BYTES_PER_S", "0"},
        {"HTTP_WAITING_BODIES_PER_PEER", "0"},
        {"WHISPER_RESTART_INTERVAL_S", "-1"},
        {"HTTP_LOOPBACK_CONNECTIONS", "0"},
        {"HTTP_BODY_RATE_WINDOW_S", "0"},
        {"HTTP_UPLOAD_MAX_BYTES", "0"},
        {"MAX_UPLOAD_MB", "0"},
        {"MAX_UPLOAD_MB", "1.5"},
        {"FFMPEG_TIMEOUT_SECONDS", "0"},
        {"FFMPEG_TIMEOUT_SECONDS", "ten"},
        {"UPLOAD_MIN_SAMPLE_RATE_HZ", "0"},
        {"UPLOAD_WAV_MAX_RATIO", "0"},
        {"UPLOAD_WAV_EXTRA_MB", "-1"},
        {"HTTP_CHAT_MAX_BYTES", "-1"},
        {"HTTP_IO_THREADS_MAX", "0"},
        {"HTTP_WORKER_THREADS", "5000"},
        {"HTTP_APP_WORKER_THREADS", "0"},
    };
    for (const auto& [name, value] : bad) {
        try {
            // Must throw; the next line is reached only when the value was accepted.
            load({{name, value}});
            // Records the failure without leaving the loop, so the remaining rows are still tried.
            ADD_FAILURE() << name << "='" << value << "' was accepted";
        } catch (const ConfigError& e) {
            // For the log level the error is enough; its text is not required to name the
            // variable.
            if (std::string(name) != "LOG_LEVEL") {
                // Whoever starts the server has to learn from the message which variable to
                // correct.
                EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            }
        }
    }
}

// Three groups: the defaults, the two ways to state the upload limit, and a set of overrides read
// together.
TEST(ServerConfig, HttpLimitsHaveDefaultsAndSettings) {
    const ServerConfig d = load({});
    EXPECT_EQ(d.WHISPER_SERVER_PORT, 8178);
    EXPECT_EQ(d.HTTP.max_connections, 512u);
    EXPECT_EQ(d.HTTP.header_timeout, std::chrono::seconds(10));
    EXPECT_EQ(d.HTTP.keep_alive_timeout, std::chrono::seconds(5));
    EXPECT_EQ(d.HTTP.body_start_timeout, std::chrono::seconds(5));
    // Rates and sizes are held in bytes, so this is 128 KiB per second.
    EXPECT_EQ(d.HTTP.body_min_rate, 128u * 1024);
    EXPECT_EQ(d.HTTP.waiting_bodies_per_peer, 2u);
    EXPECT_EQ(d.WHISPER_RESTART_INTERVAL_S, 5);
    EXPECT_EQ(d.HTTP.body_rate_window, std::chrono::seconds(5));
    EXPECT_EQ(d.HTTP.body_window_min_bytes, 64u * 1024);
    EXPECT_EQ(d.HTTP.chat_body_limit, 64u * 1024 * 1024);
    // The default of 512 MiB, which MAX_UPLOAD_MB replaces in the loads below.
    EXPECT_EQ(d.HTTP.upload_body_limit, 512u * 1024 * 1024);
    EXPECT_EQ(d.FFMPEG_TIMEOUT_SECONDS, 300);
    EXPECT_EQ(d.UPLOAD_MIN_SAMPLE_RATE_HZ, 4000);
    EXPECT_EQ(d.UPLOAD_WAV_MAX_RATIO, 64);
    EXPECT_EQ(d.UPLOAD_WAV_EXTRA_MB, 16);
    EXPECT_EQ(d.HTTP.worker_threads, 40u);
    EXPECT_EQ(d.HTTP.app_worker_threads, 16u);
    // MAX_UPLOAD_MB sets the upload limit; HTTP_UPLOAD_MAX_BYTES states it to the byte.
    EXPECT_EQ(load({{"MAX_UPLOAD_MB", "3"}, {"FFMPEG_TIMEOUT_SECONDS", "20"}}).HTTP.upload_body_limit, 3u * 1024 * 1024);
    EXPECT_EQ(load({{"FFMPEG_TIMEOUT_SECONDS", "20"}}).FFMPEG_TIMEOUT_SECONDS, 20);
    // With both set, the byte value wins: the limit is 1000 and not 3 * 1024 * 1024 = 3145728.
    EXPECT_EQ(load({{"MAX_UPLOAD_MB", "3"}, {"HTTP_UPLOAD_MAX_BYTES", "1000"}}).HTTP.upload_body_limit, 1000u);

    const ServerConfig c = load({{"WHISPER_SERVER_PORT", "65535"}, {"HTTP_MAX_CONNECTIONS", "2000"},
                                 {"HTTP_MAX_CONNECTIONS_PER_PEER", "3"}, {"HTTP_MAX_IN_FLIGHT_PROXY", "7"},
                                 {"HTTP_HEADER_TIMEOUT_S", "2"}, {"HTTP_UPLOAD_MAX_BYTES", "1000"},
                                 {"HTTP_IO_THREADS_MAX", "2"}});
    // The highest port accepted; 65536 is among the rejected values above.
    EXPECT_EQ(c.WHISPER_SERVER_PORT, 65535);
    EXPECT_EQ(c.HTTP.max_connections, 2000u);
    EXPECT_EQ(c.HTTP.max_connections_per_peer, 3u);
    // The in-flight limits sit in one array indexed by route class, so the setting's name must
    // lead to the matching slot.
    EXPECT_EQ(c.HTTP.max_in_flight[static_cast<std::size_t>(RouteClass::proxy)], 7u);
    EXPECT_EQ(c.HTTP.header_timeout, std::chrono::seconds(2));
    EXPECT_EQ(c.HTTP.upload_body_limit, 1000u);
    EXPECT_EQ(c.HTTP.io_threads_max, 2u);
}

TEST(ServerConfig, AnOutOfRangePortNamesTheSettingAndItsRange) {
    try {
        load({{"WHISPER_SERVER_PORT", "99999"}});
        ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
        // The whole message is compared: the setting, both ends of its range, and the value as it
        // was given.
        EXPECT_STREQ(e.what(), "WHISPER_SERVER_PORT must lie between 1 and 65535, got '99999'");
    }
}

class ServerFolders : public orvane::testing::IsolatedHomeTest {};

TEST_F(ServerFolders, AreCreatedWithParentsAndABlockedPathIsAnError) {
    // Neither parent folder exists yet, so creation has to make the whole path.
    ServerConfig c = load({{"MODEL_CACHE_DIR", (home() / "a/b/models").string()},
                           {"WHISPER_CPP_BIN_DIR", (home() / "c/bin").string()}});
    create_server_folders(c);
    create_server_folders(c);  // existing folders are fine
    EXPECT_TRUE(std::filesystem::is_directory(home() / "a/b/models"));
    EXPECT_TRUE(std::filesystem::is_directory(home() / "c/bin"));

    // A plain file stands where the next path needs a folder. The temporary stream closes at the
    // end of the statement, so the file is there for the next step.
    std::ofstream(home() / "file") << "x";
    c.MODEL_CACHE_DIR = home() / "file" / "models";
    // A file system failure surfaces as the same exception type as a malformed setting, so a
    // caller can treat both alike.
    EXPECT_THROW(create_server_folders(c), ConfigError);
}

}  // namespace
}  // namespace orvane::speech_server
