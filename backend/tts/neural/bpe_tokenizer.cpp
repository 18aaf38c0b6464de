/*
 * Turns text into token ids in two phases: a loader fills the vocabulary, merge ranks and added
 * tokens, and encoding then reads them. Both loaders end in finish_load, which compiles the split
 * expression and checks the tables that encode_word later relies on. On encoding, the text is
 * first cut at added tokens; each stretch between them is normalised if the model asks for it,
 * split by the expression and merged byte symbol by byte symbol. After loading, encoding changes
 * only the word cache, which has its own mutex.
 */
#include "tts/neural/bpe_tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <climits>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "orvane/common/unicode_text.h"
#include "tts/neural/model_json.h"

namespace orvane::tts::neural {

// Alternatives are tried in order. Digits match one at a time, so "2024" gives four pieces. The
// `\s+(?!\S)` branch gives back the last space before a word: "a  b" splits into "a", " " and "
// b".
const char* const QWEN2_SPLIT_PATTERN =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

namespace {

using nlohmann::json;

// Both failure kinds become TokenizerError, so callers of the loaders need not know
// ModelJsonError.
json read_json(const std::filesystem::path& file) {
    try {
        return read_model_json(file);
    } catch (const ModelJsonError& e) {
        if (e.kind() == ModelJsonError::Kind::unreadable) throw TokenizerError("cannot open " + file.string());
        throw TokenizerError(file.filename().string() + " is not valid JSON: " + e.what());
    }
}

// Expects the first byte of a character in valid UTF-8, which encode checks up front; a
// continuation byte would fall through to 4. Example: 0xC3 >> 5 is 6, so the length is 2.
size_t utf8_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    return 4;
}

// A missing section arrives as null and gives "?", which equals none of the supported names, so
// the callers' comparisons refuse it without a separate null check.
std::string type_of(const json& j) { return j.is_object() ? j.value("type", std::string("?")) : std::string("?"); }

// Composes characters, so "e" followed by U+0301 becomes the single U+00E9. The normalizer
// instance belongs to ICU and must not be deleted.
std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw TokenizerError("NFC normalizer unavailable");
    const icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const icu::UnicodeString out = n->normalize(in, status);
    if (U_FAILURE(status)) throw TokenizerError("NFC normalisation failed");
    std::string result;
    out.toUTF8String(result);
    return result;
}

}  // namespace

// Built once on first use. No symbol contains a space, since byte 0x20 is itself remapped; that is
// what lets merge keys use a space as separator.
const std::array<std::string, 256>& byte_level_symbols() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> t;
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            // The 68 bytes outside these ranges take code points from 256 upward in byte order.
            // The space is the 33rd of them, so it becomes 256 + 32 = 288 (U+0120), stored as C4
            // A0.
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            const int cp = printable ? b : 256 + extra++;
            std::string s;
            if (cp < 0x80) {
                s.push_back(static_cast<char>(cp));
            } else {
                // Two bytes always suffice: the highest code point handed out is 256 + 67 = 323,
                // far below 0x800.
                s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
            t[static_cast<size_t>(b)] = s;
        }
        return t;
    }();
    return table;
}

// Owns the compiled expression. pcre2_code_free accepts null, so a Split whose compilation failed
// can be destroyed as well.
struct BpeTokenizer::Split {
    pcre2_code* code = nullptr;
    ~Split() { pcre2_code_free(code); }
};

// Constructor and destructor are defined here because the unique_ptr member needs the complete
// Split type, which the header only declares.
BpeTokenizer::BpeTokenizer() = default;
BpeTokenizer::~BpeTokenizer() = default;

// A tokenizer.json that exists but is refused ends in its error; the three-file form is not tried
// as a second choice.
std::shared_ptr<BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
    if (std::filesystem::exists(folder / "tokenizer.json")) return from_tokenizer_json(folder / "tokenizer.json");
    return from_vocab_files(folder);
}

