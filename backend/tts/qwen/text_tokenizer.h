#pragma once
// The model folder's text tokenizer (Qwen2 byte-level BPE).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "tts/neural/bpe_tokenizer.h"

namespace orvane::tts::qwen {

class TextTokenizer {
public:
    explicit TextTokenizer(std::shared_ptr<tts::neural::BpeTokenizer> bpe) : bpe_(std::move(bpe)) {}
    // Either file form in `folder`; throws tts::neural::TokenizerError.
    static std::shared_ptr<TextTokenizer> load(const std::filesystem::path& folder) {
        return std::make_shared<TextTokenizer>(tts::neural::BpeTokenizer::load(folder));
    }
    std::vector<int64_t> encode(std::string_view text) const { return bpe_->encode(text); }

private:
    std::shared_ptr<tts::neural::BpeTokenizer> bpe_;
};

}  // namespace orvane::tts::qwen
