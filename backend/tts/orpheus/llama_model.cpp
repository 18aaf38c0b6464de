/*
 * Turns a model folder into a runnable Llama network and computes its logits. Configuration is
 * parsed and refused early, then each weight's shape is checked against it before the weight is
 * loaded and converted to the chosen format. Both constructors end in the same state: embedding,
 * layers, final norm and head. The forward pass reads that state without changing it; what a
 * generation remembers lives in the cache the caller passes in.
 */
#include "tts/orpheus/llama_model.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <utility>

#include "tts/orpheus/orpheus_codes.h"
#include "tts/neural/ops.h"
#include "tts/neural/model_json.h"
#include "tts/neural/safetensors.h"

namespace orvane::tts::orpheus {
namespace {

using tts::neural::Matrix;
using tts::neural::Tensor;
using nlohmann::json;

// Callers need to catch just one type: both kinds of JSON failure become ModelLoadError, with
// separate texts for a file that cannot be read and one that does not parse.
nlohmann::json read_json(const std::filesystem::path& file) {
    try {
        return tts::neural::read_model_json(file);
    } catch (const tts::neural::ModelJsonError& e) {
        if (e.kind() == tts::neural::ModelJsonError::Kind::unreadable) {
            throw ModelLoadError("Orpheus-Modelldatei fehlt oder ist nicht lesbar: " + file.string());
        }
        throw ModelLoadError("Orpheus-Modelldatei " + file.string() + " ist kein gültiges JSON: " + e.what());
    }
}

// Insists on a JSON integer, so 4096.0 or "4096" is refused just as 0 or a missing key is. The
// sizes read here are later used as divisors and tensor dimensions.
int64_t positive(const json& j, const char* key) {
    if (!j.contains(key) || !j.at(key).is_number_integer() || j.at(key).get<int64_t>() <= 0) {
        throw ModelLoadError(std::string("Orpheus-Konfiguration: \"") + key + "\" fehlt oder ist keine positive Zahl.");
    }
    return j.at(key).get<int64_t>();
}

// An explicit null counts as a missing key and gives the fallback; a value of another type is an
// error and is not replaced silently. Range checks are left to the caller.
double number(const json& j, const char* key, double fallback) {
    if (!j.contains(key) || j.at(key).is_null()) return fallback;
    if (!j.at(key).is_number()) throw ModelLoadError(std::string("Orpheus-Konfiguration: \"") + key + "\" ist keine Zahl.");
    return j.at(key).get<double>();
}

// Formats {128, 64} as "(128, 64)" for the shape errors.
std::string shape_text(const std::vector<int64_t>& dims) {
    std::string s = "(";
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + ")";
}

// Compares the stored shape exactly, dimension by dimension. The existence test comes first so
// that a missing weight is reported by name before its entry is looked up.
void check(const tts::neural::WeightStore& store, const std::string& name, const std::vector<int64_t>& want) {
    if (!store.contains(name)) throw ModelLoadError("Orpheus-Gewicht fehlt: " + name);
    const auto& got = store.entry(name).shape;
    if (got != want) {
        throw ModelLoadError("Orpheus-Gewicht " + name + " hat die Form " + shape_text(got) + " statt " +
                             shape_text(want) + ".");
    }
}

}  // namespace

// Each of the frame positions owns its own band of CODEBOOK_SIZE ids above AUDIO_OFFSET, so this
// is one past the highest audio id.
int64_t required_vocab_rows() { return AUDIO_OFFSET + int64_t{FRAME_TOKENS} * CODEBOOK_SIZE; }

LlamaConfig LlamaConfig::from_json(const json& j) {
    if (!j.is_object()) throw ModelLoadError("Orpheus-Konfiguration ist kein JSON-Objekt.");
    LlamaConfig c;
    c.hidden_size = positive(j, "hidden_size");
    c.intermediate_size = positive(j, "intermediate_size");
    c.num_hidden_layers = positive(j, "num_hidden_layers");
    c.num_attention_heads = positive(j, "num_attention_heads");
    // Fewer key/value heads than query heads means grouped-query attention; an explicit null is
    // treated like a missing key.
    c.num_key_value_heads = j.contains("num_key_value_heads") && !j.at("num_key_value_heads").is_null()
                                ? positive(j, "num_key_value_heads")
                                : c.num_attention_heads;
    if (j.contains("head_dim") && !j.at("head_dim").is_null()) {
        c.head_dim = positive(j, "head_dim");
    } else {
        // Without the test the integer division would round down: 1024 / 16 gives 64, but 1000 /
        // 16 leaves a remainder of 8 and is refused.
        if (c.hidden_size % c.num_attention_heads != 0) {
            throw ModelLoadError("Orpheus-Konfiguration: hidden_size ist kein Vielfaches der Kopfzahl.");
        }
        c.head_dim = c.hidden_size / c.num_attention_heads;
    }
    c.vocab_size = positive(j, "vocab_size");
    // Always assigned, so a configuration without the key gets 1e-6 and not the member's initial
    // value.
    c.rms_norm_eps = static_cast<float>(number(j, "rms_norm_eps", 1e-6));
    c.rope_theta = number(j, "rope_theta", 10000.0);
    c.tie_word_embeddings = j.value("tie_word_embeddings", false);
    const std::string act = j.value("hidden_act", std::string("silu"));
    if (act != "silu") throw ModelLoadError("Orpheus-Konfiguration: Aktivierung \"" + act + "\" wird nicht unterstützt.");
    if (j.value("attention_bias", false) || j.value("mlp_bias", false)) {
        throw ModelLoadError("Orpheus-Konfiguration: Projektionen mit Bias werden nicht unterstützt.");
    }
    if (j.contains("rope_scaling") && !j.at("rope_scaling").is_null()) {
        const json& r = j.at("rope_scaling");
        // "rope_type" wins when both keys are present, and "type" is read as its substitute.
        const std::string type = r.value("rope_type", r.value("type", std::string()));
        if (type != "llama3") {
            throw ModelLoadError("Orpheus-Konfiguration: RoPE-Skalierung \"" + type + "\" wird nicht unterstützt.");
        }
        // Starts from the struct's defaults, so a parameter missing from the JSON keeps its
        // default.
        Llama3RopeScaling s;
        s.factor = number(r, "factor", s.factor);
        s.low_freq_factor = number(r, "low_freq_factor", s.low_freq_factor);
        s.high_freq_factor = number(r, "high_freq_factor", s.high_freq_factor);
        s.original_max_position_embeddings =
            number(r, "original_max_position_embeddings", s.original_max_position_embeddings);
        // These bounds keep the divisions in llama3_inv_freq away from zero, including the width
        // of the blended band, high minus low. The negated form also refuses a NaN, for which
        // every comparison is false.
        if (!(s.factor > 0.0) || !(s.high_freq_factor > s.low_freq_factor) || !(s.low_freq_factor > 0.0) ||
            !(s.original_max_position_embeddings > 0.0)) {
            throw ModelLoadError("Orpheus-Konfiguration: ungültige llama3-RoPE-Skalierung.");
        }
        c.rope_scaling = s;
    }
    return c;
}

LlamaConfig LlamaConfig::read(const std::filesystem::path& folder) {
    LlamaConfig c = from_json(read_json(folder / "config.json"));
    const auto gen = folder / "generation_config.json";
    // The file is optional, but once it exists it must parse. A top_k of 0 is accepted, while a
    // negative or fractional one is refused; a missing or null key leaves the default.
    if (std::filesystem::exists(gen)) {
        const json g = read_json(gen);
        if (g.is_object() && g.contains("top_k") && !g.at("top_k").is_null()) {
            if (!g.at("top_k").is_number_integer() || g.at("top_k").get<int64_t>() < 0) {
                throw ModelLoadError("Orpheus-Generierungskonfiguration: \"top_k\" ist keine Zahl ab 0.");
            }
            c.top_k = g.at("top_k").get<int64_t>();
        }
    }
    return c;
}

// With the struct's defaults the limits are wavelengths 8192 and 2048. A wavelength of 4096 lies
// between them: smooth = (2 - 1) / (4 - 1) = 1/3, so the frequency becomes (2/3)/8 + 1/3, about
// 0.417 of itself. At the two limits smooth is 0 and 1, which meets the divided and the unchanged
// ranges without a jump.
std::vector<float> llama3_inv_freq(int64_t head_dim, double theta, const std::optional<Llama3RopeScaling>& scaling) {
    std::vector<float> inv = tts::neural::rope_inv_freq(head_dim, theta);
    if (!scaling) return inv;
    const double old_len = scaling->original_max_position_embeddings;
    const double low_wavelen = old_len / scaling->low_freq_factor;
    const double high_wavelen = old_len / scaling->high_freq_factor;
    // The arithmetic runs in double and is narrowed to float once, at the end.
    for (float& f : inv) {
        const double freq = f;
        const double wavelen = 2.0 * std::numbers::pi / freq;
        double scaled = freq;
        if (wavelen > low_wavelen) {
            scaled = freq / scaling->factor;
        } else if (wavelen >= high_wavelen) {
            const double smooth = (old_len / wavelen - scaling->low_freq_factor) /
                                  (scaling->high_freq_factor - scaling->low_freq_factor);
            scaled = (1.0 - smooth) * freq / scaling->factor + smooth * freq;
        }
        f = static_cast<float>(scaled);
    }
    return inv;
}

// The frequency table is worked out here, so the layers receive the rescaled values and need not
// know about the scaling.
tts::neural::LayerConfig layer_config(const LlamaConfig& c) {
    tts::neural::LayerConfig l;
    l.num_heads = c.num_attention_heads;
    l.num_kv_heads = c.num_key_value_heads;
    l.head_dim = c.head_dim;
    l.rms_eps = c.rms_norm_eps;
    l.rope_theta = c.rope_theta;
    l.rope_inv_freq = llama3_inv_freq(c.head_dim, c.rope_theta, c.rope_scaling);
    return l;
}

namespace {

// An explicit format bypasses the setting altogether. A bad setting surfaces as ModelLoadError,
// like other load failures.
tts::neural::WeightFormat chosen_format(const std::optional<tts::neural::WeightFormat>& format) {
    if (format) return *format;
    try {
        return tts::neural::weight_format_setting();
    } catch (const std::invalid_argument& e) {
        throw ModelLoadError(e.what());
    }
}

// Replaces the seven projection matrices of a layer in place; its norm weights are left as they
// are.
void convert_layer(tts::neural::LayerWeights& w, tts::neural::WeightFormat format) {
    for (tts::neural::Matrix* m : {&w.q_proj, &w.k_proj, &w.v_proj, &w.o_proj, &w.gate_proj, &w.up_proj, &w.down_proj}) {
        *m = tts::neural::in_format(*m, format);
    }
}

}  // namespace

std::shared_ptr<LlamaModel> LlamaModel::load(const std::filesystem::path& folder,
                                             std::optional<tts::neural::WeightFormat> format) {
    // Resolved before any file is opened, so a bad setting fails early. The constructor then gets
    // a definite value and does not read the setting again.
    format = chosen_format(format);
    LlamaConfig config = LlamaConfig::read(folder);
    tts::neural::WeightStore store;
    try {
        store = tts::neural::WeightStore::open(folder);
    } catch (const tts::neural::SafetensorsError& e) {
        throw ModelLoadError(std::string("Orpheus-Gewichte unlesbar: ") + e.what());
    }
    return std::make_shared<LlamaModel>(std::move(config), store, format);
}

LlamaModel::LlamaModel(LlamaConfig config, const tts::neural::WeightStore& store, std::optional<tts::neural::WeightFormat> format)
    : config_(std::move(config)) {
    const tts::neural::WeightFormat weights = chosen_format(format);
    const LlamaConfig& c = config_;
    // Tested before any weight is looked up: with too few rows some audio tokens could neither be
    // embedded nor predicted.
    if (c.vocab_size < required_vocab_rows()) {
        throw ModelLoadError("Orpheus-Modell hat nur " + std::to_string(c.vocab_size) + " Vokabularzeilen; nötig sind " +
                             std::to_string(required_vocab_rows()) + ".");
    }
    const int64_t d = c.hidden_size;
    // The attention width need not equal the hidden size when head_dim is given: 16 heads of 128
    // make 2048 beside a hidden size of 1024. Shapes below are (output, input), which is why
    // o_proj is the reverse of q_proj.
    const int64_t q = c.num_attention_heads * c.head_dim;
    const int64_t kv = c.num_key_value_heads * c.head_dim;
    check(store, "model.embed_tokens.weight", {c.vocab_size, d});
    embed_ = store.matrix("model.embed_tokens.weight");
    // Built once for all layers, since they share the same frequencies.
    const tts::neural::LayerConfig lc = layer_config(c);
    for (int64_t i = 0; i < c.num_hidden_layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        const std::string a = p + "self_attn.";
        const std::string m = p + "mlp.";
        check(store, a + "q_proj.weight", {q, d});
        check(store, a + "k_proj.weight", {kv, d});
        check(store, a + "v_proj.weight", {kv, d});
        check(store, a + "o_proj.weight", {d, q});
        check(store, p + "input_layernorm.weight", {d});
        check(store, p + "post_attention_layernorm.weight", {d});
        check(store, m + "gate_proj.weight", {c.intermediate_size, d});
        check(store, m + "up_proj.weight", {c.intermediate_size, d});
        check(store, m + "down_proj.weight", {d, c.intermediate_size});
        tts::neural::LayerWeights w = tts::neural::load_layer_weights(store, p);
        // A Llama layer has no q/k norms, whatever else the file holds.
        w.q_norm = Tensor{};
        w.k_norm = Tensor{};
        // Conversion must precede the move into the layer, which takes over the weights.
        convert_layer(w, weights);
        layers_.emplace_back(std::move(w), lc);
    }
    check(store, "model.norm.weight", {d});
    norm_ = store.tensor("model.norm.weight");
    // When tied, a separate head in the file is ignored. The embedding itself stays unconverted
    // for token lookup.
    if (c.tie_word_embeddings) {
        lm_head_ = tts::neural::in_format(embed_, weights);
    } else {
        check(store, "lm_head.weight", {c.vocab_size, d});
        lm_head_ = tts::neural::in_format(store.matrix("lm_head.weight"), weights);
    }
}

// Here the vocabulary size is taken from the embedding's rows, not from the configuration, and the
// depth from the number of layer weights passed in.
LlamaModel::LlamaModel(LlamaConfig config, Matrix embed, std::vector<tts::neural::LayerWeights> layers, Tensor norm,
                       Matrix lm_head, std::optional<tts::neural::WeightFormat> format)
    : config_(std::move(config)), embed_(std::move(embed)), norm_(std::move(norm)) {
    const tts::neural::WeightFormat weights = chosen_format(format);
    if (embed_.rows() < required_vocab_rows()) throw ModelLoadError("Orpheus-Modell: Vokabular zu klein.");
    if (embed_.cols() != config_.hidden_size || norm_.numel() != config_.hidden_size) {
        throw ModelLoadError("Orpheus-Modell: Einbettung oder Norm passt nicht zur Breite.");
    }
    const tts::neural::LayerConfig lc = layer_config(config_);
    for (auto& w : layers) {
        convert_layer(w, weights);
        layers_.emplace_back(std::move(w), lc);
        // Leaves an empty entry behind, so the argument vector does not hold on to weights of
        // layers already built.
        w = tts::neural::LayerWeights{};
    }
    lm_head_ = tts::neural::in_format(lm_head.empty() ? embed_ : lm_head, weights);
    if (lm_head_.cols() != config_.hidden_size) throw ModelLoadError("Orpheus-Modell: Kopf passt nicht zur Breite.");
}

std::vector<tts::neural::KVCache> LlamaModel::new_cache() const { return std::vector<tts::neural::KVCache>(layers_.size()); }

// The cache is optional; without one, positions start at 0 and nothing is remembered. With one,
// its depth must match the layers, because each layer extends the entry at its own index.
Tensor LlamaModel::forward(const std::vector<int64_t>& ids, std::vector<tts::neural::KVCache>* cache, bool all_rows) const {
    if (ids.empty()) throw std::invalid_argument("forward pass of no tokens");
    if (cache != nullptr && cache->size() != layers_.size()) throw std::invalid_argument("cache of another depth");
    std::vector<int32_t> narrow;
    narrow.reserve(ids.size());
    for (const int64_t id : ids) {
        // The range is tested on the 64-bit id, before narrowing could turn a large value into a
        // valid-looking one.
        if (id < 0 || id >= embed_.rows()) throw std::out_of_range("token id " + std::to_string(id) + " outside the vocabulary");
        narrow.push_back(static_cast<int32_t>(id));
    }
    const auto len = static_cast<int64_t>(ids.size());
    // Position of the first new token, read before the layers extend the cache. After a prompt of
    // 10 tokens the next id is placed at offset 10. The first entry speaks for all, as every layer
    // grows by the same length.
    const int64_t offset = cache != nullptr && !cache->empty() ? cache->front().offset() : 0;
    Tensor x = tts::neural::embedding(embed_, Tensor::from_ints({1, len}, std::move(narrow)));
    for (size_t i = 0; i < layers_.size(); ++i) {
        x = layers_[i](x, offset, tts::neural::Mask::Causal, cache != nullptr ? &(*cache)[i] : nullptr);
    }
    // The layers must process every position to fill the cache, but the norm and the head work row
    // by row, so dropping the other rows here saves their projection onto the whole vocabulary
    // without changing the last row's logits.
    if (!all_rows) x = tts::neural::last_row(x);
    x = tts::neural::rms_norm(x, norm_, config_.rms_norm_eps);
    const int64_t rows = x.dim(1);
    Tensor logits = Tensor::zeros({1, rows, lm_head_.rows()});
    // Each head row is multiplied with each hidden row, giving one logit per vocabulary entry.
    tts::neural::matmul_transposed(lm_head_, x.data(), rows, logits.data());
    return logits;
}

}  // namespace orvane::tts::orpheus
