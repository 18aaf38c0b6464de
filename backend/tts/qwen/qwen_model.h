#pragma once
// A loaded Qwen3-TTS CustomVoice model folder: its configuration and every
// weight of the talker and its code predictor, kept as stored. The engine
// takes the decoder layers over from here and leaves them empty.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tts/neural/layer.h"
#include "tts/neural/linear.h"
#include "tts/neural/matrix.h"
#include "tts/neural/tensor.h"
#include "tts/qwen/qwen_config.h"

namespace orvane::tts::qwen {

// The text tokenizer and the codec decoder (speech_tokenizer/), each loaded
// when the folder has it.
class TextTokenizer;
class SpeechTokenizer;

// Text embedding width to the talker's width: fc2(silu(fc1(x))).
struct TextProjection {
    tts::neural::Linear linear_fc1;
    tts::neural::Linear linear_fc2;
    tts::neural::Tensor operator()(const tts::neural::Tensor& x) const;
};

struct TalkerWeights {
    tts::neural::Matrix text_embedding;   // (text vocab, text width)
    tts::neural::Matrix codec_embedding;  // (V, D_t)
    std::vector<tts::neural::LayerWeights> layers;
    tts::neural::Tensor norm;         // (D_t)
    TextProjection text_projection;
    tts::neural::Matrix codec_head;   // (V, D_t)
};

struct CodePredictorWeights {
    std::vector<tts::neural::Matrix> codec_embedding;  // G−1 tables (cV, D_t)
    std::vector<tts::neural::LayerWeights> layers;
    tts::neural::Tensor norm;                   // (D_c)
    std::vector<tts::neural::Matrix> lm_head;  // G−1 heads (cV, D_c)
    // D_t -> D_c; absent when both widths agree and the file has none. Its
    // bias may be absent on its own.
    std::optional<tts::neural::Linear> small_to_mtp_projection;
};

class QwenModel {
public:
    // Reads config.json and the safetensors weights (one file or shards) of
    // `folder`. Every tensor of the name table must be there with the shape
    // the configuration gives; the first one that is not raises
    // ModelLoadError naming it.
    static std::shared_ptr<QwenModel> load(const std::filesystem::path& folder);

    // The preset speakers in the order of the configuration's spk_id.
    std::vector<std::string> get_supported_speakers() const;

    QwenConfig config;
    TalkerWeights talker;
    CodePredictorWeights code_predictor;
    std::shared_ptr<TextTokenizer> tokenizer;
    std::shared_ptr<SpeechTokenizer> speech_tokenizer;
};

// Whether a decoder layer still holds its attention and feed-forward weights.
bool holds_weights(const tts::neural::LayerWeights& layer);

}  // namespace orvane::tts::qwen
