#pragma once
// The model folder's speech tokenizer (`speech_tokenizer/`: config.json and
// safetensors weights). Only its decoder is used: synthesis turns codes
// into audio and never encodes audio.
#include <filesystem>
#include <memory>

#include "tts/qwen/codec_decoder.h"

namespace orvane::tts::qwen {

class SpeechTokenizer {
public:
    // Reads `folder`/config.json and its weights; problems raise
    // ModelLoadError naming the key or tensor.
    static std::shared_ptr<SpeechTokenizer> load(const std::filesystem::path& folder);

    CodecConfig config;
    std::unique_ptr<CodecDecoder> decoder;
};

}  // namespace orvane::tts::qwen
