// The byte-level BPE tokenizer against ids recorded with an independent
// implementation (@huggingface/tokenizers) on the same fixture files.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/text_tokenizer_fixture.h"
#include "tts/neural/bpe_tokenizer.h"

namespace {

using nlohmann::json;
using orvane::tts::neural::BpeTokenizer;
using orvane::tts::neural::TokenizerError;
using tts_fixtures::TokenizerForm;

// Parses the recording anew on each call; a missing or malformed file makes the parser throw,
// which fails the test.
json recorded() {
    std::ifstream in(orvane::testing::source_dir() / "testing/tts-fixtures/recorded_token_ids.json");
    return json::parse(in);
}

// Writes the tokenizer fixture in three file forms below one temporary directory. dir has to stay
// the first member: members are initialised in declaration order, and the three paths are built
// from it.
struct Folders {
    orvane::testing::TempDir dir;
    std::filesystem::path vocab_files = dir / "vocab-files";
    std::filesystem::path tokenizer_json = dir / "tokenizer-json";
    std::filesystem::path orpheus = dir / "orpheus";
    Folders() {
        tts_fixtures::write_text_tokenizer(vocab_files, TokenizerForm::VocabFiles);
        tts_fixtures::write_text_tokenizer(tokenizer_json, TokenizerForm::TokenizerJson);
        tts_fixtures::write_text_tokenizer(orpheus, TokenizerForm::OrpheusJson);
    }
};

// The vocabulary files and tokenizer.json are two forms of one tokenizer, so both must give the
// "qwen" ids; the third form has its own recorded list.
TEST(BpeTokenizer, MatchesRecordedIdsInEveryFileForm) {
    const Folders f;
    const auto files = BpeTokenizer::load(f.vocab_files);
    const auto json_form = BpeTokenizer::load(f.tokenizer_json);
    const auto orpheus = BpeTokenizer::load(f.orpheus);
    const json cases = recorded().at("cases");
    // Keeps the loop from passing without checking much if the recording is cut short.
    ASSERT_GE(cases.size(), 10u);
    for (const auto& c : cases) {
        const std::string text = c.at("text");
        const auto qwen = c.at("qwen").get<std::vector<int64_t>>();
        EXPECT_EQ(files->encode(text), qwen) << text;
        EXPECT_EQ(json_form->encode(text), qwen) << text;
        const auto ids = orpheus->encode(text);
        EXPECT_EQ(ids, c.at("orpheus").get<std::vector<int64_t>>()) << text;
        // The template's BOS comes once, first, also for an empty text.
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(ids.front(), 512);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 512), 1) << text;
    }
}

// Covers two rules for added tokens: where one is a prefix of another the longer wins, and a match
// inside a word cuts the word in pieces that are encoded separately.
TEST(BpeTokenizer, AddedTokensLongestFirstAndNeverSplit) {
    const Folders f;
    std::ifstream in(f.tokenizer_json / "tokenizer.json");
    json j = json::parse(in);
    // The shorter token goes in first, so matching in list order would find 600 before 601 and
    // fail the test.
    j["added_tokens"].push_back({{"id", 600}, {"content", "Termin"}});
    j["added_tokens"].push_back({{"id", 601}, {"content", "Termin ist"}});
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is loaded. It lies in f.dir itself, which leaves the fixture that plain reads unchanged.
    std::ofstream(f.dir / "tokenizer.json") << j.dump();
    const auto tok = BpeTokenizer::from_tokenizer_json(f.dir / "tokenizer.json");
    const auto plain = BpeTokenizer::load(f.tokenizer_json);
    // Expected result: 601 for "Termin ist", then whatever the unmodified tokenizer gives for the
    // remaining " da".
    std::vector<int64_t> want{601};
    const auto tail = plain->encode(" da");
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(tok->encode("Termin ist da"), want);
    // "DerTermine" must come out as the ids of "Der", then 600, then the ids of "e".
    auto in_word = plain->encode("Der");
    in_word.push_back(600);
    const auto rest = plain->encode("e");
    in_word.insert(in_word.end(), rest.begin(), rest.end());
    EXPECT_EQ(tok->encode("DerTermine"), in_word);
}

