/*
 * Generates repeatable model weights from a seed and writes them as safetensors, in one file or in
 * shards with an index. A PlannedTensor holds a recipe instead of values: a saved generator state,
 * a scale, an offset and patches. The writers ask it for one block at a time, so large files never
 * need whole tensors in memory. FixtureTensors hold real values and pass through the same writers
 * once wrapped by planned. All this rests on SeededValues being able to jump to any point of its
 * stream.
 */
#include "orvane/testing/tts_fixtures.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tts/neural/half.h"

namespace tts_fixtures {

using orvane::tts::neural::WeightType;

// The length prefix is eight bytes, low byte first: a 40-byte header starts with 0x28 and seven
// zeros. Neither part is checked, so malformed headers can be encoded too.
std::string encode_raw(const std::string& header_json, const std::string& data) {
    std::string out(8, '\0');
    uint64_t n = header_json.size();
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xffu);
    return out + header_json + data;
}

namespace {

constexpr size_t kBlock = size_t{1} << 20;  // values drawn and written at a time

// The header of a file holding `tensors` one after the other, padded with
// spaces as writers do so that the data starts 8-byte aligned.
std::string header_text(const std::vector<PlannedTensor>& tensors, const std::map<std::string, std::string>& metadata) {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    if (!metadata.empty()) header["__metadata__"] = metadata;
    // Offsets count from the start of the data section, not of the file, and follow the list
    // without gaps. stream_safetensors must write the tensors in this same order.
    size_t at = 0;
    for (const auto& t : tensors) {
        const size_t bytes = t.count() * static_cast<size_t>(orvane::tts::neural::weight_type_size(t.dtype));
        header[t.name] = {{"dtype", orvane::tts::neural::weight_type_name(t.dtype)},
                          {"shape", t.shape},
                          {"data_offsets", {at, at + bytes}}};
        at += bytes;
    }
    // The padding is part of the header and counts in its length. A text of 61 bytes gets three
    // spaces and becomes 64.
    std::string text = header.dump();
    while ((8 + text.size()) % 8 != 0) text.push_back(' ');
    return text;
}

void append_values(std::string& out, WeightType type, const std::vector<float>& values) {
    for (const float v : values) {
        if (type == WeightType::F32) {
            char b[4];
            std::memcpy(b, &v, 4);
            out.append(b, 4);
        } else {
            const uint16_t h = type == WeightType::BF16 ? orvane::tts::neural::f32_to_bf16(v) : orvane::tts::neural::f32_to_f16(v);
            out.push_back(static_cast<char>(h & 0xffu));
            out.push_back(static_cast<char>(h >> 8));
        }
    }
}

// Header and data of `tensors` to `sink`, a block of values at a time.
void stream_safetensors(const std::vector<PlannedTensor>& tensors, const std::map<std::string, std::string>& metadata,
                        const std::function<void(const std::string&)>& sink) {
    sink(encode_raw(header_text(tensors, metadata), ""));
    std::vector<float> block;
    std::string bytes;
    for (const auto& t : tensors) {
        const size_t n = t.count();
        // 2,500,000 values go out as two blocks of 1,048,576 and one of 402,848. A tensor with no
        // values has a header entry but no data.
        for (size_t from = 0; from < n; from += kBlock) {
            block.resize(std::min(kBlock, n - from));
            t.fill(from, block);
            bytes.clear();
            append_values(bytes, t.dtype, block);
            sink(bytes);
        }
    }
}

}  // namespace

// An empty shape counts as one value, a scalar; a dimension of 0 makes the count 0.
size_t PlannedTensor::count() const {
    size_t n = 1;
    for (const int64_t d : shape) n *= static_cast<size_t>(d);
    return n;
}

// Fills out with the values from position from onwards; the size of out says how many. The result
// does not depend on how the tensor is divided into blocks, which is what lets the writers stream
// it.
void PlannedTensor::fill(size_t from, std::vector<float>& out) const {
    // Given values are copied as they are; scale, offset and patches do not apply to them.
    if (given) {
        std::copy_n(given->begin() + static_cast<std::ptrdiff_t>(from), out.size(), out.begin());
        return;
    }
    // Works on a copy of the generator, so the plan stays unchanged and can be filled again from
    // any position.
    SeededValues rnd = values;
    rnd.skip(from);
    for (auto& x : out) x = rnd.next() * scale + offset;
    const size_t end = from + out.size();
    // With fewer than two dimensions a row is a single value.
    const auto cols = static_cast<size_t>(shape.size() >= 2 ? shape[1] : 1);
    // Patches are applied in list order, so a later one wins where two overlap.
    for (const Patch& p : patches) {
        const auto index = static_cast<size_t>(p.index);
        if (p.kind == Patch::element) {
            if (index >= from && index < end) out[index - from] = p.value;
        } else if (p.kind == Patch::row) {
            // Limits the row to this block: with 10 columns, row 2 covers 20 to 29, and a block
            // starting at 25 sets only 25 to 29.
            for (size_t i = std::max(from, index * cols); i < std::min(end, (index + 1) * cols); ++i) out[i - from] = p.value;
        } else {
            // Finds the first position in this block that lies in the column. With 10 columns,
            // column 3 and a block from 27, this gives 23, which is before the block, so it moves
            // on to 33.
            size_t i = from - from % cols + index;
            if (i < from) i += cols;
            for (; i < end; i += cols) out[i - from] = p.value;
        }
    }
}

