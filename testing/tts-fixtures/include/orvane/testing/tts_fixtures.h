#pragma once
// Writers of seeded safetensors files for tests: tensors of any of the
// stored types (values rounded to nearest even on the way), one file or
// shards with a `model.safetensors.index.json`, and a tiny Qwen3-style
// decoder model whose weights mix BF16, F16 and F32.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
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

// A reproducible stream of uniform values in [-1, 1).
class SeededValues {
public:
    explicit SeededValues(uint64_t seed) : state_(seed) {}
    float next();
    std::vector<float> take(size_t n, float scale);
    // Moves on by `n` values without drawing them.
    void skip(uint64_t n);

private:
    uint64_t state_;
};

// A tensor whose values are drawn as it is written, a block at a time, so
// that a folder of the published sizes never sits in memory whole: value i
// is the stream's i-th value times `scale` plus `offset`, with the patches
// applied in order (the steering of Qwen fixtures), or the `given` values.
struct PlannedTensor {
    struct Patch {
        enum Kind { column, row, element } kind = element;
        int64_t index = 0;  // column, row, or flat position
        float value = 0;
    };
    std::string name;
    orvane::tts::neural::WeightType dtype = orvane::tts::neural::WeightType::F32;
    std::vector<int64_t> shape;
    SeededValues values{0};  // at the tensor's first value
    float scale = 1.0f;
    float offset = 0.0f;
    std::vector<Patch> patches;
    std::shared_ptr<const std::vector<float>> given;

    size_t count() const;
    // Values [from, from + out.size()).
    void fill(size_t from, std::vector<float>& out) const;
};

// `count` seeded values from `rnd`, which moves on past them.
PlannedTensor plan_values(SeededValues& rnd, std::string name, orvane::tts::neural::WeightType dtype,
                          std::vector<int64_t> shape, float scale, float offset = 0.0f);
FixtureTensor materialize(const PlannedTensor& t);
std::vector<FixtureTensor> materialize(const std::vector<PlannedTensor>& ts);
PlannedTensor planned(const FixtureTensor& t);
std::vector<PlannedTensor> planned(const std::vector<FixtureTensor>& ts);

// The bytes of a safetensors file holding `tensors` in the given order.
std::string encode_safetensors(const std::vector<FixtureTensor>& tensors,
                               const std::map<std::string, std::string>& metadata = {});
// The same written to `path` a block at a time.
void write_planned_safetensors(const std::filesystem::path& path, const std::vector<PlannedTensor>& tensors,
                               const std::map<std::string, std::string>& metadata = {});
// Round-robin over `shards` files plus the index, as write_sharded.
void write_planned_sharded(const std::filesystem::path& folder, const std::vector<PlannedTensor>& tensors, int shards);
// Raw file from a header text and data bytes, for malformed cases.
std::string encode_raw(const std::string& header_json, const std::string& data);

void write_file(const std::filesystem::path& path, const std::string& bytes);
void write_safetensors(const std::filesystem::path& path, const std::vector<FixtureTensor>& tensors,
                       const std::map<std::string, std::string>& metadata = {});
// Splits `tensors` round-robin over `shards` files
// (model-0000i-of-0000n.safetensors) and writes the index beside them.
void write_sharded(const std::filesystem::path& folder, const std::vector<FixtureTensor>& tensors, int shards);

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
// gate/up BF16, o_proj F16, down_proj F32, norms mixed; with `all_bf16`
// every one BF16, as the published checkpoints store them.
std::vector<PlannedTensor> planned_layer(uint64_t seed, const std::string& prefix, const ModelShape& shape,
                                         bool all_bf16 = false);
std::vector<FixtureTensor> seeded_layer(uint64_t seed, const std::string& prefix, const ModelShape& shape);
// A whole tiny model: model.embed_tokens.weight (BF16), every layer under
// model.layers.<i>., and model.norm.weight (F32).
std::vector<FixtureTensor> seeded_model(uint64_t seed, const ModelShape& shape);

// Writes config.json and the model's weights into `folder` as one
// model.safetensors, or as `shards` shards plus the index.
void write_fixture(uint64_t seed, const std::filesystem::path& folder, int shards, const ModelShape& shape = {});

}  // namespace tts_fixtures

namespace tts_fixtures {

// The widths of a speech tokenizer's codec decoder (codec_fixture.h).
struct CodecShape {
    int64_t codebook_size = 64;
    int64_t codebook_dim = 16;
    int64_t num_quantizers = 4;
    int64_t latent_dim = 16;
    int64_t hidden = 16;
    int64_t inter = 32;
    int64_t layers = 2;
    int64_t heads = 2;
    int64_t kv_heads = 1;
    int64_t head_dim = 8;
    // Small, so that a 13-frame decode slides the window.
    int64_t sliding_window = 4;
    int64_t decoder_dim = 32;
    std::vector<int64_t> upsampling_ratios = {2, 2};
    std::vector<int64_t> upsample_rates = {8, 5, 4, 3};
};

// A Qwen3-TTS CustomVoice folder with the real configuration keys and
// tensor names, tiny by default. The codec vocabulary is cV code ids followed by a block of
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
    // cV codebook entries and G quantizers) and its other widths.
    bool speech_tokenizer = true;
    CodecShape codec;
    // Every talker and code-predictor tensor in BF16, as published; false
    // mixes BF16, F16 and F32 to exercise the loader.
    bool all_bf16 = false;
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

// The same, its values drawn as they are written.
struct QwenPlan {
    nlohmann::ordered_json config;
    std::vector<PlannedTensor> tensors;
    nlohmann::json codec_config;
    std::vector<PlannedTensor> codec_tensors;
};

// The 0.6B variant of the tiny shape (size "0b6", one width, no projection).
QwenShape qwen_small_shape();
// The published shape of "1b7" or "0b6" (talker 28 layers of 2048 or 1024,
// code predictor 5 layers of 1024, 16 code groups of 2048, the text
// vocabulary of 151936, the codec decoder at its published widths), all
// BF16 as published; `scale` (1, 2, 4, 8, 16) divides every width and keeps
// every count. std::invalid_argument for another size or scale.
QwenShape qwen_published_shape(const std::string& size, int scale = 1);
QwenPlan qwen_plan(uint64_t seed, const QwenShape& shape = {}, SteerEos steer = SteerEos::None);
QwenFixture qwen_fixture(uint64_t seed, const QwenShape& shape = {}, SteerEos steer = SteerEos::None);
// Writes config.json, the text tokenizer, the weights (model.safetensors or
// shards) and speech_tokenizer/: a folder as a model download leaves it.
void write_qwen_fixture(const std::filesystem::path& folder, const QwenFixture& fixture, int shards);
void write_qwen_plan(const std::filesystem::path& folder, const QwenPlan& plan, int shards);

}  // namespace tts_fixtures
