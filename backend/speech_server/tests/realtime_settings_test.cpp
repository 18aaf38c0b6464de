// Turn-detection settings as clients send them, and the energy speech gate
// with its byte helpers.
#include "speech_server/config.h"
#include "speech_server/realtime_settings.h"
#include "speech_server/speech_gate.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace orvane::speech_server {
namespace {

ServerConfig config_with(test::EnvMap env = {}) {
    env.emplace("MODEL_CACHE_DIR", "/nonexistent/models");
    env.emplace("WHISPER_CPP_BIN_DIR", "/nonexistent/bin");
    return load_server_config(test::env_of(env));
}

const Json kDefaults = Json::parse(
    R"({"enabled":true,"threshold":0.5,"silence_duration_ms":200,"prefix_padding_ms":100,"min_speech_duration_ms":250,"max_speech_duration_s":30})");

TEST(TurnDetection, AnythingButAnObjectGivesTheDefaults) {
    const ServerConfig c = config_with();
    for (const Json& v : {Json(nullptr), Json(5), Json("server_vad"), Json::array({1}), Json(true)}) {
        EXPECT_EQ(normalize_turn_detection(c, v).dump(), kDefaults.dump()) << v.dump();
    }
    const ServerConfig off = config_with({{"WHISPER_VAD_FILTER", "false"}});
    EXPECT_EQ(normalize_turn_detection(off, nullptr)["enabled"], false);
    // An object is enabled whatever the server-wide switch says; the engine side is not.
    EXPECT_EQ(normalize_turn_detection(off, Json::object()).dump(), kDefaults.dump());
    EXPECT_EQ(turn_detection_to_engine_vad(off, Json::object())["enabled"], false);
}

TEST(TurnDetection, SpellingsThatSwitchItOff) {
    const ServerConfig c = config_with();
    const std::pair<const char*, bool> rows[] = {
        {R"({"enabled": false})", true},          {R"({"type": "none"})", true},    {R"({"type": "disabled"})", true},
        {R"({"enabled": 0})", false},             {R"({"enabled": "false"})", false}, {R"({"type": "NONE"})", false},
        {R"({"type": "Disabled"})", false},       {R"({"enabled": null})", false},
    };
    for (const auto& [text, off] : rows) {
        const Json r = normalize_turn_detection(c, Json::parse(text));
        if (off) {
            EXPECT_EQ(r, Json({{"enabled", false}})) << text;
        } else {
            EXPECT_EQ(r.dump(), kDefaults.dump()) << text;
        }
    }
    const Json other = normalize_turn_detection(c, Json::parse(R"({"type": "server_vad", "threshold": 0.7, "extra": 1})"));
    Json expected = kDefaults;
    expected["threshold"] = 0.7;
    EXPECT_EQ(other.dump(), expected.dump());
}

TEST(TurnDetection, EveryValueIsClampedOrFallsBack) {
    const ServerConfig c = config_with();
    struct Row {
        const char* key;
        Json value;
        Json expected;
    };
    const Row rows[] = {
        {"threshold", " 0.8 ", 0.8},
        {"threshold", 1.5, 0.99},
        {"threshold", 0, 0.01},
        {"threshold", true, 0.99},
        {"threshold", "loud", 0.5},
        {"threshold", std::numeric_limits<double>::quiet_NaN(), 0.99},
        {"silence_duration_ms", 20, 50},
        {"silence_duration_ms", 2999.9, 2999},
        {"silence_duration_ms", "700", 700},
        {"silence_duration_ms", "700.0", 200},
        {"silence_duration_ms", std::numeric_limits<double>::infinity(), 200},
        {"silence_duration_ms", 1e30, 5000},
        {"silence_duration_ms", -5, 50},
        {"prefix_padding_ms", -1, 0},
        {"min_speech_duration_ms", "x", 250},
        {"max_speech_duration_s", 0, 1},
        {"max_speech_duration_s", 1000, 300},
    };
    for (const Row& row : rows) {
        const Json r = normalize_turn_detection(c, Json{{row.key, row.value}});
        EXPECT_EQ(r[row.key], row.expected) << row.key << " " << row.value.dump();
        EXPECT_EQ(r.size(), 6u);
    }
}

TEST(TurnDetection, EngineSettingsFollowTheTurnDetection) {
    const ServerConfig c = config_with();
    const Json off = turn_detection_to_engine_vad(c, Json{{"type", "disabled"}});
    Json expected = Json::parse(
        R"({"enabled":false,"threshold":0.5,"minSpeechDurationMs":250,"minSilenceDurationMs":200,"maxSpeechDurationS":30,"speechPadMs":100,"samplesOverlap":0.5})");
    EXPECT_EQ(off.dump(), expected.dump());
    const Json on = turn_detection_to_engine_vad(c, Json{{"silence_duration_ms", 700}, {"prefix_padding_ms", 300}});
    expected["enabled"] = true;
    expected["minSilenceDurationMs"] = 700;
    expected["speechPadMs"] = 300;
    EXPECT_EQ(on.dump(), expected.dump());
}

std::string pcm(std::initializer_list<std::int16_t> samples) {
    std::string out;
    for (std::int16_t s : samples) {
        char b[2];
        std::memcpy(b, &s, 2);
        out.append(b, 2);
    }
    return out;
}

std::string constant(std::size_t n, std::int16_t value) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += pcm({value});
    return out;
}

