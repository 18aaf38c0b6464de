#include "tts/sprell/speech_tokenizer.h"

#include <fstream>

#include "tts/neural/safetensors.h"
#include "tts/sprell/qwen_config.h"

namespace sprell {

std::shared_ptr<SpeechTokenizer> SpeechTokenizer::load(const std::filesystem::path& folder) {
    const auto path = folder / "config.json";
    std::ifstream in(path);
    if (!in) throw ModelLoadError("Sprach-Tokenizer: " + path.string() + " fehlt.");
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        throw ModelLoadError("Sprach-Tokenizer: " + path.string() + " ist kein gueltiges JSON: " + e.what());
    }
    auto tokenizer = std::make_shared<SpeechTokenizer>();
    tokenizer->config = parse_codec_config(j);
    neural::WeightStore store;
    try {
        store = neural::WeightStore::open(folder);
    } catch (const neural::SafetensorsError& e) {
        throw ModelLoadError(std::string("Sprach-Tokenizer-Gewichte unlesbar: ") + e.what());
    }
    tokenizer->decoder = std::make_unique<CodecDecoder>(tokenizer->config, store);
    return tokenizer;
}

}  // namespace sprell