// Must run last in a loader, once vocabulary, merges and added tokens are complete, because it
// sorts and checks them.
void BpeTokenizer::finish_load(const std::string& split_pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    split_ = std::make_unique<Split>();
    // PCRE2_UTF makes the expression match code points instead of bytes, and PCRE2_UCP extends \s
    // and \S to Unicode whitespace.
    split_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(split_pattern.c_str()), split_pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
    if (!split_->code) {
        std::array<PCRE2_UCHAR, 256> msg{};
        pcre2_get_error_message(err, msg.data(), msg.size());
        throw TokenizerError("split expression does not compile at " + std::to_string(offset) + ": " +
                             reinterpret_cast<const char*>(msg.data()));
    }
    pcre2_jit_compile(split_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
    // encode takes the first added token that matches, so this order is what makes the longest one
    // win. Tokens of equal length keep their file order.
    std::stable_sort(added_.begin(), added_.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
    // Every merge result must be a token, or words would silently lose text.
    for (const auto& [pair, rank] : merge_ranks_) {
        // Removing the one separating space gives the merged symbol: "h e" becomes "he".
        std::string joined = pair;
        joined.erase(pair.find(' '), 1);
        if (!vocab_.count(joined)) throw TokenizerError("merge result not in vocabulary: " + joined);
    }
    // A word to which no merge applies is emitted as single byte symbols, so each of the 256 needs
    // an id. Together with the check above, this keeps vocab_.at in encode_word from throwing.
    for (const auto& sym : byte_level_symbols())
        if (!vocab_.count(sym)) throw TokenizerError("byte symbol not in vocabulary: " + sym);
}

namespace {

// The rank is the map's size before insertion, so earlier merges get lower ranks and win. A
// repeated pair keeps its first rank and uses up no number.
void add_merge(std::unordered_map<std::string, int>& ranks, const std::string& left, const std::string& right) {
    // The key is split again at its space, so neither half may contain one. A line "a b c" arrives
    // as "a" and "b c" and is refused.
    if (left.empty() || right.empty() || left.find(' ') != std::string::npos || right.find(' ') != std::string::npos)
        throw TokenizerError("malformed merge: " + left + " " + right);
    ranks.emplace(left + " " + right, static_cast<int>(ranks.size()));
}

// These options would make a match depend on, or swallow, the text around it, while encode only
// compares the content itself. An absent flag counts as false.
void check_added_flags(const json& t) {
    for (const char* flag : {"lstrip", "rstrip", "single_word"})
        if (t.value(flag, false)) throw TokenizerError(std::string("added token option not supported: ") + flag);
}

// The text of an added token of the file named `source`. An empty one would
// match everywhere without consuming text, so it is refused.
std::string added_token_content(const json& t, int64_t id, const char* source) {
    check_added_flags(t);
    std::string content = t.at("content").get<std::string>();
    if (content.empty()) throw TokenizerError(std::string(source) + ": leeres Zusatz-Token (id " + std::to_string(id) + ")");
    return content;
}

}  // namespace

// Each section is either understood or refused. Missing keys and wrong value types surface as json
// exceptions, which the handler at the end turns into TokenizerError with the file name.
std::shared_ptr<BpeTokenizer> BpeTokenizer::from_tokenizer_json(const std::filesystem::path& file) {
    const json j = read_json(file);
    std::shared_ptr<BpeTokenizer> tok(new BpeTokenizer());
    try {
        const json& model = j.at("model");
        if (type_of(model) != "BPE") throw TokenizerError("model type not supported: " + type_of(model));
        // Only an absent or null dropout passes; an explicit 0.0 is refused too.
        if (!model.value("dropout", json()).is_null()) throw TokenizerError("BPE dropout not supported");
        if (model.value("byte_fallback", false)) throw TokenizerError("BPE byte_fallback not supported");
        for (const char* k : {"continuing_subword_prefix", "end_of_word_suffix"}) {
            const json v = model.value(k, json());
            if (!v.is_null() && v != "") throw TokenizerError(std::string("BPE option not supported: ") + k);
        }
        tok->ignore_merges_ = model.value("ignore_merges", false);
        for (const auto& [k, v] : model.at("vocab").items()) tok->vocab_.emplace(k, v.get<int64_t>());
        for (const auto& m : model.at("merges")) {
            // Merges come in two spellings, the string "a b" or the array ["a", "b"].
            if (m.is_string()) {
                const std::string s = m.get<std::string>();
                const auto sp = s.find(' ');
                if (sp == std::string::npos) throw TokenizerError("malformed merge: " + s);
                add_merge(tok->merge_ranks_, s.substr(0, sp), s.substr(sp + 1));
            } else {
                if (!m.is_array() || m.size() != 2) throw TokenizerError("malformed merge: " + m.dump());
                add_merge(tok->merge_ranks_, m[0].get<std::string>(), m[1].get<std::string>());
            }
        }
        const json added = j.value("added_tokens", json::array());
        for (const auto& t : added) {
            const int64_t id = t.at("id").get<int64_t>();
            std::string content = added_token_content(t, id, "tokenizer.json");
            // Copies content into the map before the next line moves it away. emplace leaves an
            // existing vocabulary entry unchanged.
            tok->vocab_.emplace(content, id);
            tok->added_.push_back({std::move(content), id});
        }
        const json norm = j.value("normalizer", json());
        if (!norm.is_null()) {
            if (type_of(norm) != "NFC") throw TokenizerError("normalizer not supported: " + type_of(norm));
            tok->nfc_ = true;
        }
        // Pre-tokenizer: one Isolated Split expression, then ByteLevel without its own expression.
        const json pre = j.value("pre_tokenizer", json());
        // The type test comes first, so a missing pre_tokenizer is refused here before at() is
        // reached.
        if (type_of(pre) != "Sequence" || pre.at("pretokenizers").size() != 2)
            throw TokenizerError("pre_tokenizer not supported: " + type_of(pre));
        const json& split = pre["pretokenizers"][0];
        const json& byte_level = pre["pretokenizers"][1];
        if (type_of(split) != "Split") throw TokenizerError("pre_tokenizer not supported: " + type_of(split));
        if (split.value("behavior", std::string()) != "Isolated" || split.value("invert", false) ||
            !split.at("pattern").contains("Regex"))
            throw TokenizerError("Split pre_tokenizer must be an Isolated regex");
        if (type_of(byte_level) != "ByteLevel") throw TokenizerError("pre_tokenizer not supported: " + type_of(byte_level));
        // use_regex counts as true when absent, so the file has to switch it off explicitly;
        // otherwise the text would be split a second time.
        if (byte_level.value("add_prefix_space", false) || byte_level.value("use_regex", true))
            throw TokenizerError("ByteLevel with add_prefix_space or use_regex not supported");
        const std::string pattern = split["pattern"]["Regex"].get<std::string>();
        // Post-processor: a single-sequence template; ByteLevel only adjusts offsets.
        std::vector<json> posts;
        const json post = j.value("post_processor", json());
        // A lone processor and a Sequence are brought into one list, so the loop below handles
        // both alike.
        if (type_of(post) == "Sequence") {
            for (const auto& p : post.at("processors")) posts.push_back(p);
        } else if (!post.is_null()) {
            posts.push_back(post);
        }
        for (const auto& p : posts) {
            if (type_of(p) == "ByteLevel") continue;
            if (type_of(p) != "TemplateProcessing") throw TokenizerError("post_processor not supported: " + type_of(p));
            // Special tokens listed before the text's placeholder go to the prefix, those after it
            // to the suffix. One name may stand for several ids, which keep their order.
            bool seen_sequence = false;
            for (const auto& item : p.at("single")) {
                if (item.contains("Sequence")) {
                    seen_sequence = true;
                } else {
                    const std::string name = item.at("SpecialToken").at("id").get<std::string>();
                    for (const auto& id : p.at("special_tokens").at(name).at("ids"))
                        (seen_sequence ? tok->suffix_ids_ : tok->prefix_ids_).push_back(id.get<int64_t>());
                }
            }
        }
        const json dec = j.value("decoder", json());
        if (!dec.is_null() && type_of(dec) != "ByteLevel") throw TokenizerError("decoder not supported: " + type_of(dec));
        tok->finish_load(pattern);
    } catch (const json::exception& e) {
        throw TokenizerError(file.filename().string() + ": " + e.what());
    }
    return tok;
}

// These files carry no normalizer or split settings that are read here, so NFC and the Qwen2
// expression are fixed, and no prefix or suffix ids are set.
std::shared_ptr<BpeTokenizer> BpeTokenizer::from_vocab_files(const std::filesystem::path& folder) {
    std::shared_ptr<BpeTokenizer> tok(new BpeTokenizer());
    try {
        const json vocab = read_json(folder / "vocab.json");
        for (const auto& [k, v] : vocab.items()) tok->vocab_.emplace(k, v.get<int64_t>());
        std::ifstream merges(folder / "merges.txt", std::ios::binary);
        if (!merges) throw TokenizerError("cannot open " + (folder / "merges.txt").string());
        std::string line;
        bool first = true;
        while (std::getline(merges, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Only the very first line can be a version header; a later line starting the same way
            // is read as a merge.
            if (first && line.rfind("#version", 0) == 0) { first = false; continue; }
            first = false;
            if (line.empty()) continue;
            const auto sp = line.find(' ');
            if (sp == std::string::npos) throw TokenizerError("malformed merge: " + line);
            add_merge(tok->merge_ranks_, line.substr(0, sp), line.substr(sp + 1));
        }
        const json cfg = read_json(folder / "tokenizer_config.json");
        const json decoder = cfg.value("added_tokens_decoder", json::object());
        for (const auto& [id, t] : decoder.items()) {
            // The ids are the object's keys and therefore strings; a key without a leading number
            // raises invalid_argument, caught below.
            const int64_t n = std::stoll(id);
            std::string content = added_token_content(t, n, "tokenizer_config.json");
            tok->vocab_.emplace(content, n);
            tok->added_.push_back({std::move(content), n});
        }
        tok->nfc_ = true;
        tok->finish_load(QWEN2_SPLIT_PATTERN);
    } catch (const json::exception& e) {
        throw TokenizerError(folder.string() + ": " + e.what());
    } catch (const std::invalid_argument&) {
        throw TokenizerError("tokenizer_config.json: added token id is not a number");
    }
    return tok;
}

int64_t BpeTokenizer::token_to_id(std::string_view token) const {
    const auto it = vocab_.find(std::string(token));
    return it == vocab_.end() ? -1 : it->second;
}

std::vector<int64_t> BpeTokenizer::encode(std::string_view text) const {
    // Both the stepping by utf8_len and the matching in UTF mode depend on valid input.
    if (!orvane::common::is_valid_utf8(text)) throw TokenizerError("text is not valid UTF-8");
    // Starting from a copy of the prefix means that empty text still yields prefix and suffix ids.
    std::vector<int64_t> out(prefix_ids_);
    // Added tokens first: leftmost, and the longest at that position.
    size_t start = 0, i = 0;
    while (i < text.size()) {
        const AddedToken* hit = nullptr;
        // Every step consumes text: an empty token never matches.
        for (const auto& a : added_)
            if (!a.content.empty() && text.substr(i, a.content.size()) == a.content) { hit = &a; break; }
        // Advancing by whole characters keeps i on a character boundary, so a segment never begins
        // or ends inside one.
        if (!hit) { i += utf8_len(static_cast<unsigned char>(text[i])); continue; }
        // Flushes the plain text before the hit. With an added token "<x>", "hi<x>yo" encodes
        // "hi", appends the id, sets start to 5 and leaves "yo" for the call after the loop.
        encode_segment(text.substr(start, i - start), out);
        out.push_back(hit->id);
        i += hit->content.size();
        start = i;
    }
    encode_segment(text.substr(start), out);
    out.insert(out.end(), suffix_ids_.begin(), suffix_ids_.end());
    return out;
}

void BpeTokenizer::encode_segment(std::string_view raw, std::vector<int64_t>& out) const {
    if (raw.empty()) return;
    // Normalising happens after the search for added tokens, which therefore compare against the
    // raw text. All offsets below refer to this normalised copy.
    const std::string text = nfc_ ? nfc(raw) : std::string(raw);
    // Match data is created per call, so threads encoding at once share only the compiled
    // expression.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(split_->code, nullptr);
    if (!md) throw TokenizerError("out of memory");
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const auto piece = [&](size_t a, size_t b) {
        if (b > a) encode_word(text.substr(a, b - a), out);
    };
    size_t pos = 0, gap = 0;
    try {
        while (pos < text.size()) {
            const int rc = pcre2_match(split_->code, subject, text.size(), pos, 0, md, nullptr);
            if (rc == PCRE2_ERROR_NOMATCH) break;
            if (rc < 0) throw TokenizerError("split expression failed (" + std::to_string(rc) + ")");
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            piece(gap, ov[0]);  // unmatched text is its own piece
            piece(ov[0], ov[1]);
            gap = ov[1];
            // An empty match would repeat forever at the same place, so pos skips one character;
            // gap stays behind, and that character ends up in a later piece.
            pos = ov[1] > ov[0] ? ov[1] : ov[0] + utf8_len(static_cast<unsigned char>(text[ov[0]]));
        }
        piece(gap, text.size());
    } catch (...) {
        // md is a raw pointer, so it has to be freed here before an error from matching or
        // encode_word travels on.
        pcre2_match_data_free(md);
        throw;
    }
    pcre2_match_data_free(md);
}

void BpeTokenizer::encode_word(const std::string& word, std::vector<int64_t>& out) const {
    {
        // The lock covers only the lookup and the copy, not the merging. Two threads may work out
        // the same word at once; the later emplace then changes nothing.
        std::lock_guard lock(cache_mutex_);
        const auto it = cache_.find(word);
        if (it != cache_.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            return;
        }
    }
    const auto& bytes = byte_level_symbols();
    std::vector<std::string> symbols;
    std::string mapped;
    // The unsigned type keeps bytes from 0x80 up from becoming negative indices.
    for (const unsigned char c : word) {
        symbols.push_back(bytes[c]);
        mapped += bytes[c];
    }
    std::vector<int64_t> ids;
    const auto whole = vocab_.find(mapped);
    // With ignore_merges_ set, a word that is itself a vocabulary entry takes that id directly;
    // other words still go through the merges.
    if (ignore_merges_ && whole != vocab_.end()) {
        ids.push_back(whole->second);
    } else {
        // Merge the lowest-ranked adjacent pair, left to right, until none is known.
        while (symbols.size() > 1) {
            // Each round rescans all neighbours, since a merge creates new pairs. With "l o" at
            // rank 0 and "lo w" at rank 1, l o w becomes lo w, then low.
            int best = INT_MAX;
            std::string best_pair;
            for (size_t k = 0; k + 1 < symbols.size(); ++k) {
                const auto r = merge_ranks_.find(symbols[k] + " " + symbols[k + 1]);
                if (r != merge_ranks_.end() && r->second < best) { best = r->second; best_pair = r->first; }
            }
            if (best == INT_MAX) break;
            const std::string left = best_pair.substr(0, best_pair.find(' '));
            const std::string right = best_pair.substr(best_pair.find(' ') + 1);
            std::vector<std::string> merged;
            for (size_t k = 0; k < symbols.size(); ++k) {
                // Replaces all non-overlapping occurrences in one pass; the extra ++k skips the
                // consumed right half. For the pair "a a", a a a becomes aa a.
                if (k + 1 < symbols.size() && symbols[k] == left && symbols[k + 1] == right) {
                    merged.push_back(left + right);
                    ++k;
                } else {
                    merged.push_back(symbols[k]);
                }
            }
            symbols = std::move(merged);
        }
        for (const auto& s : symbols) ids.push_back(vocab_.at(s));  // present: checked at load
    }
    // Must precede the emplace below, which moves ids into the cache.
    out.insert(out.end(), ids.begin(), ids.end());
    std::lock_guard lock(cache_mutex_);
    if (cache_.size() < 100000) cache_.emplace(word, std::move(ids));  // bounded: replies are short, texts are not
}

}  // namespace orvane::tts::neural
