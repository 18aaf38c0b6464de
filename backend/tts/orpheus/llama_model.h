#pragma once
// A causal language model of the Llama kind, read from a model folder:
// config.json, generation_config.json when present, and the safetensors
// weights (one file or shards). The decoder layers are the shared ones
// without q/k norms, with Llama-3 scaling of the rotary frequencies.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tts/neural/attention.h"
#include "tts/neural/layer.h"
#include "tts/neural/matrix.h"
#include "tts/neural/tensor.h"
#include "tts/neural/weight_format.h"

namespace orvane::tts::neural {
class WeightStore;
}

namespace orvane::tts::orpheus {

// A model folder that cannot be used; the text is German and names the file
// or the weight concerned.
class ModelLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Rows the vocabulary must have so that every Orpheus audio id exists.
int64_t required_vocab_rows();

struct Llama3RopeScaling {
    double factor = 8.0;
    double low_freq_factor = 1.0;
    double high_freq_factor = 4.0;
    double original_max_position_embeddings = 8192.0;
};

struct LlamaConfig {
    int64_t hidden_size = 0;
    int64_t intermediate_size = 0;
    int64_t num_hidden_layers = 0;
    int64_t num_attention_heads = 0;
    int64_t num_key_value_heads = 0;
    int64_t head_dim = 0;
    float rms_norm_eps = 1e-5f;
    double rope_theta = 10000.0;
    std::optional<Llama3RopeScaling> rope_scaling;
    int64_t vocab_size = 0;
    bool tie_word_embeddings = false;
    // From generation_config.json; 50 when it has none or the file is absent.
    int64_t top_k = 50;

    // The keys of config.json; missing `num_key_value_heads` means as many as
    // the heads, missing `head_dim` means hidden / heads. Anything this model
    // cannot run (another activation, biases, another rope type) is refused.
    static LlamaConfig from_json(const nlohmann::json& config);
    // config.json and, when present, generation_config.json of `folder`.
    static LlamaConfig read(const std::filesystem::path& folder);
};

// The rotary inverse frequencies theta^(−2i/head_dim), rescaled the Llama-3
// way when `scaling` is given: long wavelengths divided by the factor, short
// ones kept, the band between blended smoothly.
std::vector<float> llama3_inv_freq(int64_t head_dim, double theta, const std::optional<Llama3RopeScaling>& scaling);

tts::neural::LayerConfig layer_config(const LlamaConfig& config);

class LlamaModel {
public:
    // Reads the folder; every weight must exist with the shape the
    // configuration gives it, and the vocabulary must have at least
    // required_vocab_rows() rows (ModelLoadError otherwise). The layers and
    // the head are kept in `format` (none: the KESTO_TTS_WEIGHTS setting,
    // read first; an unknown value is a ModelLoadError); the embedding rows
    // stay as stored, so a tied head in 8 bits is a converted copy.
    static std::shared_ptr<LlamaModel> load(const std::filesystem::path& folder,
                                            std::optional<tts::neural::WeightFormat> format = std::nullopt);
    LlamaModel(LlamaConfig config, const tts::neural::WeightStore& weights,
               std::optional<tts::neural::WeightFormat> format = std::nullopt);
    // From weights already in memory (benchmarks); an empty `lm_head` means
    // the head is the embedding. Shapes are checked by the layers.
    LlamaModel(LlamaConfig config, tts::neural::Matrix embed, std::vector<tts::neural::LayerWeights> layers, tts::neural::Tensor norm,
               tts::neural::Matrix lm_head, std::optional<tts::neural::WeightFormat> format = std::nullopt);

    const LlamaConfig& config() const { return config_; }
    int64_t vocab_size() const { return lm_head_.rows(); }
    const std::vector<tts::neural::Layer>& layers() const { return layers_; }
    const tts::neural::Matrix& lm_head() const { return lm_head_; }

    // One empty key/value cache per layer, for a new generation.
    std::vector<tts::neural::KVCache> new_cache() const;
    // Logits (1, L, V) of every position of `ids`, or (1, 1, V) of the last
    // one when `all_rows` is false. With a cache, `ids` continue the cached
    // positions; the cache grows by their number.
    tts::neural::Tensor forward(const std::vector<int64_t>& ids, std::vector<tts::neural::KVCache>* cache,
                           bool all_rows = false) const;

private:
    LlamaConfig config_;
    tts::neural::Matrix embed_;
    std::vector<tts::neural::Layer> layers_;
    tts::neural::Tensor norm_;
    tts::neural::Matrix lm_head_;  // the embedding itself when tied
};

}  // namespace orvane::tts::orpheus
