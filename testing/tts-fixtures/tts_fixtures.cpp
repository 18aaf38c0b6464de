#include "orvane/testing/tts_fixtures.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tts/neural/half.h"

namespace tts_fixtures {

using orvane::tts::neural::WeightType;

std::string encode_raw(const std::string& header_json, const std::string& data) {
    std::string out(8, '\0');
    uint64_t n = header_json.size();
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xffu);
    return out + header_json + data;
}

std::string encode_safetensors(const std::vector<FixtureTensor>& tensors,
                               const std::map<std::string, std::string>& metadata) {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    if (!metadata.empty()) header["__metadata__"] = metadata;
    std::string data;
    for (const auto& t : tensors) {
        const size_t begin = data.size();
        for (const float v : t.values) {
            if (t.dtype == WeightType::F32) {
                char b[4];
                std::memcpy(b, &v, 4);
                data.append(b, 4);
            } else {
                const uint16_t h = t.dtype == WeightType::BF16 ? orvane::tts::neural::f32_to_bf16(v) : orvane::tts::neural::f32_to_f16(v);
                data.push_back(static_cast<char>(h & 0xffu));
                data.push_back(static_cast<char>(h >> 8));
            }
        }
        header[t.name] = {{"dtype", orvane::tts::neural::weight_type_name(t.dtype)},
                          {"shape", t.shape},
                          {"data_offsets", {begin, data.size()}}};
    }
    std::string text = header.dump();
    // Writers pad the header with spaces so the data starts 8-byte aligned.
    while ((8 + text.size()) % 8 != 0) text.push_back(' ');
    return encode_raw(text, data);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_safetensors(const std::filesystem::path& path, const std::vector<FixtureTensor>& tensors,
                       const std::map<std::string, std::string>& metadata) {
    write_file(path, encode_safetensors(tensors, metadata));
}

void write_sharded(const std::filesystem::path& folder, const std::vector<FixtureTensor>& tensors, int shards) {
    std::vector<std::vector<FixtureTensor>> parts(static_cast<size_t>(shards));
    for (size_t i = 0; i < tensors.size(); ++i) parts[i % static_cast<size_t>(shards)].push_back(tensors[i]);
    size_t total = 0;
    for (const auto& t : tensors) total += t.values.size() * static_cast<size_t>(orvane::tts::neural::weight_type_size(t.dtype));
    nlohmann::ordered_json index;
    index["metadata"] = {{"total_size", total}};
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (int s = 0; s < shards; ++s) {
        char name[64];
        std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", s + 1, shards);
        write_safetensors(folder / name, parts[static_cast<size_t>(s)], {{"format", "pt"}});
        for (const auto& t : parts[static_cast<size_t>(s)]) map[t.name] = name;
    }
    index["weight_map"] = map;
    write_file(folder / "model.safetensors.index.json", index.dump(2));
}

float SeededValues::next() {
    // splitmix64: the same stream on every platform and standard library.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<float>(static_cast<double>(z >> 11) * 0x1.0p-53 * 2.0 - 1.0);
}

std::vector<float> SeededValues::take(size_t n, float scale) {
    std::vector<float> v(n);
    for (auto& x : v) x = next() * scale;
    return v;
}

orvane::tts::neural::LayerConfig layer_config(const ModelShape& s) {
    orvane::tts::neural::LayerConfig c;
    c.num_heads = s.heads;
    c.num_kv_heads = s.kv_heads;
    c.head_dim = s.head_dim;
    c.rms_eps = s.rms_eps;
    c.rope_theta = s.rope_theta;
    return c;
}

std::vector<FixtureTensor> seeded_layer(uint64_t seed, const std::string& prefix, const ModelShape& s) {
    SeededValues rnd(seed);
    auto proj = [&](const std::string& name, WeightType t, int64_t out, int64_t in) {
        return FixtureTensor{prefix + name, t, {out, in},
                             rnd.take(static_cast<size_t>(out * in), 1.7f / std::sqrt(static_cast<float>(in)))};
    };
    auto norm = [&](const std::string& name, WeightType t, int64_t n) {
        auto v = rnd.take(static_cast<size_t>(n), 0.2f);
        for (auto& x : v) x += 1.0f;
        return FixtureTensor{prefix + name, t, {n}, std::move(v)};
    };
    const int64_t q = s.heads * s.head_dim;
    const int64_t kv = s.kv_heads * s.head_dim;
    std::vector<FixtureTensor> out = {
        proj("self_attn.q_proj.weight", WeightType::BF16, q, s.hidden),
        proj("self_attn.k_proj.weight", WeightType::BF16, kv, s.hidden),
        proj("self_attn.v_proj.weight", WeightType::BF16, kv, s.hidden),
        proj("self_attn.o_proj.weight", WeightType::F16, s.hidden, q),
        norm("input_layernorm.weight", WeightType::BF16, s.hidden),
        norm("post_attention_layernorm.weight", WeightType::F32, s.hidden),
        proj("mlp.gate_proj.weight", WeightType::BF16, s.inter, s.hidden),
        proj("mlp.up_proj.weight", WeightType::BF16, s.inter, s.hidden),
        proj("mlp.down_proj.weight", WeightType::F32, s.hidden, s.inter),
    };
    if (s.qk_norm) {
        out.push_back(norm("self_attn.q_norm.weight", WeightType::F16, s.head_dim));
        out.push_back(norm("self_attn.k_norm.weight", WeightType::F32, s.head_dim));
    }
    return out;
}

std::vector<FixtureTensor> seeded_model(uint64_t seed, const ModelShape& s) {
    SeededValues rnd(seed);
    std::vector<FixtureTensor> out;
    out.push_back({"model.embed_tokens.weight", WeightType::BF16, {s.vocab, s.hidden},
                   rnd.take(static_cast<size_t>(s.vocab * s.hidden), 1.0f)});
    for (int64_t i = 0; i < s.layers; ++i) {
        auto layer = seeded_layer(seed * 1000003u + static_cast<uint64_t>(i) + 1u,
                                  "model.layers." + std::to_string(i) + ".", s);
        out.insert(out.end(), layer.begin(), layer.end());
    }
    auto norm = rnd.take(static_cast<size_t>(s.hidden), 0.2f);
    for (auto& x : norm) x += 1.0f;
    out.push_back({"model.norm.weight", WeightType::F32, {s.hidden}, std::move(norm)});
    return out;
}

void write_fixture(uint64_t seed, const std::filesystem::path& folder, int shards, const ModelShape& s) {
    std::filesystem::create_directories(folder);
    nlohmann::ordered_json cfg = {
        {"hidden_size", s.hidden},         {"num_attention_heads", s.heads},
        {"num_key_value_heads", s.kv_heads}, {"head_dim", s.head_dim},
        {"intermediate_size", s.inter},    {"num_hidden_layers", s.layers},
        {"vocab_size", s.vocab},           {"rms_norm_eps", s.rms_eps},
        {"rope_theta", s.rope_theta},
    };
    write_file(folder / "config.json", cfg.dump(2) + "\n");
    const auto tensors = seeded_model(seed, s);
    if (shards <= 1) {
        write_safetensors(folder / "model.safetensors", tensors, {{"format", "pt"}});
    } else {
        write_sharded(folder, tensors, shards);
    }
}

}  // namespace tts_fixtures
