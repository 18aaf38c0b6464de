#pragma once
// A tiny seeded speech tokenizer folder (`speech_tokenizer/`): the 12 Hz
// codec decoder with the real tensor names, configuration keys and
// upsampling ratios, and small widths.
#include <cstdint>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/testing/tts_fixtures.h"

namespace tts_fixtures {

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

// The published widths: decoder_dim 1536, 8 layers of 512, 16 codebooks of 2048.
CodecShape codec_published_shape();

// config.json of a speech tokenizer with `shape` as its decoder_config.
nlohmann::json codec_config_json(const CodecShape& shape);
// Every decoder tensor under "decoder.", seeded.
std::vector<FixtureTensor> seeded_codec(uint64_t seed, const CodecShape& shape);
// Writes config.json and model.safetensors into `folder`.
void write_codec_fixture(uint64_t seed, const std::filesystem::path& folder, const CodecShape& shape = {});

}  // namespace tts_fixtures
