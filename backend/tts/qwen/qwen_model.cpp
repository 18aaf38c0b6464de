/*
 * Builds a QwenModel from a folder and checks each talker and predictor weight before taking it.
 * QwenModel::load reads the configuration first, because the expected names, counts and shapes all
 * follow from it, then opens the weight store and fetches through NameTable. The text tokenizer
 * and speech tokenizer come last and may be absent. A failure leaves load by exception, so callers
 * get no partly filled model.
 */
#include "tts/qwen/qwen_model.h"
#include "tts/qwen/speech_tokenizer.h"
#include "tts/qwen/text_tokenizer.h"

#include <utility>

#include "tts/neural/ops.h"
#include "tts/neural/safetensors.h"

namespace orvane::tts::qwen {
namespace {

using tts::neural::Matrix;
using tts::neural::Tensor;
using tts::neural::WeightStore;

std::string shape_text(const std::vector<int64_t>& dims) {
    std::string s = "(";
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + ")";
}

// Looks weights up by name and checks each against the shape the
// configuration gives it.
class NameTable {
public:
    // Keeps a reference only, so the store must outlive the table; in load both are locals and the
    // store is declared first.
    explicit NameTable(const WeightStore& store) : store_(store) {}

    bool has(const std::string& name) const { return store_.contains(name); }

    // Rank counts as well as size: a stored (1, 64) does not pass for a wanted (64).
    void check(const std::string& name, const std::vector<int64_t>& want) const {
        if (!store_.contains(name)) throw ModelLoadError("Qwen3-TTS-Gewicht fehlt: " + name);
        const auto& got = store_.entry(name).shape;
        if (got != want) {
            throw ModelLoadError("Qwen3-TTS-Gewicht " + name + " hat die Form " + shape_text(got) + " statt " +
                                 shape_text(want) + ".");
        }
    }
    Matrix matrix(const std::string& name, int64_t rows, int64_t cols) const {
        check(name, {rows, cols});
        return store_.matrix(name);
    }
    Tensor vector(const std::string& name, int64_t n) const {
        check(name, {n});
        return store_.tensor(name);
    }

