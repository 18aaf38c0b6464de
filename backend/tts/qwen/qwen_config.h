#pragma once
// The configuration of a Qwen3-TTS model folder (config.json), read with the
// model's own keys. Keys the engine needs and the file lacks are errors that
// name the key.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tts/neural/layer.h"

namespace orvane::tts::qwen {

// A model folder that cannot be used: missing or malformed configuration,
// a missing tensor or one whose shape does not fit the configuration.
class ModelLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The shape of one decoder stack.
struct StackConfig {
    int64_t hidden_size = 0;
    int64_t intermediate_size = 0;
    int64_t num_hidden_layers = 0;
    int64_t num_attention_heads = 0;
    int64_t num_key_value_heads = 0;
    int64_t head_dim = 0;
    double rms_norm_eps = 1e-6;
    double rope_theta = 10000.0;
    int64_t vocab_size = 0;

    tts::neural::LayerConfig layer_config() const;
};

struct TalkerConfig : StackConfig {
    int64_t num_code_groups = 0;
    int64_t text_hidden_size = 0;
    int64_t text_vocab_size = 0;
    // Activation of the text projection; our layer has silu only.
    std::string hidden_act = "silu";
    int64_t codec_eos_token_id = 0;
    int64_t codec_pad_id = 0;
    int64_t codec_bos_id = 0;
    int64_t codec_think_id = 0;
    int64_t codec_nothink_id = 0;
    int64_t codec_think_bos_id = 0;
    int64_t codec_think_eos_id = 0;
    // Speaker name -> codec id, in the file's key order (the speaker order).
    std::vector<std::pair<std::string, int64_t>> spk_id;
    // Speaker name -> dialect name, for speakers whose entry is a name
    // (false and empty entries are left out).
    std::map<std::string, std::string> spk_is_dialect;
    // Language or dialect name -> codec id.
    std::map<std::string, int64_t> codec_language_id;
    StackConfig code_predictor_config;
};

struct QwenConfig {
    // Absent in older files; absent counts as "custom_voice".
    std::optional<std::string> tts_model_type;
    std::string tts_model_size;
    int64_t tts_bos_token_id = 0;
    int64_t tts_eos_token_id = 0;
    int64_t tts_pad_token_id = 0;
    TalkerConfig talker_config;

    std::string model_type() const { return tts_model_type.value_or("custom_voice"); }
};

QwenConfig parse_qwen_config(const nlohmann::ordered_json& json);
// Reads `folder`/config.json.
QwenConfig read_qwen_config(const std::filesystem::path& folder);

}  // namespace orvane::tts::qwen