PlannedTensor plan_values(SeededValues& rnd, std::string name, WeightType dtype, std::vector<int64_t> shape, float scale,
                          float offset) {
    PlannedTensor t;
    t.name = std::move(name);
    t.dtype = dtype;
    t.shape = std::move(shape);
    // The state is saved before the skip below, so the plan starts where the caller's generator
    // stood. The skip then moves the caller on as if the values had been drawn, and it needs the
    // shape to be set first.
    t.values = rnd;
    t.scale = scale;
    t.offset = offset;
    rnd.skip(t.count());
    return t;
}

FixtureTensor materialize(const PlannedTensor& t) {
    FixtureTensor f{t.name, t.dtype, t.shape, std::vector<float>(t.count())};
    t.fill(0, f.values);
    return f;
}

std::vector<FixtureTensor> materialize(const std::vector<PlannedTensor>& ts) {
    std::vector<FixtureTensor> out;
    out.reserve(ts.size());
    for (const auto& t : ts) out.push_back(materialize(t));
    return out;
}

std::vector<PlannedTensor> planned(const std::vector<FixtureTensor>& ts) {
    std::vector<PlannedTensor> out;
    out.reserve(ts.size());
    for (const auto& t : ts) out.push_back(planned(t));
    return out;
}

PlannedTensor planned(const FixtureTensor& t) {
    PlannedTensor p;
    p.name = t.name;
    p.dtype = t.dtype;
    p.shape = t.shape;
    // Held through a shared pointer, so copying a plan, as sharding does, does not copy its values
    // again.
    p.given = std::make_shared<const std::vector<float>>(t.values);
    return p;
}

std::string encode_safetensors(const std::vector<FixtureTensor>& tensors,
                               const std::map<std::string, std::string>& metadata) {
    std::string out;
    stream_safetensors(planned(tensors), metadata, [&out](const std::string& bytes) { out += bytes; });
    return out;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_safetensors(const std::filesystem::path& path, const std::vector<FixtureTensor>& tensors,
                       const std::map<std::string, std::string>& metadata) {
    write_planned_safetensors(path, planned(tensors), metadata);
}

void write_planned_safetensors(const std::filesystem::path& path, const std::vector<PlannedTensor>& tensors,
                               const std::map<std::string, std::string>& metadata) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    stream_safetensors(tensors, metadata, [&out](const std::string& bytes) {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    });
    // Closing flushes the buffer, so a write that fails only at that point is still caught by the
    // check.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_sharded(const std::filesystem::path& folder, const std::vector<FixtureTensor>& tensors, int shards) {
    write_planned_sharded(folder, planned(tensors), shards);
}

