#include "dialog/conversation/stream_reader.h"

#include <gtest/gtest.h>

namespace orvane::dialog::conversation {
namespace {

TEST(SentenceSplitting, AllCompleteSentencesLeaveTogether) {
    struct Case {
        std::string buffer;
        std::optional<std::string> sentence;
        std::string rest;
    };
    const Case cases[] = {
        {"Guten Tag", std::nullopt, "Guten Tag"},
        {"Guten Tag! Wie kann ich helfen? Ich", "Guten Tag! Wie kann ich helfen?", "Ich"},
        {"Guten Tag! Wie kann", "Guten Tag!", "Wie kann"},
        {"Wie kann ich helfen?", std::nullopt, "Wie kann ich helfen?"},  // no white space after the mark yet
        {"Am 27. Oktober um 9 Uhr.", "Am 27.", "Oktober um 9 Uhr."},
        {"Hallo.\n\nWie", "Hallo.", "Wie"},
        {"Ja.\xc2\xa0" "Gut", "Ja.", "Gut"},  // U+00A0 is white space too
        {"  . ", ".", ""},
        {"3.5 Stunden", std::nullopt, "3.5 Stunden"},
    };
    for (const auto& c : cases) {
        std::string buffer = c.buffer;
        EXPECT_EQ(take_sentences(buffer), c.sentence) << c.buffer;
        EXPECT_EQ(buffer, c.rest) << c.buffer;
    }
}

TEST(MetricsLine, CountsAndSecondsOfTheLastChunk) {
    EXPECT_EQ(metrics_line(Json{{"prompt_eval_count", 812}, {"prompt_eval_duration", 1530000000},
                                {"eval_count", 45}, {"eval_duration", 2004000000}}),
              "Ollama: Prompt 812 Tokens in 1.53 s, Antwort 45 Tokens in 2.00 s.");
    EXPECT_EQ(metrics_line(Json{{"done", true}}), "Ollama: Prompt 0 Tokens in 0.00 s, Antwort 0 Tokens in 0.00 s.");
    EXPECT_THROW(metrics_line(Json{{"eval_duration", "lang"}}), std::runtime_error);
}

}  // namespace
}  // namespace orvane::dialog::conversation
