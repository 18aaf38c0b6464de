/*
 * Builds a Llama-style Orpheus model folder from a seed and a shape, with config, optional
 * generation settings, tokenizer and weights. write_orpheus_fixture drives the rest, and
 * orpheus_tensors picks either random weights or steered ones that walk through a token sequence
 * like speech. The config and the tensors come from the same OrpheusShape and must agree on
 * widths, layer count and whether a separate output head exists. The tensors are held in memory in
 * full until they are written.
 */
#include "orvane/testing/orpheus_fixture.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include "orvane/testing/text_tokenizer_fixture.h"
#include "tts/orpheus/orpheus_codes.h"

namespace tts_fixtures {
namespace {

using orvane::tts::neural::WeightType;
using nlohmann::ordered_json;

// Which of the steered model's embedding directions a token id stands for:
// 0..6 the audio bands, 7 START_OF_SPEECH, 8 END_OF_HUMAN, 9 the rest.
int band(int64_t id) {
    // The end is exclusive. For example, AUDIO_OFFSET + 2 * CODEBOOK_SIZE + 5 divides down to band
    // 2, and audio_end itself already falls through to the checks below.
    const int64_t audio_end = orvane::tts::orpheus::AUDIO_OFFSET + int64_t{orvane::tts::orpheus::FRAME_TOKENS} * orvane::tts::orpheus::CODEBOOK_SIZE;
    if (id >= orvane::tts::orpheus::AUDIO_OFFSET && id < audio_end) return static_cast<int>((id - orvane::tts::orpheus::AUDIO_OFFSET) / orvane::tts::orpheus::CODEBOOK_SIZE);
    if (id == orvane::tts::orpheus::START_OF_SPEECH) return 7;
    if (id == orvane::tts::orpheus::END_OF_HUMAN) return 8;
    return 9;
}

// The weights act as a lookup from the last token to the next one. The embedding marks a token's
// band and the head rewards the rows that may follow it: END_OF_HUMAN leads to START_OF_SPEECH,
// then bands 0 to 6 in turn, then band 0 again or END_OF_SPEECH. The random part of each row
// decides between ids of the same band.
std::vector<FixtureTensor> speaking_tensors(uint64_t seed, const OrpheusShape& shape) {
    const ModelShape& s = shape.lm;
    // Each of the ten directions, 0 to 9, takes one feature of its own, so a narrower model would
    // make the writes below run into the next row.
    if (s.hidden < 10) throw std::invalid_argument("the steered Orpheus fixture needs at least 10 hidden features");
    SeededValues rnd(seed);
    const auto rows = static_cast<size_t>(s.vocab);
    const auto width = static_cast<size_t>(s.hidden);
    std::vector<float> embed = rnd.take(rows * width, 0.02f);
    std::vector<float> head = rnd.take(rows * width, 0.05f);
    // After the final norm a token's row is about 4 × its band direction, so
    // a head row with S on direction b scores 4S after a token of band b.
    constexpr float S = 5.0f;
    // With the factor 4 above, END_OF_SPEECH scores about 4 × 5.35 = 21.4 after band 6, against
    // about 20 for each band 0 row. The lead is small, so sampling can still begin another frame.
    constexpr float kEndBoost = 0.35f;  // END_OF_SPEECH a little above a frame start after band 6
    for (size_t id = 0; id < rows; ++id) {
        const int b = band(static_cast<int64_t>(id));
        embed[id * width + static_cast<size_t>(b)] += 1.0f;
        float* r = &head[id * width];
        // A frame may begin after START_OF_SPEECH (direction 7) or after the last code of the
        // previous frame (direction 6).
        if (b == 0) {
            r[7] += S;
            r[6] += S;
        } else if (b >= 1 && b <= 6) {
            // Band b follows band b - 1 only, which keeps the codes of a frame in order.
            r[b - 1] += S;
        } else if (static_cast<int64_t>(id) == orvane::tts::orpheus::START_OF_SPEECH) {
            r[8] += S;
        } else if (static_cast<int64_t>(id) == orvane::tts::orpheus::END_OF_SPEECH) {
            // END_OF_SPEECH is rewarded after band 6 alone, so an ending falls on a whole frame.
            r[6] += S + kEndBoost;
        }
    }
    std::vector<FixtureTensor> out;
    out.push_back({"model.embed_tokens.weight", WeightType::BF16, {s.vocab, s.hidden}, std::move(embed)});
    for (int64_t i = 0; i < s.layers; ++i) {
        // Faint layers: the residual stream keeps the token's direction.
        for (auto t : seeded_layer(seed * 7919u + static_cast<uint64_t>(i) + 1u, "model.layers." + std::to_string(i) + ".", s)) {
            // Only the matrices are faded; one-dimensional tensors such as norm weights keep their
            // values.
            if (t.shape.size() == 2)
                for (float& v : t.values) v *= 0.05f;
            out.push_back(std::move(t));
        }
    }
    // Unit weights leave the normalised state as it is. A row that is nearly a single 1.0 comes
    // out of an RMS norm at about the square root of the width, which is 4 for 16 features.
    out.push_back({"model.norm.weight", WeightType::F32, {s.hidden}, std::vector<float>(width, 1.0f)});
    out.push_back({"lm_head.weight", WeightType::BF16, {s.vocab, s.hidden}, std::move(head)});
    return out;
}

}  // namespace

// A speaking shape reports untied embeddings whatever shape.tied says, because speaking_tensors
// writes its own lm_head.weight and a tied loader would use the embedding in its place.
ordered_json orpheus_config_json(const OrpheusShape& shape) {
    const ModelShape& s = shape.lm;
    return {
        {"architectures", {"LlamaForCausalLM"}},
        {"attention_bias", false},
        {"bos_token_id", 128000},
        {"eos_token_id", 128009},
        {"head_dim", s.head_dim},
        {"hidden_act", "silu"},
        {"hidden_size", s.hidden},
        {"intermediate_size", s.inter},
        {"max_position_embeddings", 131072},
        {"mlp_bias", false},
        {"model_type", "llama"},
        {"num_attention_heads", s.heads},
        {"num_hidden_layers", s.layers},
        {"num_key_value_heads", s.kv_heads},
        {"rms_norm_eps", s.rms_eps},
        {"rope_scaling",
         {{"factor", shape.rope_factor},
          {"high_freq_factor", shape.high_freq_factor},
          {"low_freq_factor", shape.low_freq_factor},
          {"original_max_position_embeddings", shape.original_max_position_embeddings},
          {"rope_type", "llama3"}}},
        {"rope_theta", s.rope_theta},
        {"tie_word_embeddings", shape.speaking ? false : shape.tied},
        {"torch_dtype", "bfloat16"},
        {"vocab_size", s.vocab},
    };
}

std::vector<FixtureTensor> orpheus_tensors(uint64_t seed, const OrpheusShape& shape) {
    if (shape.speaking) return speaking_tensors(seed, shape);
    std::vector<FixtureTensor> out = seeded_model(seed, shape.lm);
    // A tied model gets no head tensor. The head draws from a generator of its own, so the other
    // tensors are the same for a given seed whether or not it is added.
    if (!shape.tied) {
        SeededValues rnd(seed ^ 0x6c6d5f68656164ull);
        out.push_back({"lm_head.weight", WeightType::F16, {shape.lm.vocab, shape.lm.hidden},
                       rnd.take(static_cast<size_t>(shape.lm.vocab * shape.lm.hidden), 0.5f)});
    }
    return out;
}

// Writes the generic Orpheus-form tokenizer first, then reads the JSON back, changes its ids and
// overwrites it. The inner scope closes the input stream before the same path is written.
void write_orpheus_tokenizer(const std::filesystem::path& folder) {
    write_text_tokenizer(folder, TokenizerForm::OrpheusJson);
    const auto file = folder / "tokenizer.json";
    ordered_json j;
    {
        std::ifstream in(file);
        j = ordered_json::parse(in);
    }
    // The fixture's BOS and EOS move to the real ids; the control tokens the
    // engine writes follow as custom tokens.
    ordered_json added = ordered_json::array();
    for (auto t : j.at("added_tokens")) {
        if (t.at("content") == "<|begin_of_text|>") t["id"] = 128000;
        if (t.at("content") == "<|end_of_text|>") t["id"] = 128001;
        added.push_back(t);
    }
    auto special = [](const std::string& content, int64_t id) {
        return ordered_json{{"id", id},        {"content", content}, {"single_word", false}, {"lstrip", false},
                            {"rstrip", false}, {"normalized", false}, {"special", true}};
    };
    added.push_back(special("<|eot_id|>", orvane::tts::orpheus::END_OF_TEXT));
    // Gives <custom_token_0> the id 128256 and <custom_token_9> the id 128265.
    for (int64_t k = 0; k < 10; ++k) added.push_back(special("<custom_token_" + std::to_string(k) + ">", 128256 + k));
    j["added_tokens"] = added;
    // The template holds its own copy of the BOS id, so it has to move together with the added
    // token or encoding would insert the old id.
    for (auto& p : j.at("post_processor").at("processors")) {
        if (p.at("type") == "TemplateProcessing") p["special_tokens"]["<|begin_of_text|>"]["ids"] = {128000};
    }
    write_file(file, j.dump(2) + "\n");
}

void write_orpheus_fixture(uint64_t seed, const std::filesystem::path& folder, const OrpheusShape& shape, int shards) {
    std::filesystem::create_directories(folder);
    write_file(folder / "config.json", orpheus_config_json(shape).dump(2) + "\n");
    if (shape.generation_config) {
        ordered_json g = {{"bos_token_id", 128000}, {"do_sample", true}, {"eos_token_id", 128009},
                          {"temperature", 0.6}, {"top_p", 0.9}};
        // top_k is left out of the file when the shape does not set it, which lets a reader's own
        // default be exercised.
        if (shape.top_k) g["top_k"] = *shape.top_k;
        write_file(folder / "generation_config.json", g.dump(2) + "\n");
    }
    write_orpheus_tokenizer(folder);
    const auto tensors = orpheus_tensors(seed, shape);
    if (shards <= 1) {
        write_safetensors(folder / "model.safetensors", tensors, {{"format", "pt"}});
    } else {
        write_sharded(folder, tensors, shards);
    }
}

}  // namespace tts_fixtures