// Deals the tensors out in turn: five tensors in two shards give 0, 2, 4 and 1, 3. shards must be
// at least 1 and the folder must exist. With more shards than tensors, the spare files hold just a
// header.
void write_planned_sharded(const std::filesystem::path& folder, const std::vector<PlannedTensor>& tensors, int shards) {
    std::vector<std::vector<PlannedTensor>> parts(static_cast<size_t>(shards));
    for (size_t i = 0; i < tensors.size(); ++i) parts[i % static_cast<size_t>(shards)].push_back(tensors[i]);
    size_t total = 0;
    // total_size counts the tensor data only, without the headers of the shards.
    for (const auto& t : tensors) total += t.count() * static_cast<size_t>(orvane::tts::neural::weight_type_size(t.dtype));
    nlohmann::ordered_json index;
    index["metadata"] = {{"total_size", total}};
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (int s = 0; s < shards; ++s) {
        char name[64];
        // File numbers start at 1, as in model-00001-of-00002.safetensors. The same name goes into
        // the weight map, which is how a reader finds a tensor's file.
        std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", s + 1, shards);
        write_planned_safetensors(folder / name, parts[static_cast<size_t>(s)], {{"format", "pt"}});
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
    // The top 53 bits fill a double exactly, giving 0 up to just below 1, which is then stretched
    // to the range from -1 to 1. Half the range, 2^52, gives 0.
    return static_cast<float>(static_cast<double>(z >> 11) * 0x1.0p-53 * 2.0 - 1.0);
}

std::vector<float> SeededValues::take(size_t n, float scale) {
    std::vector<float> v(n);
    for (auto& x : v) x = next() * scale;
    return v;
}

// next adds the same constant to the state once per call, so n calls can be replaced by one
// multiplication; overflow wraps identically in both. If next ever changes how it steps, this must
// change with it.
void SeededValues::skip(uint64_t n) { state_ += n * 0x9e3779b97f4a7c15ull; }

orvane::tts::neural::LayerConfig layer_config(const ModelShape& s) {
    orvane::tts::neural::LayerConfig c;
    c.num_heads = s.heads;
    c.num_kv_heads = s.kv_heads;
    c.head_dim = s.head_dim;
    c.rms_eps = s.rms_eps;
    c.rope_theta = s.rope_theta;
    return c;
}

// The plans share one generator, so their order here fixes the values. The optional norms come
// last, so switching them on leaves the other tensors as they were. all_bf16 changes only the
// stored type, not the numbers drawn.
std::vector<PlannedTensor> planned_layer(uint64_t seed, const std::string& prefix, const ModelShape& s, bool all_bf16) {
    SeededValues rnd(seed);
    const auto type = [all_bf16](WeightType t) { return all_bf16 ? WeightType::BF16 : t; };
    auto proj = [&](const std::string& name, WeightType t, int64_t out, int64_t in) {
        // The range shrinks with the input width, so that sums over wider inputs do not grow: 64
        // inputs give values within 1.7 / 8 = 0.2125 of zero.
        return plan_values(rnd, prefix + name, type(t), {out, in}, 1.7f / std::sqrt(static_cast<float>(in)));
    };
    auto norm = [&](const std::string& name, WeightType t, int64_t n) {
        // Norm weights lie around 1, between 0.8 and 1.2.
        return plan_values(rnd, prefix + name, type(t), {n}, 0.2f, 1.0f);
    };
    // The attention width comes from the heads and need not equal hidden, which is why o_proj maps
    // from q back to hidden.
    const int64_t q = s.heads * s.head_dim;
    const int64_t kv = s.kv_heads * s.head_dim;
    std::vector<PlannedTensor> out;
    out.push_back(proj("self_attn.q_proj.weight", WeightType::BF16, q, s.hidden));
    out.push_back(proj("self_attn.k_proj.weight", WeightType::BF16, kv, s.hidden));
    out.push_back(proj("self_attn.v_proj.weight", WeightType::BF16, kv, s.hidden));
    out.push_back(proj("self_attn.o_proj.weight", WeightType::F16, s.hidden, q));
    out.push_back(norm("input_layernorm.weight", WeightType::BF16, s.hidden));
    out.push_back(norm("post_attention_layernorm.weight", WeightType::F32, s.hidden));
    out.push_back(proj("mlp.gate_proj.weight", WeightType::BF16, s.inter, s.hidden));
    out.push_back(proj("mlp.up_proj.weight", WeightType::BF16, s.inter, s.hidden));
    out.push_back(proj("mlp.down_proj.weight", WeightType::F32, s.hidden, s.inter));
    if (s.qk_norm) {
        out.push_back(norm("self_attn.q_norm.weight", WeightType::F16, s.head_dim));
        out.push_back(norm("self_attn.k_norm.weight", WeightType::F32, s.head_dim));
    }
    return out;
}

std::vector<FixtureTensor> seeded_layer(uint64_t seed, const std::string& prefix, const ModelShape& s) {
    return materialize(planned_layer(seed, prefix, s));
}

std::vector<FixtureTensor> seeded_model(uint64_t seed, const ModelShape& s) {
    SeededValues rnd(seed);
    std::vector<FixtureTensor> out;
    out.push_back({"model.embed_tokens.weight", WeightType::BF16, {s.vocab, s.hidden},
                   rnd.take(static_cast<size_t>(s.vocab * s.hidden), 1.0f)});
    for (int64_t i = 0; i < s.layers; ++i) {
        // Each layer has a seed of its own, so changing the number of layers alters neither the
        // embedding nor the final norm. Seed 7 gives 7000022 for layer 0 and 7000023 for layer 1.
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
    // qk_norm is not among these keys; it shows only in whether the q_norm and k_norm tensors are
    // present.
    nlohmann::ordered_json cfg = {
        {"hidden_size", s.hidden},         {"num_attention_heads", s.heads},
        {"num_key_value_heads", s.kv_heads}, {"head_dim", s.head_dim},
        {"intermediate_size", s.inter},    {"num_hidden_layers", s.layers},
        {"vocab_size", s.vocab},           {"rms_norm_eps", s.rms_eps},
        {"rope_theta", s.rope_theta},
    };
    write_file(folder / "config.json", cfg.dump(2) + "\n");
    const auto tensors = seeded_model(seed, s);
    // Zero and negative counts also give the single file, so write_sharded is called from here
    // with two or more shards.
    if (shards <= 1) {
        write_safetensors(folder / "model.safetensors", tensors, {{"format", "pt"}});
    } else {
        write_sharded(folder, tensors, shards);
    }
}

}  // namespace tts_fixtures
