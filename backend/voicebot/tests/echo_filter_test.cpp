// Words of the echo filter, the difflib-style similarity and the echo verdict.
#include "voicebot/echo_filter.h"

#include <gtest/gtest.h>

namespace orvane::voicebot {
namespace {

using Words = std::vector<std::string>;

TEST(EchoWords, LettersUmlautsAndDigitsOnly) {
    const std::pair<std::string, Words> rows[] = {
        {"Guten Tag, schöne Grüße! Termin um 10-Uhr?", {"guten", "tag", "schöne", "grüße", "termin", "um", "10", "uhr"}},
        {"Café", {"caf"}},
        {"STRASSE", {"strasse"}},
        {"Straße", {"straße"}},
        {"ÄÖÜ ẞ", {"äöü", "ß"}},
        {"  ...  ", {}},
        {"", {}},
    };
    for (const auto& [text, words] : rows) EXPECT_EQ(echo_words(text), words) << text;
    EXPECT_NE(echo_words("STRASSE"), echo_words("straße"));
}

TEST(EchoSimilarity, RatcliffObershelpRatio) {
    const Words seven = {"a", "b", "c", "d", "e", "f", "g"};
    const Words shared_six = {"a", "b", "c", "d", "e", "f", "x"};
    EXPECT_DOUBLE_EQ(word_similarity(seven, shared_six), 12.0 / 14.0);
    EXPECT_DOUBLE_EQ(word_similarity({}, {}), 1.0);
    EXPECT_DOUBLE_EQ(word_similarity({"a"}, {}), 0.0);
    // Blocks on both sides of the longest one count too: difflib finds
    // "b c" first, then "a" to its left, then nothing to its right.
    EXPECT_DOUBLE_EQ(word_similarity({"a", "x", "b", "c"}, {"a", "b", "c", "y"}), 2.0 * 3 / 8);
}

TEST(EchoSimilarity, PopularWordsOfLongTextsStartNoBlock) {
    // 200 words of which "la" is 199: popular (more than 200/100 + 1 = 3).
    Words b(199, "la");
    b.push_back("ende");
    // Without the rule the 10 "la" would match as one block; with it only
    // "ende" starts a block and its left neighbours extend it.
    Words a(10, "la");
    a.push_back("ende");
    EXPECT_DOUBLE_EQ(word_similarity(a, b), 2.0 * 11 / (11 + 200));
    // No block without popular words: the empty run at the start of both
    // ranges is still extended over equal words.
    Words only_la(10, "la");
    EXPECT_DOUBLE_EQ(word_similarity(only_la, b), 2.0 * 10 / (10 + 200));
    Words la_late = {"x", "la", "la"};
    EXPECT_DOUBLE_EQ(word_similarity(la_late, b), 0.0);
    // 199 words: no popular words, the 10 "la" match.
    Words shorter(199, "la");
    EXPECT_DOUBLE_EQ(word_similarity(only_la, shorter), 2.0 * 10 / (10 + 199));
}

TEST(EchoFilter, Verdicts) {
    const std::string bot =
        "Vielen Dank für Ihren Anruf. Wir haben am Dienstag um zehn Uhr noch einen Termin frei, "
        "soll ich den für Sie eintragen oder lieber einen anderen Tag suchen?";
    struct Row {
        std::string transcript, bot;
        bool echo;
    };
    const Row rows[] = {
        {"haben am Dienstag um zehn", bot, false},                     // five words
        {"haben am Dienstag um zehn Uhr", "", false},                  // no bot words
        {"Ja genau so machen wir das bitte", "Ja genau so machen wir das bitte", false},
        {"haben am Dienstag um zehn Uhr", bot, true},                  // six words in the middle
        {"Ich möchte einen Termin zur Blutabnahme bitte", bot, false},  // unrelated
        {"xx am Dienstag um zehn yy", bot, true},                      // four middle words: 8/10
        {"xx am Dienstag um yy zz", bot, false},                       // three: 6/9 at best
        {"eins zwei drei vier fünf sechs sieben", "eins zwei drei vier fünf sechs acht", true},  // 12/14
        {"eins zwei drei vier fünf sechs sieben", "eins zwei drei vier fünf neun acht", false},  // 10/14
    };
    for (const Row& r : rows) EXPECT_EQ(is_probable_echo(r.transcript, r.bot), r.echo) << r.transcript;
    EXPECT_TRUE(is_probable_echo("haben am Dienstag um zehn", bot, 5));
    EXPECT_FALSE(is_probable_echo("haben am Dienstag um zehn Uhr", bot, 6, 1.01));
}

}  // namespace
}  // namespace orvane::voicebot
