/*
 * Trains a tiny BPE tokenizer on the sentences below and writes it in one of several on-disk
 * forms. learn produces the tokens and merges, and write_text_tokenizer adds the special tokens
 * and lays everything out either as separate vocabulary files or as a single tokenizer.json.
 * Ordinary tokens take the ids from 0 up, while the special ones sit at fixed ids at the top of
 * text_vocab, whatever the training yields. No randomness is involved, so the same form and size
 * give the same files.
 */
#include "orvane/testing/text_tokenizer_fixture.h"

#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tts/neural/bpe_tokenizer.h"

namespace tts_fixtures {

namespace {

using nlohmann::ordered_json;

// Sentences of the kind the assistant speaks; the merges are learnt on them.
const char* const CORPUS[] = {
    "Guten Tag, hier ist die Praxis Dr. Müller.",
    "Ihr Termin ist am Montag um 9:30 Uhr.",
    "Bitte bringen Sie Ihre Versichertenkarte mit.",
    "Die Praxis ist heute geschlossen.",
    "Möchten Sie einen neuen Termin vereinbaren?",
    "Das Rezept liegt ab morgen zur Abholung bereit.",
    "Größere Änderungen besprechen wir gern persönlich.",
    "Wir rufen Sie zurück, sobald der Befund da ist.",
    "Für Überweisungen wenden Sie sich bitte an die Anmeldung.",
    "Die Sprechstunde beginnt um 8 Uhr und endet um 12 Uhr.",
    "Sie erreichen uns telefonisch von Montag bis Freitag.",
    "Vielen Dank für Ihren Anruf, auf Wiederhören.",
};

const char* const SPECIAL[] = {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "<|audio_start|>",
                               "<|audio_end|>", "<tts_pad>",  "<tts_text_bos>", "<tts_text_eod>"};

// Digits are cut into groups of at most three, so 12345 becomes 123 and 45. One leading space or
// sign stays with the letters after it, and \s+(?!\S) leaves the last of several spaces to the
// next word.
const char* const LLAMA3_SPLIT =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

struct Vocabulary {
    std::vector<std::string> tokens;  // id = position
    std::vector<std::pair<std::string, std::string>> merges;
};

// Plain BPE training: words start at a space (which belongs to the word that
// follows); the most frequent adjacent pair is merged, ties by text order.
Vocabulary learn(size_t max_tokens) {
    Vocabulary v;
    // The single-byte symbols come first and take the lowest ids, so any byte can be encoded even
    // if no merge applies.
    for (const auto& s : orvane::tts::neural::byte_level_symbols()) v.tokens.push_back(s);
    std::map<std::vector<std::string>, int> words;
    for (const char* sentence : CORPUS) {
        const std::string text = sentence;
        size_t start = 0;
        // Cuts before each space: "Guten Tag," gives "Guten" and " Tag,". The step past the last
        // byte closes the final word, and starting at 1 avoids an empty first one. Each byte of a
        // word becomes one symbol, so ü starts out as two.
        for (size_t i = 1; i <= text.size(); ++i) {
            if (i == text.size() || text[i] == ' ') {
                std::vector<std::string> w;
                for (size_t k = start; k < i; ++k) w.push_back(orvane::tts::neural::byte_level_symbols()[static_cast<unsigned char>(text[k])]);
                ++words[w];
                start = i;
            }
        }
    }
    // Different pairs can join to the same text, such as a+bc and ab+c. Skipping pairs whose text
    // is already a token keeps the tokens unique, which the id lookup by text depends on.
    std::set<std::string> known(v.tokens.begin(), v.tokens.end());
    while (v.tokens.size() < max_tokens) {
        std::map<std::pair<std::string, std::string>, int> pairs;
        for (const auto& [w, n] : words)
            for (size_t k = 0; k + 1 < w.size(); ++k)
                if (!known.count(w[k] + w[k + 1])) pairs[{w[k], w[k + 1]}] += n;
        // The corpus is small, so pairs can run out before max_tokens is reached; the vocabulary
        // is then simply shorter.
        if (pairs.empty()) break;
        auto best = pairs.begin();
        // The strict comparison keeps the first of equal counts, and the map is sorted, so ties go
        // to the smallest pair.
        for (auto it = pairs.begin(); it != pairs.end(); ++it)
            if (it->second > best->second) best = it;
        const auto [left, right] = best->first;
        v.merges.emplace_back(left, right);
        v.tokens.push_back(left + right);
        known.insert(left + right);
        std::map<std::vector<std::string>, int> next;
        for (const auto& [w, n] : words) {
            // Replaces the pair from left to right without overlap: a a a with the pair a+a
            // becomes aa a.
            std::vector<std::string> m;
            for (size_t k = 0; k < w.size(); ++k) {
                if (k + 1 < w.size() && w[k] == left && w[k + 1] == right) {
                    m.push_back(left + right);
                    ++k;
                } else {
                    m.push_back(w[k]);
                }
            }
            next[m] += n;
        }
        words = std::move(next);
    }
    return v;
}

// A failed open is not tested on its own: it leaves the stream in an error state, which the check
// after the output reports.
void write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

ordered_json added_token(const std::string& content, int64_t id) {
    return {{"id", id},          {"content", content}, {"single_word", false}, {"lstrip", false},
            {"rstrip", false},   {"normalized", false}, {"special", true}};
}

}  // namespace

void write_text_tokenizer(const std::filesystem::path& folder, TokenizerForm form, int64_t text_vocab) {
    // 265 is the smallest size accepted: 256 byte symbols, at least one merge and 8 special
    // tokens, which then take ids 257 to 264.
    if (text_vocab < 256 + 8 + 1) throw std::invalid_argument("text vocabulary too small for the byte symbols");
    const Vocabulary v = learn(static_cast<size_t>(text_vocab - 8));
    std::filesystem::create_directories(folder);
    ordered_json vocab = ordered_json::object();
    // ordered_json keeps insertion order, so the file lists the tokens by rising id.
    for (size_t id = 0; id < v.tokens.size(); ++id) vocab[v.tokens[id]] = id;
    std::vector<std::pair<std::string, int64_t>> added;
    // Counted from text_vocab, not from the number of learnt tokens. If training stopped early,
    // the ids in between stay unused.
    for (int64_t k = 0; k < 8; ++k) added.emplace_back(SPECIAL[k], text_vocab - 8 + k);

    if (form == TokenizerForm::VocabFiles) {
        write(folder / "vocab.json", vocab.dump() + "\n");
        std::string merges = "#version: 0.2\n";
        // The line order is the merge priority, so the merges must stay in the order they were
        // learnt.
        for (const auto& [l, r] : v.merges) merges += l + " " + r + "\n";
        write(folder / "merges.txt", merges);
        ordered_json decoder = ordered_json::object();
        for (const auto& [content, id] : added) {
            ordered_json t = added_token(content, id);
            // In this form the id is the key of the entry, so it is dropped from the body.
            t.erase("id");
            decoder[std::to_string(id)] = t;
        }
        write(folder / "tokenizer_config.json",
              ordered_json{{"add_prefix_space", false}, {"added_tokens_decoder", decoder}, {"model_max_length", 131072},
                           {"tokenizer_class", "Qwen2Tokenizer"}}
                      .dump(2) + "\n");
        return;
    }
    const bool orpheus = form == TokenizerForm::OrpheusJson;
    if (orpheus) {
        // These two lie beyond text_vocab: with a text_vocab of 1000 they get ids 1000 and 1001.
        added.emplace_back("<|begin_of_text|>", text_vocab);
        added.emplace_back("<|end_of_text|>", text_vocab + 1);
    }
    ordered_json added_json = ordered_json::array();
    for (const auto& [content, id] : added) added_json.push_back(added_token(content, id));
    ordered_json merges = ordered_json::array();
    // The two tokenizer.json forms differ in how a merge is written: a two-element array for
    // Orpheus, otherwise one string with a space between the halves. Byte-level symbols contain no
    // plain space, so the string splits cleanly.
    for (const auto& [l, r] : v.merges) merges.push_back(orpheus ? ordered_json::array({l, r}) : ordered_json(l + " " + r));
    ordered_json j;
    j["version"] = "1.0";
    j["truncation"] = nullptr;
    j["padding"] = nullptr;
    j["added_tokens"] = added_json;
    j["normalizer"] = orpheus ? ordered_json(nullptr) : ordered_json{{"type", "NFC"}};
    // The Split step does the cutting and ByteLevel only maps bytes to symbols. Its use_regex is
    // false because it would otherwise cut the pieces again with its own pattern.
    j["pre_tokenizer"] = {
        {"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern", {{"Regex", orpheus ? LLAMA3_SPLIT : orvane::tts::neural::QWEN2_SPLIT_PATTERN}}},
           {"behavior", "Isolated"},
           {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}}}};
    if (orpheus) {
        const int64_t bos = text_vocab;
        // The template puts the begin token in front of a text, and in front of both texts of a
        // pair. Its id is repeated here and must agree with the added token above.
        j["post_processor"] = {
            {"type", "Sequence"},
            {"processors",
             {{{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", false}, {"use_regex", true}},
              {{"type", "TemplateProcessing"},
               {"single",
                {{{"SpecialToken", {{"id", "<|begin_of_text|>"}, {"type_id", 0}}}},
                 {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
               {"pair",
                {{{"SpecialToken", {{"id", "<|begin_of_text|>"}, {"type_id", 0}}}},
                 {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                 {{"SpecialToken", {{"id", "<|begin_of_text|>"}, {"type_id", 1}}}},
                 {{"Sequence", {{"id", "B"}, {"type_id", 1}}}}}},
               {"special_tokens",
                {{"<|begin_of_text|>",
                  {{"id", "<|begin_of_text|>"}, {"ids", {bos}}, {"tokens", {"<|begin_of_text|>"}}}}}}}}}};
    } else {
        j["post_processor"] = nullptr;
    }
    j["decoder"] = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}};
    j["model"] = {{"type", "BPE"},          {"dropout", nullptr},          {"unk_token", nullptr},
                  {"continuing_subword_prefix", nullptr}, {"end_of_word_suffix", nullptr}, {"fuse_unk", false},
                  {"byte_fallback", false}, {"ignore_merges", orpheus},   {"vocab", vocab},
                  {"merges", merges}};
    write(folder / "tokenizer.json", j.dump(2) + "\n");
}

}  // namespace tts_fixtures