    // Projection shapes are (output, input). With width 1024, 16 heads, 4 key/value heads and
    // head_dim 64, q_proj is (1024, 1024), k_proj and v_proj are (256, 1024), and o_proj is (1024,
    // 1024). Heads times head_dim need not equal the width, which is why o_proj maps q back to d.
    // The query and key norms cover a single head, so their length is head_dim.
    tts::neural::LayerWeights layer(const std::string& p, const StackConfig& c) const {
        const int64_t d = c.hidden_size;
        const int64_t q = c.num_attention_heads * c.head_dim;
        const int64_t kv = c.num_key_value_heads * c.head_dim;
        const std::string a = p + "self_attn.";
        const std::string m = p + "mlp.";
        tts::neural::LayerWeights w;
        w.q_proj = matrix(a + "q_proj.weight", q, d);
        w.k_proj = matrix(a + "k_proj.weight", kv, d);
        w.v_proj = matrix(a + "v_proj.weight", kv, d);
        w.o_proj = matrix(a + "o_proj.weight", d, q);
        w.q_norm = vector(a + "q_norm.weight", c.head_dim);
        w.k_norm = vector(a + "k_norm.weight", c.head_dim);
        w.input_layernorm = vector(p + "input_layernorm.weight", d);
        w.post_attention_layernorm = vector(p + "post_attention_layernorm.weight", d);
        w.gate_proj = matrix(m + "gate_proj.weight", c.intermediate_size, d);
        w.up_proj = matrix(m + "up_proj.weight", c.intermediate_size, d);
        w.down_proj = matrix(m + "down_proj.weight", d, c.intermediate_size);
        return w;
    }

private:
    const WeightStore& store_;
};

}  // namespace

Tensor TextProjection::operator()(const Tensor& x) const { return linear_fc2(tts::neural::silu(linear_fc1(x))); }

bool holds_weights(const tts::neural::LayerWeights& l) {
    // The norm vectors are not looked at, so a layer left with nothing but norms counts as empty,
    // while a single remaining matrix is enough for true.
    return !l.q_proj.empty() || !l.k_proj.empty() || !l.v_proj.empty() || !l.o_proj.empty() ||
           !l.gate_proj.empty() || !l.up_proj.empty() || !l.down_proj.empty();
}

std::shared_ptr<QwenModel> QwenModel::load(const std::filesystem::path& folder) {
    auto model = std::make_shared<QwenModel>();
    model->config = read_qwen_config(folder);
    WeightStore store;
    try {
        // Only the store's own error type is turned into ModelLoadError; other exceptions pass
        // through unchanged.
        store = WeightStore::open(folder);
    } catch (const tts::neural::SafetensorsError& e) {
        throw ModelLoadError(std::string("Qwen3-TTS-Gewichte unlesbar: ") + e.what());
    }
    const NameTable names(store);
    const TalkerConfig& tc = model->config.talker_config;
    const StackConfig& cc = tc.code_predictor_config;
    const int64_t dt = tc.hidden_size;
    const int64_t dc = cc.hidden_size;
    const int64_t groups = tc.num_code_groups;

    TalkerWeights& t = model->talker;
    // Text embeddings have their own width, text_hidden_size, and need the projection below to
    // reach the talker's width dt.
    t.text_embedding = names.matrix("talker.model.text_embedding.weight", tc.text_vocab_size, tc.text_hidden_size);
    t.codec_embedding = names.matrix("talker.model.codec_embedding.weight", tc.vocab_size, dt);
    for (int64_t i = 0; i < tc.num_hidden_layers; ++i) {
        t.layers.push_back(names.layer("talker.model.layers." + std::to_string(i) + ".", tc));
    }
    t.norm = names.vector("talker.model.norm.weight", dt);
    const std::string tp = "talker.text_projection.";
    // The first projection layer keeps the text width and the second changes it to dt. Both biases
    // are required, unlike the predictor's projection bias further down.
    t.text_projection.linear_fc1 =
        tts::neural::Linear(names.matrix(tp + "linear_fc1.weight", tc.text_hidden_size, tc.text_hidden_size),
                       names.vector(tp + "linear_fc1.bias", tc.text_hidden_size));
    t.text_projection.linear_fc2 = tts::neural::Linear(names.matrix(tp + "linear_fc2.weight", dt, tc.text_hidden_size),
                                                  names.vector(tp + "linear_fc2.bias", dt));
    t.codec_head = names.matrix("talker.codec_head.weight", tc.vocab_size, dt);

    CodePredictorWeights& c = model->code_predictor;
    const std::string cp = "talker.code_predictor.";
    // Sixteen groups give fifteen tables, numbered 0 to 14. Their rows follow the predictor's
    // vocabulary but their columns the talker's width dt, while the heads below use the
    // predictor's width dc.
    for (int64_t g = 0; g + 1 < groups; ++g) {
        c.codec_embedding.push_back(
            names.matrix(cp + "model.codec_embedding." + std::to_string(g) + ".weight", cc.vocab_size, dt));
    }
    for (int64_t i = 0; i < cc.num_hidden_layers; ++i) {
        c.layers.push_back(names.layer(cp + "model.layers." + std::to_string(i) + ".", cc));
    }
    c.norm = names.vector(cp + "model.norm.weight", dc);
    for (int64_t g = 0; g + 1 < groups; ++g) {
        c.lm_head.push_back(names.matrix(cp + "lm_head." + std::to_string(g) + ".weight", cc.vocab_size, dc));
    }
    const std::string pw = cp + "small_to_mtp_projection.weight";
    const std::string pb = cp + "small_to_mtp_projection.bias";
    // Differing widths make the projection mandatory: if the file lacks it, the matrix lookup
    // throws and names it. With equal widths it is used only when the file has it.
    if (names.has(pw) || dt != dc) {
        Matrix w = names.matrix(pw, dc, dt);
        // An empty tensor stands for no bias.
        Tensor b = names.has(pb) ? names.vector(pb, dc) : Tensor{};
        c.small_to_mtp_projection.emplace(std::move(w), std::move(b));
    } else if (names.has(pb)) {
        // Reached when the widths agree and a bias exists without its weight; that is an
        // incomplete projection, so it is refused and not ignored.
        throw ModelLoadError("Qwen3-TTS-Gewicht fehlt: " + pw);
    }
    // Either file is enough to attempt loading. With neither, tokenizer stays null and the load
    // still succeeds, so users of the model must check the pointer.
    if (std::filesystem::exists(folder / "tokenizer.json") || std::filesystem::exists(folder / "vocab.json")) {
        try {
            model->tokenizer = TextTokenizer::load(folder);
        } catch (const tts::neural::TokenizerError& e) {
            throw ModelLoadError(std::string("Qwen3-TTS-Tokenizer unlesbar: ") + e.what());
        }
    }
    // Without this directory speech_tokenizer stays null in the same way.
    if (std::filesystem::is_directory(folder / "speech_tokenizer")) {
        model->speech_tokenizer = SpeechTokenizer::load(folder / "speech_tokenizer");
    }
    return model;
}

std::vector<std::string> QwenModel::get_supported_speakers() const {
    std::vector<std::string> out;
    for (const auto& [name, id] : config.talker_config.spk_id) out.push_back(name);
    return out;
}

}  // namespace orvane::tts::qwen
