// Reading the voice bot's request bodies: defaults, strict and lenient
// forms, inclusive bounds, the provider normalisation and required keys.
#include "voicebot/request_records.h"

#include "orvane/common/json_text.h"

#include <gtest/gtest.h>

namespace orvane::voicebot {
namespace {

using Json = nlohmann::ordered_json;

// Runs a reader and returns the key path of each reported issue, in the order of the report. An
// empty result means the body was accepted. Only RecordValidationError is caught, so another
// exception fails the test instead of passing for a refusal.
std::vector<std::vector<std::string>> locs_of(const std::function<void()>& read) {
    try {
        read();
    } catch (const RecordValidationError& e) {
        std::vector<std::vector<std::string>> out;
        for (const RecordIssue& i : e.issues()) out.push_back(i.loc);
        return out;
    }
    return {};
}

std::vector<std::vector<std::string>> config_locs(const std::string& body) {
    // Parsing happens inside the same call, but a parse error is a different exception. A typo in
    // a test body is therefore not mistaken for a rejected value.
    return locs_of([&] { read_voice_bot_config(Json::parse(body)); });
}

TEST(VoiceBotConfigRecord, EmptyObjectGivesEveryDefaultInOrder) {
    const VoiceBotConfigModel c = read_voice_bot_config(Json::object());
    const Json dumped = c.model_dump();
    // Adding or removing a config field changes this number, so the test has to be updated along
    // with it.
    ASSERT_EQ(dumped.size(), 42u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : dumped.items()) keys.push_back(k);
    EXPECT_EQ(keys.front(), "ttsModel");
    // Positions are checked because the dump is an ordered object: a field that moves shifts the
    // keys behind it.
    EXPECT_EQ(keys[5], "sttLanguage");
    EXPECT_EQ(keys[6], "sipHost");
    EXPECT_EQ(keys[8], "sipTransport");
    EXPECT_EQ(keys.back(), "advancedDebugging");
    EXPECT_EQ(c.ttsProvider, "qwen");
    EXPECT_EQ(c.sipHost, "127.0.0.1");
    EXPECT_EQ(c.sipContext, "from-internal");
    // Compared as text rather than as an object, which also fixes the order of the days and the
    // spacing.
    EXPECT_EQ(orvane::common::py_json_dumps(c.openingHours),
              R"({"mo": ["08:00-12:00", "14:00-17:00"], "di": ["08:00-12:00", "14:00-17:00"], "mi": ["08:00-12:00"], )"
              R"("do": ["08:00-12:00", "14:00-17:00"], "fr": ["08:00-12:00"], "sa": [], "so": []})");
}

TEST(VoiceBotConfigRecord, StrictSpeechThresholdAndInclusiveBounds) {
    struct Case {
        const char* body;
        bool accepted;
    };
    // speechThreshold takes nothing but a JSON integer: 400 passes, while 400.0, "400" and true
    // fail. The other numbers are lenient: "700" and 700.0 are read as 700, but 700.5 has a
    // fraction and fails. Bounds belong to the range, so for bargeInMinMs 80 and 2000 pass while
    // 79 and 2001 do not.
    const Case cases[] = {
        {R"({"speechThreshold":400})", true},       {R"({"speechThreshold":400.0})", false},
        {R"({"speechThreshold":"400"})", false},    {R"({"speechThreshold":true})", false},
        {R"({"speechThreshold":0})", false},        {R"({"speechThreshold":32768})", false},
        {R"({"speechThreshold":1})", true},         {R"({"speechThreshold":32767})", true},
        {R"({"bargeInThreshold":0})", false},       {R"({"bargeInThreshold":32767})", true},
        {R"({"bargeInThreshold":"700"})", true},    {R"({"bargeInThreshold":700.0})", true},
        {R"({"bargeInThreshold":700.5})", false},   {R"({"bargeInMinMs":79})", false},
        {R"({"bargeInMinMs":80})", true},           {R"({"bargeInMinMs":2000})", true},
        {R"({"bargeInMinMs":2001})", false},        {R"({"endOfSpeechSeconds":0.3})", true},
        {R"({"endOfSpeechSeconds":5.0})", true},    {R"({"endOfSpeechSeconds":0.29})", false},
        {R"({"endOfSpeechSeconds":"2"})", true},    {R"({"ttsSpeed":0.5})", true},
        {R"({"ttsSpeed":1.5})", true},              {R"({"ttsSpeed":1.51})", false},
        {R"({"ttsSpeed":1})", true},                {R"({"sipPort":"5070"})", true},
        {R"({"sipPort":null})", false},             {R"({"sipHost":5})", false},
        {R"({"allowBargeIn":"off"})", true},        {R"({"allowBargeIn":2})", false},
        {R"({"ttsPreviewText":""})", false},        {R"({"ttsPreviewText":"x"})", true},
    };
    for (const Case& c : cases) {
        const auto locs = config_locs(c.body);
        EXPECT_EQ(locs.empty(), c.accepted) << c.body;
        if (!c.accepted) {
            ASSERT_EQ(locs.size(), 1u) << c.body;
            EXPECT_EQ(locs[0].size(), 1u) << c.body;
            // The path must name the key the body was written with; each body holds just one, so
            // finding it in the text is enough.
            EXPECT_NE(std::string(c.body).find(locs[0][0]), std::string::npos) << c.body;
        }
    }
    // The lenient forms are converted, not merely let through: the string becomes the number 700,
    // and "OFF" is read as false whatever its case.
    EXPECT_EQ(read_voice_bot_config(Json::parse(R"({"bargeInThreshold":"700"})")).bargeInThreshold, 700);
    EXPECT_FALSE(read_voice_bot_config(Json::parse(R"({"allowBargeIn":"OFF"})")).allowBargeIn);
    // One issue per offending key, all at once.
    EXPECT_EQ(config_locs(R"({"speechThreshold":0,"ttsSpeed":9,"sipUser":1})").size(), 3u);
}

TEST(VoiceBotConfigRecord, PreviewTextCountsCodePoints) {
    std::string thousand;
    // "ü" takes two bytes in UTF-8. The 1000 characters are 2000 bytes and still pass, so the
    // limit counts characters; one more letter makes 1001 and is refused.
    for (int i = 0; i < 1000; ++i) thousand += "ü";
    EXPECT_TRUE(config_locs(Json{{"ttsPreviewText", thousand}}.dump()).empty());
    EXPECT_EQ(config_locs(Json{{"ttsPreviewText", thousand + "a"}}.dump()).size(), 1u);
}

TEST(VoiceBotConfigRecord, ProviderFollowsTheModelAndUnknownKeysGo) {
    // Taken from the model lists rather than written out, so the test stays valid when a name in
    // them changes.
    const std::string orpheus(tts::frontend::ORPHEUS_MODELS.front());
    const std::string qwen(tts::frontend::QWEN_MODELS.back());
    // When the two contradict each other the model wins and the provider sent along is
    // overwritten.
    EXPECT_EQ(read_voice_bot_config(Json{{"ttsModel", orpheus}, {"ttsProvider", "qwen"}}).ttsProvider, "orpheus");
    EXPECT_EQ(read_voice_bot_config(Json{{"ttsModel", qwen}, {"ttsProvider", "orpheus"}}).ttsProvider, "qwen");
    // In these cases model, speaker and provider fall back together. An unknown provider does so
    // even beside a valid model, and the speaker "tara" that was sent is replaced too, so it is
    // not left with a model of another provider.
    for (const Json& body : {Json{{"ttsProvider", "foo"}, {"ttsModel", orpheus}, {"ttsSpeaker", "tara"}},
                             Json{{"ttsModel", "acme/VOXTRAL-mini"}, {"ttsSpeaker", "tara"}},
                             Json{{"ttsModel", "acme/voxtral"}}}) {
        const VoiceBotConfigModel c = read_voice_bot_config(body);
        EXPECT_EQ(c.ttsModel, tts::frontend::QWEN_MODELS.front()) << body.dump();
        EXPECT_EQ(c.ttsSpeaker, "serena") << body.dump();
        EXPECT_EQ(c.ttsProvider, "qwen") << body.dump();
    }
    // Unknown keys cause no error; they are left out and do not reappear in the dump.
    const Json dumped = read_voice_bot_config(Json{{"ttsUrl", "http://x"}, {"systemPromptRevision", 3}}).model_dump();
    EXPECT_FALSE(dumped.contains("ttsUrl"));
    EXPECT_FALSE(dumped.contains("systemPromptRevision"));
}

TEST(VoiceBotConfigRecord, OpeningHoursAreKeptAsSentAndMapsAreFresh) {
    const std::string text = R"({"mo": ["09:00-12:00"]})";
    // A string stays a string, even when it contains valid JSON. Whoever uses openingHours must be
    // ready for both forms.
    EXPECT_EQ(read_voice_bot_config(Json{{"openingHours", text}}).openingHours, Json(text));
    const Json object = Json::parse(text);
    EXPECT_EQ(read_voice_bot_config(Json{{"openingHours", object}}).openingHours, object);
    VoiceBotConfigModel a = read_voice_bot_config(Json::object());
    // Changes one config's maps and then reads another. With shared defaults, b would show three
    // entries for "mo" instead of two.
    a.openingHours["mo"].push_back("18:00-19:00");
    a.ttsModelPaths["m"] = "/x";
    const VoiceBotConfigModel b = read_voice_bot_config(Json::object());
    EXPECT_EQ(b.openingHours["mo"].size(), 2u);
    EXPECT_TRUE(b.ttsModelPaths.empty());
}

TEST(RequestRecords, RequiredKeysAndDefaults) {
    using Locs = std::vector<std::vector<std::string>>;
    EXPECT_EQ(locs_of([] { read_download_request(Json::object()); }), (Locs{{"modelId"}}));
    const DownloadRequest d = read_download_request(Json{{"modelId", "m"}});
    // Only modelId is required; a missing speaker is filled in.
    EXPECT_EQ(d.ttsSpeaker, "de_female_1");

    const VoicePreviewRequest p = read_voice_preview_request(Json{{"modelId", "m"}, {"speaker", "s"}});
    EXPECT_EQ(p.language, "de");
    // A missing config stays null instead of turning into a config full of defaults, so it must be
    // checked before use.
    EXPECT_EQ(p.config, nullptr);
    EXPECT_EQ(locs_of([] { read_voice_preview_request(Json{{"modelId", "m"}}); }), (Locs{{"speaker"}}));
    const VoicePreviewRequest nested =
        read_voice_preview_request(Json{{"modelId", "m"}, {"speaker", "s"}, {"config", Json{{"speechThreshold", 9}}}});
    ASSERT_NE(nested.config, nullptr);
    EXPECT_EQ(nested.config->speechThreshold, 9);

    // Both faults are reported in one go. The nested one carries the path from the outer key to
    // the inner one, and the strict rule for speechThreshold holds inside config too: "9" is
    // refused where 9 was accepted above.
    EXPECT_EQ(locs_of([] { read_synthesize_request(Json{{"config", Json{{"speechThreshold", "9"}}}}); }),
              (Locs{{"text"}, {"config", "speechThreshold"}}));

    const Json caldav{{"caldavUrl", "u"}, {"caldavUser", "n"}, {"caldavPassword", "p"}};
    // A missing name and an explicit null are told apart: left out it becomes an empty string,
    // while null gives an optional without a value.
    EXPECT_EQ(read_caldav_test_request(caldav).caldavCalendarName, std::optional<std::string>(""));
    Json with_null = caldav;
    with_null["caldavCalendarName"] = nullptr;
    EXPECT_FALSE(read_caldav_test_request(with_null).caldavCalendarName.has_value());
    Json without_password = caldav;
    // Each body starts as a copy of the complete request and differs in one key, so the single
    // reported path must come from that key.
    without_password.erase("caldavPassword");
    EXPECT_EQ(locs_of([&] { read_caldav_test_request(without_password); }), (Locs{{"caldavPassword"}}));
}

}  // namespace
}  // namespace orvane::voicebot