// Each case changes one setting of a valid tokenizer.json and gives the text that the error
// message has to contain. A new case needs a name that appears in its own message.
TEST(BpeTokenizer, RefusesUnknownComponentsByName) {
    const Folders f;
    std::ifstream in(f.tokenizer_json / "tokenizer.json");
    const json base = json::parse(in);
    const std::vector<std::pair<std::string, std::function<void(json&)>>> cases = {
        {"NFKC", [](json& j) { j["normalizer"] = {{"type", "NFKC"}}; }},
        {"WordPiece", [](json& j) { j["model"]["type"] = "WordPiece"; }},
        {"Whitespace", [](json& j) { j["pre_tokenizer"]["pretokenizers"][0] = {{"type", "Whitespace"}}; }},
        {"Isolated", [](json& j) { j["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Removed"; }},
        {"use_regex", [](json& j) { j["pre_tokenizer"]["pretokenizers"][1]["use_regex"] = true; }},
        {"BertProcessing", [](json& j) { j["post_processor"] = {{"type", "BertProcessing"}}; }},
        {"WordPiece", [](json& j) { j["decoder"] = {{"type", "WordPiece"}}; }},
        {"byte_fallback", [](json& j) { j["model"]["byte_fallback"] = true; }},
        {"not in vocabulary", [](json& j) { j["model"]["merges"].push_back("Q Z"); }},
        {"lstrip", [](json& j) { j["added_tokens"][0]["lstrip"] = true; }},
        {"compile", [](json& j) { j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(a"; }},
    };
    for (const auto& [name, mutate] : cases) {
        // A fresh copy for each case, so that a refusal comes from this change and not from an
        // earlier one.
        json j = base;
        mutate(j);
        std::ofstream(f.dir / "tokenizer.json", std::ios::trunc) << j.dump();
        try {
            BpeTokenizer::from_tokenizer_json(f.dir / "tokenizer.json");
            // Reached only if loading did not throw; the failure is recorded and the remaining
            // cases still run.
            ADD_FAILURE() << "accepted: " << name;
        } catch (const TokenizerError& e) {
            // Looking for the name tells the intended refusal from a TokenizerError raised for
            // another reason.
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
}

TEST(BpeTokenizer, InvalidUtf8AndMissingFilesAreClearErrors) {
    const Folders f;
    const auto tok = BpeTokenizer::load(f.vocab_files);
    // In order: a Latin-1 byte that never occurs in UTF-8, a lead byte without its continuation,
    // an encoded surrogate (U+D800), and an overlong form of "/" after valid text.
    for (const std::string bad : {"M\xFCller", "\xC3", "\xED\xA0\x80", "ab\xC0\xAF"}) {
        EXPECT_THROW(tok->encode(bad), TokenizerError);
    }
    EXPECT_THROW(BpeTokenizer::load(f.dir / "none"), TokenizerError);
}

// Four threads share one tokenizer. It encodes nothing before they start, so any state it filled
// on first use would be filled while they compete; the expected ids come from a separate instance.
TEST(BpeTokenizer, ConcurrentEncodingGivesTheSameIds) {
    const Folders f;
    const auto tok = BpeTokenizer::load(f.vocab_files);
    const std::string text = "Vielen Dank für Ihren Anruf, auf Wiederhören. Größere Änderungen besprechen wir gern.";
    const auto want = BpeTokenizer::load(f.tokenizer_json)->encode(text);
    // Sized before the threads start and not resized later: each thread writes only its own
    // element, so no lock is needed.
    std::vector<std::vector<int64_t>> got(4);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing t while the threads run.
    // The other captures are references, which stay valid since the threads are joined in this
    // scope.
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 50; ++k) got[t] = tok->encode(text);
        });
    // The joins must precede the comparison; they make the threads' writes to got visible here.
    for (auto& th : threads) th.join();
    for (const auto& ids : got) EXPECT_EQ(ids, want);
}

}  // namespace
