// The voice-bot configuration: its JSON form, the reading rules and their
// migrations, the address and opening-hours helpers.
#include <gtest/gtest.h>

#include <orvane/testing/error_of.h>
#include <orvane/testing/isolated_home.h>

#include "backend/voice_bot_config.h"
#include "backend/voice_bot_prompt.h"
#include "core/settings/settings_manager.h"

namespace orvane::app::backend {
namespace {

using orvane::testing::error_of;

class VoiceBotConfigTest : public orvane::testing::IsolatedHomeTest {};

TEST_F(VoiceBotConfigTest, DefaultsWriteTheFortyThreeKeysInOrderWithDerivedValues) {
    auto& settings = SettingsManager::instance().settings();
    settings["whisper_language"] = "  en ";
    settings["ollama_host"] = "192.168.1.20";
    const Json j = VoiceBotConfig().toJson();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected{
        "sipHost", "sipPort", "sipTransport", "sipUser", "sipPassword", "sipContext", "sttLanguage", "llmUrl",
        "llmModel", "llmTemperature", "ttsModel", "ttsModelPaths", "ttsSpeaker", "ttsSpeed", "ttsProvider",
        "ttsPreviewText", "streamReplies", "speechThreshold", "endOfSpeechSeconds", "allowBargeIn",
        "bargeInThreshold", "bargeInMinMs", "systemPrompt", "systemPromptRevision", "greetingText", "waitText",
        "thinkText", "successText", "appointmentDbPath", "appointmentBackupPath", "slotDurationMinutes",
        "openingHours", "enableCaldav", "calendarProvider", "caldavUrl", "caldavUser", "caldavPassword",
        "caldavCalendarName", "caldavSyncIntervalMinutes", "outlookClientId", "outlookTenantId",
        "outlookClientSecret", "advancedDebugging"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(j["sttLanguage"], "en");
    EXPECT_EQ(j["llmUrl"], "http://192.168.1.20:11434");
    EXPECT_EQ(j["ttsProvider"], "qwen");
    EXPECT_EQ(j["openingHours"],
              R"({"mo":["08:00-12:00","14:00-17:00"],"di":["08:00-12:00","14:00-17:00"],"mi":["08:00-12:00"],)"
              R"("do":["08:00-12:00","14:00-17:00"],"fr":["08:00-12:00"],"sa":[],"so":[]})");
    EXPECT_EQ(j["systemPromptRevision"], 2);

    // An address that is none is handed on as written.
    settings["ollama_host"] = "ftp://host";
    EXPECT_EQ(VoiceBotConfig().llmUrl(), "ftp://host");
    settings.erase("whisper_language");
    EXPECT_EQ(VoiceBotConfig().sttLanguage(), "de");
}

TEST_F(VoiceBotConfigTest, PromptTextsHaveTheirLengthsAndShareTheirRules) {
    const QString current = defaultSystemPrompt();
    const QString old = revisionOneSystemPrompt();
    EXPECT_EQ(current.size(), 2053);
    EXPECT_EQ(old.size(), 1607);
    EXPECT_EQ(systemPromptSupplement().size(), 461);
    EXPECT_TRUE(current.startsWith(old + QStringLiteral("\n9. HEUTIGES DATUM: ")));
    EXPECT_TRUE(old.endsWith(QStringLiteral("weitere an.")));
    EXPECT_TRUE(systemPromptSupplement().startsWith(QStringLiteral("\n\nERGÄNZENDE REGELN:\n- HEUTIGES DATUM: ")));
    for (int rule = 1; rule <= 11; ++rule) EXPECT_TRUE(current.contains(QStringLiteral("\n%1. ").arg(rule))) << rule;
}

TEST_F(VoiceBotConfigTest, OllamaAddresses) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    };
    const Case cases[] = {
        {"192.168.1.20", "http://192.168.1.20:11434"},
        {"localhost:11434/", "http://localhost:11434"},
        {"http://host", "http://host"},
        {"https://host:8443//", "https://host:8443"},
        {"  http://host:1234/api  ", "http://host:1234/api"},
        {"ftp://host", nullptr},
        {"http://user:pw@host", nullptr},
        {"http://host/?a=1", nullptr},
        {"http://ho st", nullptr},
        {"", nullptr},
        {"http://", nullptr},
    };
    for (const Case& c : cases) {
        if (c.out) {
            EXPECT_EQ(VoiceBotConfig::normalizeOllamaUrl(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
        } else {
            EXPECT_EQ(error_of([&] { VoiceBotConfig::normalizeOllamaUrl(QString::fromUtf8(c.in)); }),
                      "Bitte eine gültige Ollama-Adresse eingeben, z. B. 192.168.1.20:11434.")
                << c.in;
        }
    }
}

TEST_F(VoiceBotConfigTest, PromptIsMigratedOnce) {
    struct Case {
        Json prompt;
        Json revision;
        QString expected;
    };
    const QString custom = QStringLiteral("Sei freundlich.");
    const Case cases[] = {
        {Json(), Json(), defaultSystemPrompt()},
        {"   ", 1, defaultSystemPrompt()},
        {("  \n" + revisionOneSystemPrompt() + "  \n").toStdString(), 1, defaultSystemPrompt()},
        {(custom + "  \n").toStdString(), 1, custom + systemPromptSupplement()},
        {(custom + "  \n").toStdString(), Json(), custom + systemPromptSupplement()},
        {custom.toStdString(), 2, custom},
    };
    for (const Case& c : cases) {
        VoiceBotConfig config;
        Json in = Json::object();
        if (!c.prompt.is_null()) in["systemPrompt"] = c.prompt;
        if (!c.revision.is_null()) in["systemPromptRevision"] = c.revision;
        config.fromJson(in);
        EXPECT_EQ(config.systemPrompt, c.expected) << c.prompt.dump();
        EXPECT_EQ(config.systemPromptRevision, 2);
        // Reading its own output again changes nothing.
        VoiceBotConfig again;
        again.fromJson(config.toJson());
        EXPECT_EQ(again.systemPrompt, c.expected);
    }
}

TEST_F(VoiceBotConfigTest, TtsProviderResetsAndClamps) {
    struct Case {
        Json in;
        QString model;
        QString speaker;
    };
    const Case cases[] = {
        {{{"ttsProvider", "orpheus"}, {"ttsSpeaker", "vivian"}}, VoiceBotConfig::kDefaultTtsModel, "vivian"},
        {{{"ttsProvider", "piper"}, {"ttsModel", "x/y"}, {"ttsSpeaker", "vivian"}}, VoiceBotConfig::kDefaultTtsModel,
         "serena"},
        {{{"ttsModel", "mistral/VOXTRAL-mini"}, {"ttsSpeaker", "ryan"}}, VoiceBotConfig::kDefaultTtsModel, "serena"},
        {{{"ttsModel", VoiceBotConfig::kOrpheusModel.toStdString()}, {"ttsProvider", "orpheus"}, {"ttsSpeaker", "jana"}},
         VoiceBotConfig::kOrpheusModel, "jana"},
    };
    for (const Case& c : cases) {
        VoiceBotConfig config;
        config.fromJson(c.in);
        EXPECT_EQ(config.ttsModel, c.model) << c.in.dump();
        EXPECT_EQ(config.ttsSpeaker, c.speaker) << c.in.dump();
    }
    const std::pair<Json, double> speeds[] = {{2.0, 1.5}, {0.1, 0.5}, {1.2, 1.2}, {"schnell", 1.0}};
    for (const auto& [in, out] : speeds) {
        VoiceBotConfig config;
        config.fromJson({{"ttsSpeed", in}});
        EXPECT_DOUBLE_EQ(config.ttsSpeed, out) << in.dump();
    }
    const std::pair<Json, int> barge[] = {{1200.7, 1200}, {"900", 900}, {"laut", 1000}, {Json(), 1000}};
    for (const auto& [in, out] : barge) {
        VoiceBotConfig config;
        config.bargeInThreshold = 5;
        config.fromJson({{"bargeInThreshold", in}});
        EXPECT_EQ(config.bargeInThreshold, out) << in.dump();
    }
    VoiceBotConfig config;
    config.fromJson({{"sipPort", "5070"}, {"slotDurationMinutes", 12.5}, {"ttsModelPaths", {{"a", " /m "}, {"b", 3}}}});
    EXPECT_EQ(config.sipPort, 5070);
    EXPECT_EQ(config.slotDurationMinutes, 15);
    EXPECT_EQ(config.ttsModelPaths, (Json{{"a", "/m"}}));
    EXPECT_EQ(config.toJson()["ttsProvider"], "qwen");
    config.ttsModel = VoiceBotConfig::kOrpheusModel;
    EXPECT_EQ(config.toJson()["ttsProvider"], "orpheus");
}

TEST_F(VoiceBotConfigTest, AWronglyTypedKeyKeepsItsValueAndTheRestIsRead) {
    VoiceBotConfig config;
    const QString error = QString::fromStdString(error_of([&] {
        config.fromJson({{"llmTemperature", "warm"},
                         {"speechThreshold", 400.5},
                         {"greetingText", "Guten Morgen"},
                         {"caldavUrl", "https://kalender"},
                         {"advancedDebugging", true}});
    }));
    EXPECT_TRUE(error.contains(QStringLiteral("\"llmTemperature\""))) << error.toStdString();
    EXPECT_DOUBLE_EQ(config.llmTemperature, 0.2);
    EXPECT_EQ(config.speechThreshold, 400);
    EXPECT_EQ(config.greetingText, "Guten Morgen");
    EXPECT_EQ(config.caldavUrl, "https://kalender");
    EXPECT_TRUE(config.advancedDebugging);

    for (const char* key : {"ttsPreviewText", "streamReplies", "endOfSpeechSeconds", "allowBargeIn", "systemPromptRevision"}) {
        VoiceBotConfig c;
        EXPECT_NE(error_of([&] { c.fromJson({{key, Json::array()}}); }), "(no error)") << key;
    }
}

TEST_F(VoiceBotConfigTest, OpeningHours) {
    VoiceBotConfig config;
    config.fromJson({{"openingHours", {{"MO ", {" 08:00-12:00 ", "", 5}}, {"di", "keine Liste"}}}});
    const OpeningHours hours = config.openingHoursMap();
    ASSERT_EQ(hours.size(), 1u);
    EXPECT_EQ(hours[0].first, "mo");
    EXPECT_EQ(hours[0].second, (QStringList{"08:00-12:00", "5"}));

    config.openingHours = QStringLiteral("{kaputt");
    EXPECT_EQ(config.openingHoursMap(), VoiceBotConfig::defaultOpeningHours());
    // A blank text keeps the stored week; a text is stored trimmed.
    config.fromJson({{"openingHours", "   "}});
    EXPECT_EQ(config.openingHours, "{kaputt");
    config.fromJson({{"openingHours", R"(  {"sa":["09:00-10:00"]} )"}});
    EXPECT_EQ(config.openingHours, R"({"sa":["09:00-10:00"]})");
    config.setOpeningHoursMap({{"fr", {"07:30-11:00"}}});
    EXPECT_EQ(config.openingHours, R"({"fr":["07:30-11:00"]})");
}

TEST_F(VoiceBotConfigTest, SpeakersAndTtsSettings) {
    EXPECT_EQ(VoiceBotConfig::canonicalSpeaker(QStringLiteral("  De_Female_1 ")), "serena");
    EXPECT_EQ(VoiceBotConfig::canonicalSpeaker(QStringLiteral("de_male_1")), "ryan");
    EXPECT_EQ(VoiceBotConfig::canonicalSpeaker(QStringLiteral("Vivian")), "vivian");
    const auto qwen = VoiceBotConfig::speakersFor(VoiceBotConfig::kDefaultTtsModel);
    ASSERT_EQ(qwen.size(), 9u);
    EXPECT_EQ(qwen.front().first, "serena");
    EXPECT_EQ(qwen[5].second, "Ono Anna");
    const auto orpheus = VoiceBotConfig::speakersFor(VoiceBotConfig::kOrpheusModel);
    ASSERT_EQ(orpheus.size(), 1u);
    EXPECT_EQ(orpheus[0].first, "jana");

    std::vector<std::string> keys;
    const Json tts = VoiceBotConfig().ttsSettingsJson();
    for (auto it = tts.begin(); it != tts.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"sttLanguage", "ttsModel", "ttsModelPaths", "ttsSpeaker", "ttsProvider",
                                              "ttsPreviewText"}));
}

TEST_F(VoiceBotConfigTest, ReplyValueTypes) {
    EXPECT_EQ(VoiceBotAudioDebug::fromJson(Json()), VoiceBotAudioDebug());
    const VoiceBotAudioDebug d = VoiceBotAudioDebug::fromJson(
        {{"phase", nullptr}, {"rtp_tracking", 1}, {"rtp_packets", 12.9}, {"threshold", 500}, {"signal", true},
         {"last_packet_age_seconds", 0.25}});
    EXPECT_EQ(d.phase, "idle");
    EXPECT_FALSE(d.rtpTracking);
    EXPECT_EQ(d.rtpPackets, 12);
    EXPECT_EQ(d.threshold, 500);
    EXPECT_TRUE(d.signal);
    EXPECT_EQ(d.lastPacketAgeSeconds, 0.25);
    EXPECT_FALSE(d.silenceRemainingSeconds);

    EXPECT_EQ(TtsPreviewState::fromJson({{"speaker", "ryan"}, {"state", "ready"}, {"error", nullptr}}),
              (TtsPreviewState{"ryan", "ready", std::nullopt}));
    EXPECT_NE(error_of([] { TtsPreviewState::fromJson({{"speaker", "ryan"}}); }), "(no error)");
    EXPECT_EQ(voiceBotStatusName(VoiceBotStatus::Running), "VoiceBotStatus.running");
}

}  // namespace
}  // namespace orvane::app::backend
