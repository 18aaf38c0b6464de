#pragma once
// Byte-level BPE text tokenizer, read from either form a model folder ships:
// one tokenizer.json, or vocab.json + merges.txt + tokenizer_config.json.
// Only the components these models use are understood; a file naming any
// other kind is refused at load so a text is never tokenised differently.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::tts::neural {

class TokenizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BpeTokenizer {
public:
    // tokenizer.json when the folder has one, else the three-file form.
    static std::shared_ptr<BpeTokenizer> load(const std::filesystem::path& folder);
    static std::shared_ptr<BpeTokenizer> from_tokenizer_json(const std::filesystem::path& file);
    static std::shared_ptr<BpeTokenizer> from_vocab_files(const std::filesystem::path& folder);

    ~BpeTokenizer();
    BpeTokenizer(const BpeTokenizer&) = delete;
    BpeTokenizer& operator=(const BpeTokenizer&) = delete;

    // Token ids of `text` (UTF-8; invalid input raises TokenizerError), with
    // the file's template tokens (such as a BOS) around them. Safe to call
    // from several threads.
    std::vector<int64_t> encode(std::string_view text) const;

    // The id of one vocabulary or added token, or -1.
    int64_t token_to_id(std::string_view token) const;

private:
    BpeTokenizer();
    struct Split;  // compiled pre-tokenizer expression
    struct AddedToken {
        std::string content;
        int64_t id;
    };
    void finish_load(const std::string& split_pattern);
    void encode_segment(std::string_view text, std::vector<int64_t>& out) const;
    void encode_word(const std::string& word, std::vector<int64_t>& out) const;

    std::unordered_map<std::string, int64_t> vocab_;
    std::unordered_map<std::string, int> merge_ranks_;  // "left right" -> rank
    std::vector<AddedToken> added_;                     // longest first
    bool nfc_ = false;
    bool ignore_merges_ = false;
    std::vector<int64_t> prefix_ids_, suffix_ids_;
    std::unique_ptr<Split> split_;
    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<std::string, std::vector<int64_t>> cache_;
};

// GPT-2's reversible map of the 256 bytes onto printable code points, each as
// UTF-8: the symbols byte-level vocabularies are written in.
const std::array<std::string, 256>& byte_level_symbols();

// The pre-tokenizer expression of the Qwen2 family, used by the three-file form.
extern const char* const QWEN2_SPLIT_PATTERN;

}  // namespace orvane::tts::neural
