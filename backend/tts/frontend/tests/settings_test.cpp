/*
 * Pins down how TTS settings are read from JSON and what is derived from them. Reading has two
 * stages: normalize_provider brings provider, model and speaker into line without judging types,
 * then model_validate checks the fields and throws with the issues it found. From the resulting
 * record come the canonical speaker, the list of voices, and the identity whose hash is the
 * catalogue key. The expected error texts and digests are written out in full, because a changed
 * wording or a different JSON form would otherwise go unnoticed.
 */
#include "tts/frontend/tts_front_end.h"

#include "orvane/testing/isolated_home.h"

#include <gtest/gtest.h>

#include <filesystem>

using Json = nlohmann::ordered_json;
using namespace orvane::tts::frontend;

namespace {

const std::string kQwen17 = "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice";
const std::string kQwen06 = "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice";
// Taken from the library's own list, so the tests hold for whichever id stands first there.
const std::string kOrpheus = std::string(ORPHEUS_MODELS.front());

TEST(TtsSettings, EmptyMapGivesTheDefaults) {
    const TtsSettings s = TtsSettings::model_validate(Json::object());
    EXPECT_EQ(s.ttsModel, kQwen17);
    EXPECT_TRUE(s.ttsModelPaths.empty());
    EXPECT_EQ(s.ttsSpeaker, "de_female_1");
    EXPECT_EQ(s.ttsProvider, "qwen");
    EXPECT_EQ(s.ttsPreviewText, PREVIEW_TEXT);
    EXPECT_EQ(s.sttLanguage, "de");
    // Comparing the whole text fixes the order of the keys as well as their values; ordered_json
    // keeps them as they were inserted.
    EXPECT_EQ(s.model_dump().dump(),
              R"({"ttsModel":"Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice","ttsModelPaths":{},"ttsSpeaker":"de_female_1",)"
              R"("ttsProvider":"qwen","ttsPreviewText":"Guten Tag! Hier ist Ihre Praxisassistenz. Wie kann ich Ihnen helfen?",)"
              R"("sttLanguage":"de"})");
}

struct NormaliseCase {
    const char* name;
    Json input;
    std::string model;
    std::string speaker;
    std::string provider;
};

TEST(TtsSettings, NormalisationFollowsTheModel) {
    // With a known provider the model decides: "orpheus" with a Qwen model turns into "qwen". A
    // provider that is present but unknown, null or capitalised resets model, speaker and provider
    // together, while one that is left out resets nothing. "orpheus without model" is no reset
    // either: it gets the default model but keeps the default speaker de_female_1 instead of
    // serena. A Voxtral model triggers the reset in any spelling of its capitals.
    const std::vector<NormaliseCase> cases = {
        {"orpheus provider, qwen model", {{"ttsProvider", "orpheus"}, {"ttsModel", kQwen06}, {"ttsSpeaker", "ryan"}}, kQwen06, "ryan", "qwen"},
        {"qwen provider, orpheus model", {{"ttsProvider", "qwen"}, {"ttsModel", kOrpheus}, {"ttsSpeaker", "x"}}, kOrpheus, "x", "orpheus"},
        {"no provider, orpheus model", {{"ttsModel", kOrpheus}}, kOrpheus, "de_female_1", "orpheus"},
        {"unknown provider resets", {{"ttsProvider", "piper"}, {"ttsModel", kOrpheus}, {"ttsSpeaker", "x"}}, kQwen17, "serena", "qwen"},
        {"absent provider resets", {{"ttsProvider", nullptr}, {"ttsModel", kQwen06}}, kQwen17, "serena", "qwen"},
        {"capitalised provider is unknown", {{"ttsProvider", "Qwen"}, {"ttsModel", kQwen06}}, kQwen17, "serena", "qwen"},
        {"Orpheus capitalised", {{"ttsProvider", "Orpheus"}, {"ttsModel", kOrpheus}}, kQwen17, "serena", "qwen"},
        {"orpheus without model", {{"ttsProvider", "orpheus"}}, kQwen17, "de_female_1", "qwen"},
        {"voxtral in any case", {{"ttsProvider", "qwen"}, {"ttsModel", "mistral/VoXtRaL-tts"}, {"ttsSpeaker", "ryan"}}, kQwen17, "serena", "qwen"},
        {"empty model stays empty", {{"ttsProvider", "qwen"}, {"ttsModel", ""}}, "", "de_female_1", "qwen"},
        {"legacy ttsUrl is dropped", {{"ttsUrl", "http://x"}, {"ttsModel", kQwen06}}, kQwen06, "de_female_1", "qwen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json before = c.input;
        const TtsSettings s = TtsSettings::model_validate(c.input);
        EXPECT_EQ(s.ttsModel, c.model);
        EXPECT_EQ(s.ttsSpeaker, c.speaker);
        EXPECT_EQ(s.ttsProvider, c.provider);
        EXPECT_FALSE(s.model_dump().contains("ttsUrl"));
        EXPECT_EQ(c.input, before) << "the caller's map is not changed";
    }
}

TEST(TtsSettings, NormalisationNeverThrowsAndPassesNonMaps) {
    // A value that is not a map passes through unchanged; refusing it is left to model_validate,
    // as the "not a map" case below shows.
    EXPECT_EQ(TtsSettings::normalize_provider(Json::array({1, 2})), Json::array({1, 2}));
    EXPECT_EQ(TtsSettings::normalize_provider(Json("x")), Json("x"));
    // A model that is not text is only looked at for the "voxtral" test.
    EXPECT_EQ(TtsSettings::normalize_provider(Json{{"ttsModel", Json::array({"VOXTRAL"})}})["ttsModel"], kQwen17);
    // A number stays as it is, so that validation can still report the wrong type.
    EXPECT_EQ(TtsSettings::normalize_provider(Json{{"ttsModel", 5}})["ttsModel"], 5);
}

TEST(TtsSettings, KeysTheSettingsDoNotReadAreNeverCopied) {
    // Deep enough that a whole copy of the map would exhaust the stack.
    Json deep = Json::array();
    // Each round moves the previous array into a new one, so 200000 levels are built without
    // copying the nested part even once.
    for (int i = 0; i < 200000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    Json body = Json::object();
    body["ttsSpeaker"] = "ryan";
    // Moved in for the same reason: a copy would descend through the whole nesting.
    body["other"] = std::move(deep);
    const Json normalised = TtsSettings::normalize_provider(body);
    EXPECT_FALSE(normalised.contains("other"));
    EXPECT_EQ(normalised["ttsSpeaker"], "ryan");
    EXPECT_EQ(TtsSettings::model_validate(body).ttsSpeaker, "ryan");
}

struct InvalidCase {
    const char* name;
    Json input;
    std::vector<ValidationIssue> issues;
};

TEST(TtsSettings, EveryInvalidFieldGetsItsValidationText) {
    // One character over the limit of 1000.
    const std::string long_text(1001, 'a');
    // An issue holds the place, the message and the kind. Places inside a map are joined with a
    // dot, as in ttsModelPaths.a, and a fault of the whole input has an empty place. The last case
    // shows that checking goes on after the first fault: both issues arrive in one exception.
    const std::vector<InvalidCase> cases = {
        {"empty preview", {{"ttsPreviewText", ""}}, {{"ttsPreviewText", "String should have at least 1 character", "string_too_short"}}},
        {"long preview", {{"ttsPreviewText", long_text}}, {{"ttsPreviewText", "String should have at most 1000 characters", "string_too_long"}}},
        {"preview not text", {{"ttsPreviewText", 3}}, {{"ttsPreviewText", "Input should be a valid string", "string_type"}}},
        {"model not text", {{"ttsModel", 5}}, {{"ttsModel", "Input should be a valid string", "string_type"}}},
        {"speaker null", {{"ttsSpeaker", nullptr}}, {{"ttsSpeaker", "Input should be a valid string", "string_type"}}},
        {"language list", {{"sttLanguage", Json::array()}}, {{"sttLanguage", "Input should be a valid string", "string_type"}}},
        {"paths not a map", {{"ttsModelPaths", "x"}}, {{"ttsModelPaths", "Input should be a valid dictionary", "dict_type"}}},
        {"path not text", {{"ttsModelPaths", {{"a", 1}}}}, {{"ttsModelPaths.a", "Input should be a valid string", "string_type"}}},
        {"not a map", Json::array(), {{"", "Input should be a valid dictionary or instance of TtsSettings", "model_type"}}},
        {"two at once", {{"ttsModel", 1}, {"ttsPreviewText", ""}},
         {{"ttsModel", "Input should be a valid string", "string_type"},
          {"ttsPreviewText", "String should have at least 1 character", "string_too_short"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            TtsSettings::model_validate(c.input);
            ADD_FAILURE() << "accepted";
        } catch (const SettingsValidationError& e) {
            EXPECT_EQ(e.issues(), c.issues);
        }
    }
    try {
        TtsSettings::model_validate(Json{{"ttsPreviewText", ""}});
    } catch (const SettingsValidationError& e) {
        // The text gives the count first, then the field on its own line, then the indented
        // message with its kind in brackets.
        EXPECT_STREQ(e.what(),
                     "1 validation error for TtsSettings\nttsPreviewText\n  String should have at least 1 character "
                     "[type=string_too_short]");
    }
}

TEST(TtsSettings, PreviewLengthCountsCodePoints) {
    std::string umlauts;
    // "ä" takes two bytes in UTF-8, so this text has 2000 bytes but 1000 characters and is still
    // accepted. A limit counted in bytes would refuse it.
    for (int i = 0; i < 1000; ++i) umlauts += "ä";
    EXPECT_EQ(TtsSettings::model_validate(Json{{"ttsPreviewText", umlauts}}).ttsPreviewText, umlauts);
    EXPECT_THROW(TtsSettings::model_validate(Json{{"ttsPreviewText", umlauts + "ö"}}), SettingsValidationError);
}

TEST(Catalogue, CanonicalSpeaker) {
    // Blanks and capitals go first, then the old name is looked up: " De_Female_1\t" becomes
    // de_female_1 and that becomes serena.
    EXPECT_EQ(canonical_speaker(kQwen17, " De_Female_1\t"), "serena");
    EXPECT_EQ(canonical_speaker(kQwen17, "DE_MALE_1"), "ryan");
    EXPECT_EQ(canonical_speaker(kQwen17, "Vivian"), "vivian");
    // An unknown name is not an error here; it comes back trimmed and in lower case.
    EXPECT_EQ(canonical_speaker(kQwen17, "  Unbekannt "), "unbekannt");
    EXPECT_EQ(canonical_speaker(kQwen17, std::nullopt), "");
    // For an Orpheus model a Qwen speaker's name is replaced by the first Orpheus voice.
    EXPECT_EQ(canonical_speaker(kOrpheus, "serena"), ORPHEUS_VOICES.front());
    EXPECT_EQ(provider_for("/opt/models/x"), "qwen");
    EXPECT_EQ(provider_for(kOrpheus), "orpheus");
}

// Needs a home folder of its own, because the test creates a model folder in it.
class VoiceModels : public orvane::testing::IsolatedHomeTest {};

TEST_F(VoiceModels, VoicesAndModelCheck) {
    TtsSettings s;
    EXPECT_EQ(voices(s).size(), 9u);
    EXPECT_EQ(voices(s).front(), "serena");
    s.ttsModel = kOrpheus;
    EXPECT_EQ(voices(s), std::vector<std::string>{std::string(ORPHEUS_VOICES.front())});
    s.ttsModel = (home() / "model").string();
    std::filesystem::create_directories(s.ttsModel);
    EXPECT_EQ(voices(s).size(), 9u) << "an existing folder is a Qwen model";
    s.ttsModel = "someone/unknown";
    // The configured path exists, but that does not make an unknown id a supported model.
    s.ttsModelPaths["someone/unknown"] = home().string();
    try {
        voices(s);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Kein unterstuetztes TTS-Modell.");
    }
}

// Expected digests computed with Python: hashlib.sha256(json.dumps(d,
// sort_keys=True).encode()).hexdigest().
TEST(CatalogueKey, MatchesPythonForTheDefaults) {
    const TtsSettings s;
    Json identity = synthesis_identity(s);
    // The speaker is left out of the identity. The keys appear here in insertion order; the digest
    // below is taken over sorted keys, as in the Python call.
    EXPECT_EQ(identity.dump(),
              R"({"ttsProvider":"qwen","ttsModel":"Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice","ttsModelPaths":{},)"
              R"("ttsPreviewText":"Guten Tag! Hier ist Ihre Praxisassistenz. Wie kann ich Ihnen helfen?","sttLanguage":"de"})");
    EXPECT_EQ(voice_catalog_key(s), "7d4c8828f0a99d76ef25303237e618ba33900981a14fd699ad6fea4238ee0886");
}

TEST(CatalogueKey, MatchesPythonWithNonAsciiFolders) {
    TtsSettings s = TtsSettings::model_validate(Json{
        {"ttsModel", kQwen06},
        {"ttsModelPaths", {{kQwen06, "/home/jürgen/Modelle/\U0001F600 \"neu\"\\x\t"}, {"A", "/a"}}},
        {"sttLanguage", "en"}});
    EXPECT_EQ(voice_catalog_key(s), "7fd4719f0540e4bde7ce30bf964ab2ecc6b2dd73774bdc85c61ddb94d2783ff8");
}

TEST(CatalogueKey, IgnoresPreviewTextAndSpeakerOnly) {
    TtsSettings a;
    TtsSettings b = a;
    b.ttsPreviewText = "Hallo";
    b.ttsSpeaker = "ryan";
    EXPECT_EQ(voice_catalog_key(a), voice_catalog_key(b));
    Json ia = synthesis_identity(a), ib = synthesis_identity(b);
    // The preview text is part of the identity, since it shapes the audio, but not of the
    // catalogue key. Without it the two identities match, although the speakers differ.
    ia.erase("ttsPreviewText");
    ib.erase("ttsPreviewText");
    EXPECT_EQ(ia, ib);
    // The plus sign turns each lambda into a plain function pointer. Without it the three would
    // have different types and could not share one braced list.
    for (auto change : {+[](TtsSettings& s) { s.sttLanguage = "en"; }, +[](TtsSettings& s) { s.ttsModel = kQwen06; },
                        +[](TtsSettings& s) { s.ttsModelPaths[kQwen17] = "/m"; }}) {
        TtsSettings c = a;
        change(c);
        EXPECT_NE(voice_catalog_key(a), voice_catalog_key(c));
    }
}

TEST(CatalogueKey, InvalidRecordIsRefused) {
    TtsSettings s;
    s.ttsPreviewText = "";  // set directly, past the validation
    // The key is computed from a record that is validated again, so a field set by hand cannot
    // slip an invalid value into the hash.
    EXPECT_THROW(voice_catalog_key(s), SettingsValidationError);
}

}  // namespace
