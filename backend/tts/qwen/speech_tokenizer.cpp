/*
 * Turns a model folder into a decoder in two stages, first config.json and then the weights. What
 * either reader throws is rethrown as ModelLoadError, while errors from parse_codec_config and
 * CodecDecoder pass through unchanged.
 */
#include "tts/qwen/speech_tokenizer.h"

#include <fstream>

#include "tts/neural/model_json.h"
#include "tts/neural/safetensors.h"
#include "tts/qwen/qwen_config.h"

namespace orvane::tts::qwen {

std::shared_ptr<SpeechTokenizer> SpeechTokenizer::load(const std::filesystem::path& folder) {
    const auto path = folder / "config.json";
    nlohmann::json j;
    try {
        j = tts::neural::read_model_json(path);
    } catch (const tts::neural::ModelJsonError& e) {
        if (e.kind() == tts::neural::ModelJsonError::Kind::unreadable) {
            throw ModelLoadError("Sprach-Tokenizer: " + path.string() + " fehlt.");
        }
        throw ModelLoadError("Sprach-Tokenizer: " + path.string() + " ist kein gueltiges JSON: " + e.what());
    }
    auto tokenizer = std::make_shared<SpeechTokenizer>();
    tokenizer->config = parse_codec_config(j);
    tts::neural::WeightStore store;
    try {
        store = tts::neural::WeightStore::open(folder);
    } catch (const tts::neural::SafetensorsError& e) {
        throw ModelLoadError(std::string("Sprach-Tokenizer-Gewichte unlesbar: ") + e.what());
    }
    // Comes last because it takes both the parsed config and the open store; the store is local
    // and goes out of scope on return.
    tokenizer->decoder = std::make_unique<CodecDecoder>(tokenizer->config, store);
    return tokenizer;
}

}  // namespace orvane::tts::qwen
