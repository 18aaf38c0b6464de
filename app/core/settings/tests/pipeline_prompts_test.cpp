#include <gtest/gtest.h>

#include <vector>

#include "core/settings/pipeline_prompts.h"
#include "core/test_support/test_support.h"

namespace orvane::app {
namespace {

using namespace test;

TEST(PipelinePrompts, GlobalPromptUseFollowsTheSwitchOrTheMode) {
    const std::vector<std::pair<Json, bool>> cases{
        {{{"modus", "Callisk"}}, false},
        {{{"modus", "Callisk"}, {"globalen_prompt_nutzen", true}}, true},
        {{{"modus", "Dokuorganizer"}}, true},
        {{{"modus", "Dokuorganizer"}, {"globalen_prompt_nutzen", false}}, false},
        {{{"modus", "Callisk"}, {"globalen_prompt_nutzen", "true"}}, false},
        {{{"modus", "ki_pdf_trennen"}, {"globalen_prompt_nutzen", 0}}, true},
        {Json::object(), true},
    };
    for (const auto& [pipeline, expected] : cases) {
        EXPECT_EQ(PipelinePrompts::usesGlobalPrompt(pipeline), expected) << pipeline.dump();
    }
}

TEST(PipelinePrompts, ComposeJoinsTrimmedPartsWithOneEmptyLine) {
    struct Case {
        Json settings;
        Json pipeline;
        QString key;
        QString expected;
    };
    const Json global = {{"global_system_prompt", " \n Global \n"}};
    const std::vector<Case> cases{
        {global, {{"modus", "Callisk"}, {"anweisung", "Eigen"}}, "anweisung", "Eigen"},
        {global, {{"modus", "Callisk"}, {"anweisung", "Eigen"}, {"globalen_prompt_nutzen", true}}, "anweisung",
         "Global\n\nEigen"},
        {global, {{"modus", "Dokuorganizer"}, {"anweisung", "\tEigen\nZeile 2 \n"}}, "anweisung",
         "Global\n\nEigen\nZeile 2"},
        {global, {{"modus", "Dokuorganizer"}, {"anweisung", "Eigen"}, {"globalen_prompt_nutzen", false}}, "anweisung",
         "Eigen"},
        {{{"global_system_prompt", "   "}}, {{"modus", "Dokuorganizer"}, {"anweisung", "Eigen"}}, "anweisung", "Eigen"},
        {global, {{"modus", "Dokuorganizer"}, {"anweisung", " "}}, "anweisung", "Global"},
        {Json::object(), {{"modus", "Dokuorganizer"}}, "anweisung", ""},
        {global, {{"modus", "ki_pdf_trennen"}, {"anweisung", "Eins"}, {"anweisung_detail", "Zwei"}},
         "anweisung_detail", "Global\n\nZwei"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PipelinePrompts::compose(c.settings, c.pipeline, c.key), c.expected) << c.pipeline.dump();
    }
    EXPECT_EQ(PipelinePrompts::compose(global, {{"modus", "Dokuorganizer"}, {"anweisung", "A"}}),
              QStringLiteral("Global\n\nA"));
}

TEST(PipelinePrompts, DefaultTextsKeepTheirMarkersAndEndWithoutLineFeed) {
    for (const std::string* text : {&PipelinePrompts::defaultSplittingPrompt(),
                                    &PipelinePrompts::defaultSplittingDetailPrompt()}) {
        EXPECT_NE(text->find("{SEITENANZAHL}"), std::string::npos);
        EXPECT_EQ(text->substr(text->size() - 7), "\n{TEXT}");
    }
    EXPECT_NE(PipelinePrompts::defaultSplittingPrompt().find("Grußformel beenden einen Befund \xE2\x80\x93 alle"),
              std::string::npos)
        << "en dash, not a hyphen";
    const std::string& audio = PipelinePrompts::defaultAudioPrompt();
    EXPECT_EQ(audio.substr(audio.size() - 15), "\"01510000000\"\n}");
}

TEST(PipelinePrompts, EachDefaultTextHasTheExactBytesOfItsGoldenFile) {
    const fs::path golden = fs::path(ORVANE_PROMPT_GOLDEN_DIR);
    const std::vector<std::pair<const char*, const std::string*>> cases{
        {"global_system_prompt.txt", &PipelinePrompts::defaultGlobalPrompt()},
        {"audio_anweisung.txt", &PipelinePrompts::defaultAudioPrompt()},
        {"dokument_anweisung.txt", &PipelinePrompts::defaultDocumentPrompt()},
        {"splitting_anweisung.txt", &PipelinePrompts::defaultSplittingPrompt()},
        {"splitting_anweisung_detail.txt", &PipelinePrompts::defaultSplittingDetailPrompt()},
        {"geraete_export_anweisung.txt", &PipelinePrompts::defaultDeviceExportPrompt()},
    };
    for (const auto& [file, text] : cases) {
        ASSERT_TRUE(fs::is_regular_file(golden / file)) << file;
        const std::string expected = readText(golden / file);
        EXPECT_EQ(*text, expected) << file;
    }
}

}  // namespace
}  // namespace orvane::app
