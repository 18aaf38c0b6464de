/*
 * Checks how loosely typed VAD settings in JSON become a fixed set of seven values, and how those
 * values become a signature string that can be compared. The tests build a config from a made-up
 * environment, pass JSON through normalize_engine_vad_config or engine_signature_for, and mostly
 * compare the resulting text. Comparing text makes key order and number form count as well as the
 * values. The expected results are derived from one default text by changing a single key.
 */
#include "speech_server/vad.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::speech_server {
namespace {

// emplace adds HOME only when the caller has not set it, so a test can still supply its own.
ServerConfig config_with(test::EnvMap env = {}) {
    env.emplace("HOME", "/home/tester");
    return load_server_config(test::env_of(env));
}

// Compared byte for byte with dump(), so spacing, key order and number form matter. The keys are
// not in alphabetical order: the comparison holds only while Json keeps insertion order.
const char* kDefaults =
    R"({"enabled":true,"threshold":0.5,"minSpeechDurationMs":250,"minSilenceDurationMs":200,)"
    R"("maxSpeechDurationS":30,"speechPadMs":100,"samplesOverlap":0.5})";

// Replacing the value of an existing key keeps its place, so the text differs from kDefaults in
// that one value.
Json with(const char* key, Json value) {
    Json j = Json::parse(kDefaults);
    j[key] = std::move(value);
    return j;
}

TEST(EngineVad, NormalisesEveryInputIntoTheSevenFields) {
    const ServerConfig c = config_with();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Pairs of raw input and expected result. Numbers beyond a limit are moved to it, and 120.9 is
    // cut to 120. The string "0.3" is accepted for a fraction, but "120.5" is no whole number and
    // gives the default 250. true counts as 1 and is raised to 50. NaN ends at the upper limit for
    // fractions but at the default for whole numbers. enabled goes by truthiness, so the non-empty
    // string "false" turns it on.
    const std::pair<Json, Json> cases[] = {
        {nullptr, Json::parse(kDefaults)},
        {Json::array({1, 2}), Json::parse(kDefaults)},
        {"threshold", Json::parse(kDefaults)},
        {0.3, Json::parse(kDefaults)},
        {Json{{"Threshold", 0.2}}, Json::parse(kDefaults)},
        {Json{{"foo", 1}}, Json::parse(kDefaults)},
        {Json{{"threshold", 2}}, with("threshold", 0.99)},
        {Json{{"threshold", "0.3"}}, with("threshold", 0.3)},
        {Json{{"threshold", "abc"}}, with("threshold", 0.5)},
        {Json{{"threshold", nullptr}}, with("threshold", 0.5)},
        {Json{{"threshold", nan}}, with("threshold", 0.99)},
        {Json{{"samplesOverlap", nan}}, with("samplesOverlap", 0.95)},
        {Json{{"samplesOverlap", 1}}, with("samplesOverlap", 0.95)},
        {Json{{"samplesOverlap", -1}}, with("samplesOverlap", 0.0)},
        {Json{{"minSpeechDurationMs", 10}}, with("minSpeechDurationMs", 50)},
        {Json{{"minSpeechDurationMs", 120.9}}, with("minSpeechDurationMs", 120)},
        {Json{{"minSpeechDurationMs", "120.5"}}, with("minSpeechDurationMs", 250)},
        {Json{{"minSpeechDurationMs", true}}, with("minSpeechDurationMs", 50)},
        {Json{{"minSpeechDurationMs", nan}}, with("minSpeechDurationMs", 250)},
        {Json{{"minSilenceDurationMs", 9000}}, with("minSilenceDurationMs", 5000)},
        {Json{{"maxSpeechDurationS", 0}}, with("maxSpeechDurationS", 1)},
        {Json{{"maxSpeechDurationS", 301}}, with("maxSpeechDurationS", 300)},
        {Json{{"speechPadMs", -5}}, with("speechPadMs", 0)},
        {Json{{"enabled", false}}, with("enabled", false)},
        {Json{{"enabled", 0}}, with("enabled", false)},
        {Json{{"enabled", ""}}, with("enabled", false)},
        {Json{{"enabled", nullptr}}, with("enabled", false)},
        {Json{{"enabled", "false"}}, with("enabled", true)},
        {Json{{"enabled", Json::array({0})}}, with("enabled", true)},
    };
    for (const auto& [input, expected] : cases) {
        // Text is compared because Json equality treats 0 and 0.0 as the same, which would hide a
        // change of number type.
        EXPECT_EQ(normalize_engine_vad_config(c, input).dump(), expected.dump()) << input.dump();
    }
    EXPECT_EQ(normalize_engine_vad_config(c).dump(), kDefaults);
}

TEST(EngineVad, SwitchOffForcesDisabledAndDefaultsComeFromTheEnvironment) {
    const ServerConfig off = config_with({{"WHISPER_VAD_FILTER", "FALSE"}});
    // A request can't switch VAD back on once the environment has turned it off.
    for (const Json& input : {Json(nullptr), Json{{"enabled", true}}, Json{{"enabled", "yes"}}}) {
        EXPECT_EQ(normalize_engine_vad_config(off, input)["enabled"], false) << input.dump();
    }
    // Out-of-range defaults are only limited here.
    const ServerConfig wide = config_with({{"WHISPER_VAD_THRESHOLD", "7"}, {"WHISPER_VAD_SPEECH_PAD_MS", "-3"}});
    const Json n = normalize_engine_vad_config(wide, nullptr);
    EXPECT_EQ(n["threshold"].dump(), "0.99");
    EXPECT_EQ(n["speechPadMs"].dump(), "0");
    // "x" is unusable, so the default -3 is taken and then raised to 0. Limiting therefore has to
    // come after the fallback.
    EXPECT_EQ(normalize_engine_vad_config(wide, Json{{"speechPadMs", "x"}})["speechPadMs"].dump(), "0");
}

TEST(EngineVad, NormalisingIsIdempotentAndLeavesItsInputAlone) {
    const ServerConfig c = config_with();
    const Json raw = {{"threshold", "0.42"}, {"speechPadMs", 5000.5}, {"extra", 1}};
    const Json copy = raw;
    const Json once = normalize_engine_vad_config(c, raw);
    // The first pass turns "0.42" into a number and drops the unknown key; a second pass must find
    // nothing left to change.
    EXPECT_EQ(normalize_engine_vad_config(c, once), once);
    EXPECT_EQ(raw, copy);
    EXPECT_EQ(c.DEFAULT_ENGINE_VAD_CONFIG.dump(), kDefaults);
}

TEST(EngineSignature, SortedKeysAndEqualExactlyWhenTheNormalisedValuesAre) {
    const ServerConfig c = config_with();
    EXPECT_EQ(engine_signature_for(c, nullptr),
              R"({"enabled": true, "maxSpeechDurationS": 30, "minSilenceDurationMs": 200, "minSpeechDurationMs": 250, )"
              R"("samplesOverlap": 0.5, "speechPadMs": 100, "threshold": 0.5})");
    // A whole 0 given for a fractional field is written as 0.0, so 0 and 0.0 can't produce two
    // signatures.
    EXPECT_NE(engine_signature_for(c, Json{{"samplesOverlap", 0}}).find(R"("samplesOverlap": 0.0)"), std::string::npos);

    // Different raw inputs that normalise alike: 5 is limited to 0.99, and both "300" and 300.7
    // become 300.
    const std::pair<Json, Json> same[] = {
        {Json{{"threshold", 5}}, Json{{"threshold", 0.99}}},
        {Json{{"extra", "x"}}, nullptr},
        {Json{{"minSpeechDurationMs", "300"}}, Json{{"minSpeechDurationMs", 300.7}}},
        {Json{{"threshold", "0.3"}}, normalize_engine_vad_config(c, Json{{"threshold", "0.3"}})},
    };
    for (const auto& [a, b] : same) EXPECT_EQ(engine_signature_for(c, a), engine_signature_for(c, b)) << a.dump();
    const std::pair<Json, Json> different[] = {
        {Json{{"threshold", 0.3}}, Json{{"threshold", 0.31}}},
        {Json{{"enabled", false}}, nullptr},
        {Json{{"speechPadMs", 101}}, nullptr},
    };
    for (const auto& [a, b] : different) EXPECT_NE(engine_signature_for(c, a), engine_signature_for(c, b)) << a.dump();
}

}  // namespace
}  // namespace orvane::speech_server
