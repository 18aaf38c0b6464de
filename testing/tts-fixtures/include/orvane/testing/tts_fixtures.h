#pragma once
// Writers of seeded safetensors files for tests: tensors of any of the
// stored types (values rounded to nearest even on the way), one file or
// shards with a `model.safetensors.index.json`, and a tiny Qwen3-style
// decoder model whose weights mix BF16, F16 and F32.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tts/neural/layer.h"
#include "tts/neural/matrix.h"

#include <nlohmann/json.hpp>

namespace tts_fixtures {

struct FixtureTensor {
    std::string name;
    orvane::tts::neural::WeightType dtype = orvane::tts::neural::WeightType::F32;
    std::vector<int64_t> shape;
    std::vector<float> values;  // rounded to `dtype` when written
};

// The bytes of a safetensors file holding `tensors` in the given order.
std::string encode_safetensors(const std::vector<FixtureTensor>& tensors,
                               const std::map<std::string, std::string>& metadata = {});
// Raw file from a header text and data bytes, for malformed cases.
std::string encode_raw(const std::string& header_json, const std::string& data);

void write_file(const std::filesystem::path& path, const std::string& bytes);
void write_safetensors(const std::filesystem::path& path, const std::vector<FixtureTensor>& tensors,
                       const std::map<std::string, std::string>& metadata = {});
// Splits `tensors` round-robin over `shards` files
// (model-0000i-of-0000n.safetensors) and writes the index beside them.
void write_sharded(const std::filesystem::path& folder, const std::vector<FixtureTensor>& tensors, int shards);

// A reproducible stream of uniform values in [-1, 1).
class SeededValues {
public:
    explicit SeededValues(uint64_t seed) : state_(seed) {}
    float next();
    std::vector<float> take(size_t n, float scale);

private:
    uint64_t state_;
};

// Shape of the tiny decoder model.
struct ModelShape {
    int64_t hidden = 32;
    int64_t heads = 4;
    int64_t kv_heads = 2;
    int64_t head_dim = 8;
    int64_t inter = 48;
    int64_t layers = 2;
    int64_t vocab = 40;
    bool qk_norm = true;
    float rms_eps = 1e-6f;
    double rope_theta = 1000000.0;
};

orvane::tts::neural::LayerConfig layer_config(const ModelShape& shape);

// Tensors of one decoder layer under `prefix` ("model.layers.0."): q/k/v and
// gate/up BF16, o_proj F16, down_proj F32, norms mixed.
std::vector<FixtureTensor> seeded_layer(uint64_t seed, const std::string& prefix, const ModelShape& shape);
// A whole tiny model: model.embed_tokens.weight (BF16), every layer under
// model.layers.<i>., and model.norm.weight (F32).
std::vector<FixtureTensor> seeded_model(uint64_t seed, const ModelShape& shape);

// Writes config.json and the model's weights into `folder` as one
// model.safetensors, or as `shards` shards plus the index.
void write_fixture(uint64_t seed, const std::filesystem::path& folder, int shards, const ModelShape& shape = {});

}  // namespace tts_fixtures

namespace tts_fixtures {

// A tiny Qwen3-TTS CustomVoice folder with the real configuration keys and
// tensor names. The codec vocabulary is cV code ids followed by a block of
// 1024 control ids (pad, bos, eos, thinking, languages, speakers), so the
// talker's V is cV + 1024.
struct QwenShape {
    ModelShape talker{32, 4, 2, 8, 48, 2, 0, true, 1e-6f, 1000000.0};
    ModelShape code_predictor{16, 2, 1, 8, 32, 2, 0, true, 1e-6f, 1000000.0};
    int64_t codes = 64;  // cV
    int64_t groups = 4;  // G
    int64_t text_vocab = 512;
    int64_t text_hidden = 24;
    std::string size = "1b7";  // "0b6": both stacks as wide as the talker, no projection
    bool projection_bias = true;
    // Whether the folder gets a speech_tokenizer/ (the codec decoder, with
    // cV codebook entries and G quantizers).
    bool speech_tokenizer = true;
};

// What greedy decoding does with end-of-speech: left to the seeded values,
// never picked, or picked at the first frame whatever the input.
enum class SteerEos { None, Never, First };

struct QwenFixture {
    nlohmann::ordered_json config;
    std::vector<FixtureTensor> tensors;
    // speech_tokenizer/config.json and its weights; none when empty.
    nlohmann::json codec_config;
    std::vector<FixtureTensor> codec_tensors;
};

// The 0.6B variant of the shape (size "0b6", one width, no projection).
QwenShape qwen_small_shape();
QwenFixture qwen_fixture(uint64_t seed, const QwenShape& shape = {}, SteerEos steer = SteerEos::None);
// Writes config.json and the weights, as model.safetensors or as shards.
void write_qwen_fixture(const std::filesystem::path& folder, const QwenFixture& fixture, int shards);

}  // namespace tts_fixtures
