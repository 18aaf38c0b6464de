#pragma once
// A tiny Orpheus model folder: a Llama-style config.json with llama3 rope
// scaling, generation_config.json, safetensors weights with every row of the
// real vocabulary (156940 × 16), and a tokenizer.json whose added tokens sit
// at the real control ids (BOS 128000, END_OF_TEXT 128009, the custom tokens
// from 128256). Random weights make noise; "speaking" weights are steered so
// that sampling writes START_OF_SPEECH, then whole frames of audio tokens in
// band order, and sooner or later END_OF_SPEECH.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/testing/tts_fixtures.h"

namespace tts_fixtures {

struct OrpheusShape {
    ModelShape lm{16, 2, 1, 8, 32, 2, 156940, false, 1e-5f, 500000.0};
    double rope_factor = 32.0;
    double low_freq_factor = 1.0;
    double high_freq_factor = 4.0;
    int64_t original_max_position_embeddings = 8192;
    bool tied = true;
    // generation_config.json's top_k; absent leaves the key out.
    std::optional<int64_t> top_k = 50;
    bool generation_config = true;
    bool speaking = false;  // steered weights, untied head
};

nlohmann::ordered_json orpheus_config_json(const OrpheusShape& shape);
// Every tensor under its real name: model.embed_tokens.weight, the layers,
// model.norm.weight and, untied, lm_head.weight.
std::vector<FixtureTensor> orpheus_tensors(uint64_t seed, const OrpheusShape& shape);
// The text tokenizer with the control tokens at their real ids.
void write_orpheus_tokenizer(const std::filesystem::path& folder);
// The whole folder, weights as one file or as `shards` shards with an index.
void write_orpheus_fixture(uint64_t seed, const std::filesystem::path& folder, const OrpheusShape& shape = {},
                           int shards = 1);

}  // namespace tts_fixtures