TEST(SpeechGate, ByteCountsForDurations) {
    const std::tuple<double, double, std::int64_t> rows[] = {
        {16000, 20, 640}, {24000, 300, 14400}, {22050, 10, 440}, {16000, 0, 0}, {0, 300, 0}, {-8000, 20, 0}, {1, 0.4, 0},
    };
    for (const auto& [rate, ms, bytes] : rows) EXPECT_EQ(bytes_for_duration_ms(rate, ms), bytes) << rate << " " << ms;
}

TEST(SpeechGate, AppendKeepsTheNewestBytes) {
    std::string b = "abc";
    append_with_limit(b, "def", 4);
    EXPECT_EQ(b, "cdef");
    append_with_limit(b, "xyz", 0);
    EXPECT_EQ(b, "cdef");
    append_with_limit(b, "", 10);
    EXPECT_EQ(b, "cdef");
    append_with_limit(b, "0123456789", 3);
    EXPECT_EQ(b, "789");
}

TEST(SpeechGate, GatesAndTheNoiseFloor) {
    const Json td = Json{{"threshold", 0.5}};
    SpeechGateState state;
    EXPECT_EQ(detect_chunk_speech("", 16000, td, state, false).duration_ms, 0.0);
    EXPECT_EQ(state.noise_floor, kDefaultNoiseFloor);

    const ChunkSpeech silence = detect_chunk_speech(std::string(320, '\0'), 16000, td, state, false);
    EXPECT_FALSE(silence.is_speech);
    EXPECT_DOUBLE_EQ(silence.duration_ms, 10.0);
    EXPECT_DOUBLE_EQ(state.noise_floor, kDefaultNoiseFloor);  // 0.00138 raised to the lowest floor

    // RMS 0.0035 (115/32768): below the closed gate 0.0042, above the open one 0.00273.
    const std::string quiet = constant(160, 115);
    SpeechGateState a, b;
    EXPECT_FALSE(detect_chunk_speech(quiet, 16000, td, a, false).is_speech);
    EXPECT_TRUE(detect_chunk_speech(quiet, 16000, td, b, true).is_speech);
    // A lone click passes the peak gate (0.018).
    std::string click = std::string(318, '\0') + pcm({1000});
    SpeechGateState c;
    EXPECT_TRUE(detect_chunk_speech(click, 16000, td, c, false).is_speech);

    // Loud speech at any threshold; the floor stops at 0.05.
    SpeechGateState loud;
    const std::string tone = constant(320, 32000);
    for (int i = 0; i < 400; ++i) EXPECT_TRUE(detect_chunk_speech(tone, 16000, Json{{"threshold", 0.99}}, loud, false).is_speech);
    EXPECT_DOUBLE_EQ(loud.noise_floor, 0.05);
    // There the closed RMS gate is 0.14: an RMS of 0.1 is speech only in an open utterance.
    const std::string mid = constant(320, 3277);
    SpeechGateState high = loud, high2 = loud;
    EXPECT_FALSE(detect_chunk_speech(mid, 16000, td, high, false).is_speech);
    EXPECT_TRUE(detect_chunk_speech(mid, 16000, td, high2, true).is_speech);

    EXPECT_THROW(detect_chunk_speech("abc", 16000, td, state, false), std::invalid_argument);
    EXPECT_THROW(detect_chunk_speech("ab", 16000, Json{{"threshold", "x"}}, state, false), std::invalid_argument);
    EXPECT_DOUBLE_EQ(detect_chunk_speech("ab", 0, Json::object(), state, false).duration_ms, 1000.0);
}

}  // namespace
}  // namespace orvane::speech_server
