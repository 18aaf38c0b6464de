#pragma once
// A seeded speech tokenizer folder (`speech_tokenizer/`): the 12 Hz codec
// decoder with the real tensor names, configuration keys and upsampling
// ratios, at small widths (CodecShape, in tts_fixtures.h) or the published
// ones.
#include <cstdint>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/testing/tts_fixtures.h"

namespace tts_fixtures {

// The published widths: decoder_dim 1536, 8 layers of 512, 16 codebooks of
// 2048; `scale` (1, 2, 4, 8 or 16) divides every width, the counts stay.
CodecShape codec_published_shape(int scale = 1);

// config.json of a speech tokenizer with `shape` as its decoder_config.
nlohmann::json codec_config_json(const CodecShape& shape);
// Every decoder tensor under "decoder.", seeded.
std::vector<PlannedTensor> planned_codec(uint64_t seed, const CodecShape& shape);
std::vector<FixtureTensor> seeded_codec(uint64_t seed, const CodecShape& shape);
// Writes config.json and model.safetensors into `folder`.
void write_codec_fixture(uint64_t seed, const std::filesystem::path& folder, const CodecShape& shape = {});

}  // namespace tts_fixtures
