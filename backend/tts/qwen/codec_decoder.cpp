/*
 * Turns blocks of codec codes into mono samples between -1 and 1, as one continuous signal across
 * calls. The configuration is validated first; the constructor then loads the weights stage by
 * stage, checks their shapes and refuses decoder tensors that no stage claims. A step sums
 * codebook rows, runs a causal transformer, and raises the frame rate through two groups of
 * transposed convolutions. Convolution histories, overlap tails, cached keys and values and the
 * running position carry the past from one call to the next. Blocks therefore have to arrive in
 * order, and the state has to be reset before an unrelated sequence.
 */
#include "tts/qwen/codec_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

#include "tts/neural/attention.h"
#include "tts/neural/compute_pool.h"
#include "tts/neural/ops.h"
#include "tts/neural/safetensors.h"
#include "tts/qwen/qwen_config.h"

namespace orvane::tts::qwen {
namespace {

using tts::neural::Conv;
using tts::neural::Matrix;
using tts::neural::ShapeError;
using tts::neural::Signal;
using tts::neural::Tensor;
using tts::neural::WeightStore;

constexpr int64_t kSamplesPerFrame = 1920;
// Added to the variance under the root, so a frame with equal channels is divided by 0.001 instead
// of zero.
constexpr float kConvNeXtNormEps = 1e-6f;

std::string shape_text(const std::vector<int64_t>& dims) {
    std::string s = "(";
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + ")";
}

// Being noreturn, it lets the readers below check first and then use the value without an else
// branch.
[[noreturn]] void config_error(const std::string& key, const std::string& what) {
    throw ModelLoadError("Sprach-Tokenizer: decoder_config." + key + " " + what);
}

// The key is tested before c[key], because operator[] on a const JSON object may not be used with
// a missing key. A null or a number written as 2.0 is refused, as neither is an integer.
int64_t positive(const nlohmann::json& c, const std::string& key) {
    if (!c.contains(key)) config_error(key, "fehlt.");
    const auto& v = c[key];
    if (!v.is_number_integer() || v.get<int64_t>() < 1) config_error(key, "muss eine ganze Zahl ab 1 sein.");
    return v.get<int64_t>();
}

// Keeps the order of the list, which is the order of the stages. Entries below 1 are refused
// because they become strides and kernel sizes.
std::vector<int64_t> stages(const nlohmann::json& c, const std::string& key) {
    if (!c.contains(key)) config_error(key, "fehlt.");
    const auto& v = c[key];
    if (!v.is_array() || v.empty()) config_error(key, "muss eine nicht leere Liste sein.");
    std::vector<int64_t> out;
    for (const auto& e : v) {
        if (!e.is_number_integer() || e.get<int64_t>() < 1) {
            config_error(key, "enthaelt eine unbekannte Stufe: " + e.dump() + ".");
        }
        out.push_back(e.get<int64_t>());
    }
    return out;
}

// Absent and null both mean the fallback, whereas zero and negative values are errors. An integer
// such as 10000 is accepted as well.
double real(const nlohmann::json& c, const std::string& key, double fallback) {
    if (!c.contains(key) || c[key].is_null()) return fallback;
    if (!c[key].is_number() || !(c[key].get<double>() > 0.0)) config_error(key, "muss eine positive Zahl sein.");
    return c[key].get<double>();
}

// Looks the decoder's tensors up under one prefix and remembers every name
// asked for, so that tensors no stage uses can be refused afterwards.
class Names {
public:
    // Keeps a reference to the store, so it must not outlive it; the decoder's constructor uses it
    // as a local.
    Names(const WeightStore& store, std::string prefix) : store_(store), prefix_(std::move(prefix)) {}

    Tensor tensor(const std::string& name, const std::vector<int64_t>& shape) {
        check(name, shape);
        return store_.tensor(prefix_ + name);
    }
    std::vector<float> values(const std::string& name, const std::vector<int64_t>& shape) {
        return tensor(name, shape).values();
    }
    Matrix matrix(const std::string& name, int64_t rows, int64_t cols) {
        check(name, {rows, cols});
        return store_.matrix(prefix_ + name);
    }
    // Names the stored model has but decoding does not need.
    void allow(const std::string& name) { claimed_.insert(prefix_ + name); }

    // Has to run after the last lookup, or tensors still to be loaded would be reported as
    // unknown. Names outside the prefix are passed over, so other parts of a model may share the
    // store.
    void refuse_unclaimed() const {
        for (const auto& name : store_.names()) {
            if (name.rfind(prefix_, 0) == 0 && claimed_.count(name) == 0) {
                throw ModelLoadError("Sprach-Tokenizer: unbekannte Stufe im Decoder: " + name);
            }
        }
    }

private:
    // Both lookups go through here, which turns a missing tensor or a different shape into an
    // error with the full name before data is fetched. Shapes have to match exactly, including
    // dimensions of 1.
    void check(const std::string& name, const std::vector<int64_t>& want) {
        const std::string full = prefix_ + name;
        claimed_.insert(full);
        if (!store_.contains(full)) throw ModelLoadError("Sprach-Tokenizer-Gewicht fehlt: " + full);
        const auto& got = store_.entry(full).shape;
        if (got != want) {
            throw ModelLoadError("Sprach-Tokenizer-Gewicht " + full + " hat die Form " + shape_text(got) + " statt " +
                                 shape_text(want) + ".");
        }
    }

    const WeightStore& store_;
    std::string prefix_;
    std::set<std::string> claimed_;
};

Matrix own_matrix(int64_t rows, int64_t cols, std::vector<float> values) {
    return Matrix::from_tensor(Tensor::from({rows, cols}, std::move(values)));
}

// A torch Conv1d weight (cout, cin, k) laid out (cout, k·cin) for the
// time-major product.
Conv dense_conv(Names& names, const std::string& p, int64_t cin, int64_t cout, int64_t k, int64_t dilation,
                bool bias) {
    const std::vector<float> w = names.values(p + "weight", {cout, cin, k});
    // Row o becomes one flat filter over k successive frames of cin channels, the order in which a
    // Signal stores them. With cin 2 and k 3, the weight for channel 1 at time 0 moves from place
    // 3 of its row to place 1.
    std::vector<float> laid(w.size());
    for (int64_t o = 0; o < cout; ++o)
        for (int64_t i = 0; i < cin; ++i)
            for (int64_t t = 0; t < k; ++t)
                laid[static_cast<size_t>((o * k + t) * cin + i)] = w[static_cast<size_t>((o * cin + i) * k + t)];
    Conv c;
    c.cin = cin;
    c.cout = cout;
    c.kernel = k;
    c.dilation = dilation;
    c.weight = own_matrix(cout, k * cin, std::move(laid));
    // Without a bias the vector stays empty.
    if (bias) c.bias = names.values(p + "bias", {cout});
    return c;
}

Conv depthwise_conv(Names& names, const std::string& p, int64_t channels, int64_t k) {
    const std::vector<float> w = names.values(p + "weight", {channels, 1, k});
    Conv c;
    c.cin = c.cout = c.groups = channels;
    c.kernel = k;
    // Time comes first here too: the weights of all channels for one time step lie side by side,
    // like the channels of a frame.
    c.depthwise_weight.resize(w.size());
    for (int64_t ch = 0; ch < channels; ++ch)
        for (int64_t t = 0; t < k; ++t)
            c.depthwise_weight[static_cast<size_t>(t * channels + ch)] = w[static_cast<size_t>(ch * k + t)];
    c.bias = names.values(p + "bias", {channels});
    return c;
}

CodecDecoder::CausalConv causal(Conv conv) {
    CodecDecoder::CausalConv c{std::move(conv), {}};
    // Sizes the history for this kernel; with a history of zero frames the operator would carry
    // nothing over to the next call.
    c.reset();
    return c;
}

// A torch ConvTranspose1d weight (cin, cout, k) laid out (k·cout, cin).
CodecDecoder::CausalTransConv trans_conv(Names& names, const std::string& p, int64_t cin, int64_t cout, int64_t k,
                                         int64_t stride) {
    const std::vector<float> w = names.values(p + "weight", {cin, cout, k});
    // Each row belongs to one output time and channel and each column to an input channel, so
    // multiplying by one input frame yields its k output frames.
    std::vector<float> laid(w.size());
    for (int64_t i = 0; i < cin; ++i)
        for (int64_t o = 0; o < cout; ++o)
            for (int64_t t = 0; t < k; ++t)
                laid[static_cast<size_t>((t * cout + o) * cin + i)] = w[static_cast<size_t>((i * cout + o) * k + t)];
    CodecDecoder::CausalTransConv c;
    c.conv.cin = cin;
    c.conv.cout = cout;
    c.conv.kernel = k;
    c.conv.stride = stride;
    c.conv.transposed = true;
    c.conv.weight = own_matrix(k * cout, cin, std::move(laid));
    // Kept outside the convolution: overlapping frames are summed from two partial results, and a
    // bias inside it would be counted twice there.
    c.bias = names.values(p + "bias", {cout});
    c.reset();
    return c;
}

CodecDecoder::SnakeBeta snake_beta(Names& names, const std::string& p, int64_t channels) {
    CodecDecoder::SnakeBeta s;
    s.freq = names.values(p + "alpha", {channels});
    // The parameters are stored as logarithms, so a stored 0 stands for a frequency of 1.
    for (float& a : s.freq) a = std::exp(a);
    s.inverse = names.values(p + "beta", {channels});
    // Turned into a reciprocal once, so that the activation can multiply. The small constant
    // avoids a division by zero when exp underflows for a very negative value.
    for (float& b : s.inverse) b = 1.0f / (std::exp(b) + 1e-9f);
    return s;
}

tts::neural::Linear linear(Names& names, const std::string& p, int64_t in, int64_t out, bool bias) {
    Matrix w = names.matrix(p + "weight", out, in);
    // An empty tensor stands for no bias.
    return tts::neural::Linear(std::move(w), bias ? names.tensor(p + "bias", {out}) : Tensor{});
}

Tensor as_tensor(const Signal& x) { return Tensor::from({1, x.frames, x.channels}, x.data); }

Signal as_signal(const Tensor& t) { return Signal{t.dim(1), t.dim(2), t.values()}; }

// The shape (1, 1, n) lets one factor per channel broadcast over every frame.
Tensor scale_of(const std::vector<float>& s) { return Tensor::from({1, 1, static_cast<int64_t>(s.size())}, s); }

// The exact form with erf, not the tanh approximation; the constant is 1/sqrt(2). An input of 1
// gives about 0.841.
float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }

// body(t) for every frame t of [0, frames), in chunks over the pool: the
// later stages hold megabytes, too much for one thread's pass.
template <class Body>
void in_parallel(int64_t frames, Body&& body) {
    // Ranges may run on different threads, so body may write only to data belonging to its own
    // frame t.
    tts::neural::parallel_ranges(frames, 256, [&](int64_t begin, int64_t end) {
        for (int64_t t = begin; t < end; ++t) body(t);
    });
}

}  // namespace

// Every stage multiplies the number of frames by its stride: ratios 2, 2 and rates 8, 5, 4, 3 give
// 4 * 480 = 1920.
int64_t CodecConfig::samples_per_frame() const {
    int64_t n = 1;
    for (const int64_t r : upsampling_ratios) n *= r;
    for (const int64_t r : upsample_rates) n *= r;
    return n;
}

CodecConfig parse_codec_config(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("decoder_config") || !j["decoder_config"].is_object()) {
        throw ModelLoadError("Sprach-Tokenizer: config.json hat kein Objekt decoder_config.");
    }
    const nlohmann::json& c = j["decoder_config"];
    CodecConfig cfg;
    cfg.codebook_size = positive(c, "codebook_size");
    cfg.codebook_dim = positive(c, "codebook_dim");
    cfg.num_quantizers = positive(c, "num_quantizers");
    // An absent key keeps the default of the struct, but unlike head_dim an explicit null is
    // refused.
    if (c.contains("num_semantic_quantizers")) cfg.num_semantic_quantizers = positive(c, "num_semantic_quantizers");
    cfg.latent_dim = positive(c, "latent_dim");
    cfg.hidden_size = positive(c, "hidden_size");
    cfg.intermediate_size = positive(c, "intermediate_size");
    cfg.num_hidden_layers = positive(c, "num_hidden_layers");
    cfg.num_attention_heads = positive(c, "num_attention_heads");
    cfg.num_key_value_heads = positive(c, "num_key_value_heads");
    // Without its own entry a head gets an equal share of the hidden size: 512 over 16 heads is
    // 32.
    cfg.head_dim = c.contains("head_dim") && !c["head_dim"].is_null() ? positive(c, "head_dim")
                                                                      : cfg.hidden_size / cfg.num_attention_heads;
    cfg.rms_norm_eps = real(c, "rms_norm_eps", cfg.rms_norm_eps);
    cfg.rope_theta = real(c, "rope_theta", cfg.rope_theta);
    cfg.sliding_window = positive(c, "sliding_window");
    cfg.decoder_dim = positive(c, "decoder_dim");
    cfg.upsampling_ratios = stages(c, "upsampling_ratios");
    cfg.upsample_rates = stages(c, "upsample_rates");

    // Codebook rows are half as wide as codebook_dim, and the constructor computes that width by
    // integer division.
    if (cfg.codebook_dim % 2 != 0) config_error("codebook_dim", "muss gerade sein.");
    // Leaves at least one quantizer for the acoustic sum.
    if (cfg.num_semantic_quantizers >= cfg.num_quantizers) {
        config_error("num_semantic_quantizers", "muss kleiner als num_quantizers sein.");
    }
    // Each key/value head serves a whole group of query heads, for example 16 query heads on 4
    // shared ones.
    if (cfg.num_attention_heads % cfg.num_key_value_heads != 0) {
        config_error("num_key_value_heads", "muss num_attention_heads teilen.");
    }
    // Rotary embedding turns the values of a head in pairs.
    if (cfg.head_dim % 2 != 0) config_error("head_dim", "muss gerade sein.");
    // transformer() applies silu unconditionally, so another activation would give wrong sound
    // without an error. An absent key is accepted.
    if (c.contains("hidden_act") && c["hidden_act"] != "silu") {
        config_error("hidden_act", "wird nicht unterstuetzt: " + c["hidden_act"].dump() + ".");
    }
    // The attention projections are loaded without a bias.
    if (c.contains("attention_bias") && c["attention_bias"] != false) {
        config_error("attention_bias", "wird nicht unterstuetzt.");
    }
    // Each upsampling block halves the channels, so four rates need a multiple of 16: 1536 ends at
    // 96. The length is tested first to keep the shift within 64 bits.
    if (cfg.upsample_rates.size() >= 62 || cfg.decoder_dim % (int64_t{1} << cfg.upsample_rates.size()) != 0) {
        config_error("decoder_dim", "ist nicht durch 2^" + std::to_string(cfg.upsample_rates.size()) + " teilbar.");
    }
    // Comes last, because the product needs both lists to be read and checked.
    const int64_t product = cfg.samples_per_frame();
    if (product != kSamplesPerFrame) {
        config_error("upsample_rates", "ergibt mit upsampling_ratios " + std::to_string(product) + " statt " +
                                           std::to_string(kSamplesPerFrame) + " Abtastwerte je Frame.");
    }
    return cfg;
}

// ---- streaming pieces ----------------------------------------------------

Signal CodecDecoder::CausalConv::operator()(const Signal& x) {
    // The copies below use the channel count of x on a history laid out for conv.cin, so the two
    // have to agree.
    if (x.channels != conv.cin) {
        throw ShapeError("causal convolution of " + std::to_string(conv.cin) + " channels given " +
                         std::to_string(x.channels));
    }
    // Has to run before the history is overwritten, since this block's first outputs still depend
    // on the old frames.
    Signal y = tts::neural::conv1d_after(conv, history, x);
    // The last `span` frames of history and x together are the next call's history.
    const int64_t span = history.frames;
    // A kernel of 1 looks at no earlier frame and has nothing to keep.
    if (span > 0) {
        const auto C = static_cast<size_t>(x.channels);
        if (x.frames >= span) {
            // The block alone covers the whole span, so nothing of the old history survives.
            std::memcpy(history.data.data(), x.data.data() + (x.frames - span) * x.channels, span * C * sizeof(float));
        } else {
            // For short blocks the history slides: with a span of 6 and 2 new frames, the last 4
            // old ones move to the front and the new ones fill places 4 and 5. The two ranges can
            // overlap, hence memmove.
            std::memmove(history.data.data(), history.data.data() + x.frames * x.channels,
                         (span - x.frames) * C * sizeof(float));
            std::memcpy(history.data.data() + (span - x.frames) * x.channels, x.data.data(), x.data.size() * sizeof(float));
        }
    }
    return y;
}

void CodecDecoder::CausalConv::reset() {
    // The number of earlier frames the kernel reaches back to: kernel 7 with dilation 9 needs 54.
    // Zeros stand for silence before the first block.
    const int64_t span = conv.dilation * (conv.kernel - 1);
    history = Signal{span, conv.cin, std::vector<float>(static_cast<size_t>(span * conv.cin), 0.0f)};
}

Signal CodecDecoder::CausalTransConv::operator()(const Signal& x) {
    Signal y = tts::neural::conv_transpose1d(conv, x);  // (T − 1)·s + k frames
    const int64_t C = conv.cout;
    // Adds what the previous block contributed to these first frames. The tail has kernel - stride
    // frames, which always fit, as even one input frame yields kernel frames.
    for (size_t i = 0; i < tail.data.size(); ++i) y.data[i] += tail.data[i];
    // Later input can still change whatever lies beyond T * stride. With 3 frames, stride 4 and
    // kernel 8, 16 frames come out: 12 are final and 4 become the tail.
    const int64_t keep = x.frames * conv.stride;
    // The rest is exactly as long as the tail, (T - 1) * s + k - T * s = k - s, and has to be
    // saved before the resize cuts it off.
    std::copy(y.data.begin() + keep * C, y.data.end(), tail.data.begin());
    y.data.resize(static_cast<size_t>(keep * C));
    y.frames = keep;
    // Only finished frames get the bias; the saved tail stays without it until it has been summed.
    in_parallel(keep, [&](int64_t t) {
        float* row = y.data.data() + t * C;
        for (int64_t c = 0; c < C; ++c) row[c] += bias[static_cast<size_t>(c)];
    });
    return y;
}

void CodecDecoder::CausalTransConv::reset() {
    // Zero when kernel and stride are equal, as in the upsample stages, where blocks do not
    // overlap. The kernel may not be smaller than the stride, or the size would be negative.
    const int64_t overlap = conv.kernel - conv.stride;
    tail = Signal{overlap, conv.cout, std::vector<float>(static_cast<size_t>(overlap * conv.cout), 0.0f)};
}

// Leaves x untouched for callers that still need it, such as block() with its input and the
// residual units with h.
Signal CodecDecoder::SnakeBeta::operator()(const Signal& x) const {
    return tts::neural::periodic_activation_of(freq, inverse, x);
}

// Chosen for temporaries, for instance the output of conv1 inside a residual unit, whose buffer
// can be handed over.
Signal CodecDecoder::SnakeBeta::operator()(Signal&& x) const {
    return tts::neural::periodic_activation(freq, inverse, std::move(x));
}

// ---- the network -----------------------------------------------------------

CodecDecoder::CodecDecoder(const CodecConfig& config, const WeightStore& store, const std::string& prefix)
    : config_(config) {
    Names names(store, prefix);
    const CodecConfig& c = config_;
    const int64_t half = c.codebook_dim / 2;
    const int64_t latent = c.latent_dim;

    // The tensor-name table, stage by stage in decoding order.
    for (int64_t q = 0; q < c.num_quantizers; ++q) {
        const bool semantic = q < c.num_semantic_quantizers;
        // Layer numbers start again at 0 in the second group: with one semantic quantizer, q = 1
        // is layer 0 of rvq_rest.
        const int64_t layer = semantic ? q : q - c.num_semantic_quantizers;
        const std::string p = std::string("quantizer.") + (semantic ? "rvq_first" : "rvq_rest") + ".vq.layers." +
                              std::to_string(layer) + "._codebook.";
        std::vector<float> sum = names.values(p + "embedding_sum", {c.codebook_size, half});
        const std::vector<float> usage = names.values(p + "cluster_usage", {c.codebook_size});
        for (int64_t r = 0; r < c.codebook_size; ++r) {
            // The file holds running sums and counts, and the codebook row is their quotient: a
            // sum of 6 with usage 3 gives 2. The floor keeps an unused row from being divided by
            // zero.
            const float u = std::max(usage[static_cast<size_t>(r)], 1e-5f);
            for (int64_t d = 0; d < half; ++d) sum[static_cast<size_t>(r * half + d)] /= u;
        }
        codebooks_.push_back(own_matrix(c.codebook_size, half, std::move(sum)));
    }
    semantic_proj_ = dense_conv(names, "quantizer.rvq_first.output_proj.", half, c.codebook_dim, 1, 1, false);
    acoustic_proj_ = dense_conv(names, "quantizer.rvq_rest.output_proj.", half, c.codebook_dim, 1, 1, false);
    // The encoder's side of the quantizer; decoding never uses it.
    names.allow("quantizer.rvq_first.input_proj.weight");
    names.allow("quantizer.rvq_rest.input_proj.weight");

    pre_conv_ = causal(dense_conv(names, "pre_conv.conv.", c.codebook_dim, latent, 3, 1, true));

    const std::string t = "pre_transformer.";
    input_proj_ = linear(names, t + "input_proj.", latent, c.hidden_size, true);
    // head_dim may be set freely, so these widths need not equal the hidden size; o_proj leads
    // back to it.
    const int64_t q_width = c.num_attention_heads * c.head_dim;
    const int64_t kv_width = c.num_key_value_heads * c.head_dim;
    for (int64_t i = 0; i < c.num_hidden_layers; ++i) {
        const std::string p = t + "layers." + std::to_string(i) + ".";
        TransformerLayer l;
        l.input_layernorm = names.tensor(p + "input_layernorm.weight", {c.hidden_size});
        l.post_attention_layernorm = names.tensor(p + "post_attention_layernorm.weight", {c.hidden_size});
        l.q_proj = linear(names, p + "self_attn.q_proj.", c.hidden_size, q_width, false);
        l.k_proj = linear(names, p + "self_attn.k_proj.", c.hidden_size, kv_width, false);
        l.v_proj = linear(names, p + "self_attn.v_proj.", c.hidden_size, kv_width, false);
        l.o_proj = linear(names, p + "self_attn.o_proj.", q_width, c.hidden_size, false);
        l.gate_proj = linear(names, p + "mlp.gate_proj.", c.hidden_size, c.intermediate_size, false);
        l.up_proj = linear(names, p + "mlp.up_proj.", c.hidden_size, c.intermediate_size, false);
        l.down_proj = linear(names, p + "mlp.down_proj.", c.intermediate_size, c.hidden_size, false);
        l.attn_scale = names.values(p + "self_attn_layer_scale.scale", {c.hidden_size});
        l.mlp_scale = names.values(p + "mlp_layer_scale.scale", {c.hidden_size});
        layers_.push_back(std::move(l));
    }
    norm_ = names.tensor(t + "norm.weight", {c.hidden_size});
    output_proj_ = linear(names, t + "output_proj.", c.hidden_size, latent, true);
    inv_freq_ = tts::neural::rope_inv_freq(c.head_dim, c.rope_theta);

    for (size_t i = 0; i < c.upsampling_ratios.size(); ++i) {
        const std::string p = "upsample." + std::to_string(i) + ".";
        const int64_t f = c.upsampling_ratios[i];
        // Kernel and stride are both f, so each input frame yields its own f output frames.
        upsample_convs_.push_back(trans_conv(names, p + "0.conv.", latent, latent, f, f));
        ConvNeXt b;
        b.dwconv = causal(depthwise_conv(names, p + "1.dwconv.conv.", latent, 7));
        b.norm_weight = names.values(p + "1.norm.weight", {latent});
        b.norm_bias = names.values(p + "1.norm.bias", {latent});
        b.pwconv1 = linear(names, p + "1.pwconv1.", latent, 4 * latent, true);
        b.pwconv2 = linear(names, p + "1.pwconv2.", 4 * latent, latent, true);
        b.gamma = names.values(p + "1.gamma", {latent});
        convnexts_.push_back(std::move(b));
    }

    input_conv_ = causal(dense_conv(names, "decoder.0.conv.", latent, c.decoder_dim, 7, 1, true));
    // Follows the current channel count, which each block halves and the final layers take over.
    int64_t dim = c.decoder_dim;
    for (size_t i = 0; i < c.upsample_rates.size(); ++i) {
        // Number 0 is the input convolution, so the blocks start at 1.
        const std::string p = "decoder." + std::to_string(i + 1) + ".block.";
        const int64_t r = c.upsample_rates[i];
        const int64_t out = dim / 2;
        Block b;
        b.act = snake_beta(names, p + "0.", dim);
        b.up = trans_conv(names, p + "1.conv.", dim, out, 2 * r, r);
        // Inside a block 0 is the activation and 1 the upsampling, which leaves 2, 3 and 4 for the
        // residual units.
        int unit = 2;
        // With kernel 7 these dilations need histories of 6, 18 and 54 frames.
        for (const int64_t dilation : {1, 3, 9}) {
            const std::string u = p + std::to_string(unit++) + ".";
            ResidualUnit ru;
            ru.act1 = snake_beta(names, u + "act1.", out);
            ru.conv1 = causal(dense_conv(names, u + "conv1.conv.", out, out, 7, dilation, true));
            ru.act2 = snake_beta(names, u + "act2.", out);
            ru.conv2 = causal(dense_conv(names, u + "conv2.conv.", out, out, 1, 1, true));
            b.units.push_back(std::move(ru));
        }
        blocks_.push_back(std::move(b));
        dim = out;
    }
    // The final layers are numbered after the blocks: with four rates the activation is 5 and the
    // convolution 6.
    const std::string last = "decoder." + std::to_string(c.upsample_rates.size() + 1) + ".";
    const std::string conv = "decoder." + std::to_string(c.upsample_rates.size() + 2) + ".conv.";
    final_act_ = snake_beta(names, last, dim);
    final_conv_ = causal(dense_conv(names, conv, dim, 1, 7, 1, true));
    names.refuse_unclaimed();
}

// Checks and sums without touching the streaming state, so refused codes leave the stream where it
// was.
Signal CodecDecoder::quantized(const Tensor& codes) const {
    const CodecConfig& c = config_;
    if (codes.dtype() != tts::neural::DType::I32 || codes.rank() != 3 || codes.dim(0) != 1 ||
        codes.dim(1) != c.num_quantizers || codes.dim(2) < 1) {
        throw ShapeError("codec decoding needs int32 codes (1, " + std::to_string(c.num_quantizers) + ", T ≥ 1), got " +
                         codes.shape().to_string());
    }
    const int64_t T = codes.dim(2);
    const int64_t half = c.codebook_dim / 2;
    // Two sums are kept because the semantic and acoustic parts pass through different projections
    // before they are added.
    Signal semantic{T, half, std::vector<float>(static_cast<size_t>(T * half), 0.0f)};
    Signal acoustic = semantic;
    std::vector<float> row(static_cast<size_t>(half));
    for (int64_t q = 0; q < c.num_quantizers; ++q) {
        Signal& sum = q < c.num_semantic_quantizers ? semantic : acoustic;
        for (int64_t t = 0; t < T; ++t) {
            // Codes are stored quantizer by quantizer, each with T entries in a row.
            const int32_t code = codes.ints()[q * T + t];
            // Checked before the row is read, since the code is used directly as a row index.
            if (code < 0 || code >= c.codebook_size) {
                throw std::out_of_range("Codec-Code " + std::to_string(code) + " in Gruppe " + std::to_string(q) +
                                        " liegt außerhalb von 0.." + std::to_string(c.codebook_size - 1) + ".");
            }
            codebooks_[static_cast<size_t>(q)].row_f32(code, row.data());
            float* dst = sum.data.data() + t * half;
            for (int64_t d = 0; d < half; ++d) dst[d] += row[static_cast<size_t>(d)];
        }
    }
    Signal out = tts::neural::conv1d(semantic_proj_, semantic);
    const Signal rest = tts::neural::conv1d(acoustic_proj_, acoustic);
    for (size_t i = 0; i < out.data.size(); ++i) out.data[i] += rest.data[i];
    return out;
}

// Advances the stored history like a full step, so frames passed in here count as part of the
// stream.
Signal CodecDecoder::pre_conv(const Signal& x) { return pre_conv_(x); }

Tensor CodecDecoder::attention_window(TransformerLayer& l, const Tensor& x) {
    const CodecConfig& c = config_;
    const int64_t T = x.dim(1);
    const int64_t hd = c.head_dim;
    // Goes from (1, T, n * hd) to (1, n, T, hd), so that axis 2 is time for the cache and the
    // windows below.
    auto heads = [&](const Tensor& y, int64_t n) { return tts::neural::transpose_0213(y.reshape({1, T, n, hd})); };
    const Tensor q = tts::neural::rope(heads(l.q_proj(x), c.num_attention_heads), position_, inv_freq_);
    const Tensor k = tts::neural::rope(heads(l.k_proj(x), c.num_key_value_heads), position_, inv_freq_);
    const Tensor v = heads(l.v_proj(x), c.num_key_value_heads);
    // Cached keys were already rotated at their absolute positions, so just the new ones go
    // through rope before being appended.
    const Tensor keys = l.keys.empty() ? k : tts::neural::concatenate({l.keys, k}, 2);
    const Tensor values = l.values.empty() ? v : tts::neural::concatenate({l.values, v}, 2);
    const int64_t S = keys.dim(2);
    const int64_t held = S - T;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // Query j sees the window of positions (p − window, p]; each row gets a
    // view of just its window, so nothing is copied or masked.
    std::vector<Tensor> rows;
    rows.reserve(static_cast<size_t>(T));
    for (int64_t j = 0; j < T; ++j) {
        // Includes the query's own position and no later one. With a window of 72 and 71 frames
        // held, query 0 sees entries 0 to 71 and query 1 sees 1 to 72.
        const int64_t end = held + j + 1;
        const int64_t begin = std::max<int64_t>(0, end - c.sliding_window);
        tts::neural::KVView kv = tts::neural::KVView::of(keys);
        tts::neural::KVView vv = tts::neural::KVView::of(values);
        // Skips begin rows of hd values; together with the shorter length this leaves the window
        // alone in view.
        kv.data += begin * hd;
        vv.data += begin * hd;
        kv.len = vv.len = end - begin;
        rows.push_back(tts::neural::attention(tts::neural::slice_axis(q, 2, j, j + 1), kv, vv, scale, tts::neural::Mask::None));
    }
    const Tensor o = tts::neural::transpose_0213(rows.size() == 1 ? rows[0] : tts::neural::concatenate(rows, 2));
    // The next query adds its own position, so window - 1 earlier ones are enough. This bounds the
    // cache however long the stream runs.
    const int64_t keep = std::min(S, c.sliding_window - 1);
    // A window of 1 needs no past, and empty tensors make the next call skip the concatenation.
    if (keep == 0) {
        l.keys = Tensor{};
        l.values = Tensor{};
    } else {
        l.keys = tts::neural::slice_axis(keys, 2, S - keep, S);
        l.values = tts::neural::slice_axis(values, 2, S - keep, S);
    }
    return l.o_proj(o.reshape({1, T, c.num_attention_heads * hd}));
}

Signal CodecDecoder::transformer(const Signal& x) {
    const float eps = static_cast<float>(config_.rms_norm_eps);
    Tensor h = input_proj_(as_tensor(x));
    for (TransformerLayer& l : layers_) {
        // The norm is applied to the input of the sublayer, while h itself goes around it and
        // receives the scaled result.
        const Tensor a = attention_window(l, tts::neural::rms_norm(h, l.input_layernorm, eps));
        h = tts::neural::add(h, tts::neural::mul(a, scale_of(l.attn_scale)));
        const Tensor n = tts::neural::rms_norm(h, l.post_attention_layernorm, eps);
        const Tensor m = l.down_proj(tts::neural::mul(tts::neural::silu(l.gate_proj(n)), l.up_proj(n)));
        h = tts::neural::add(h, tts::neural::mul(m, scale_of(l.mlp_scale)));
    }
    // Moves on after the loop because each layer has to rotate this block from the same start
    // position.
    position_ += x.frames;
    return as_signal(output_proj_(tts::neural::rms_norm(h, norm_, eps)));
}

Signal CodecDecoder::upsample(size_t index, const Signal& x) {
    // Kept whole until the end, where the processed branch is added to it. An index without a
    // stage throws here, before any state changes.
    const Signal up = upsample_convs_.at(index)(x);
    ConvNeXt& b = convnexts_.at(index);
    Signal h = b.dwconv(up);
    const int64_t C = h.channels;
    // Normalises each frame over its own channels, so the result does not depend on how the stream
    // is cut into blocks. Mean and variance are summed in double to limit rounding.
    for (int64_t t = 0; t < h.frames; ++t) {
        float* row = h.data.data() + t * C;
        double mean = 0.0;
        for (int64_t c = 0; c < C; ++c) mean += row[c];
        mean /= static_cast<double>(C);
        double var = 0.0;
        for (int64_t c = 0; c < C; ++c) var += (row[c] - mean) * (row[c] - mean);
        const double inv = 1.0 / std::sqrt(var / static_cast<double>(C) + kConvNeXtNormEps);
        for (int64_t c = 0; c < C; ++c) {
            row[c] = static_cast<float>((row[c] - mean) * inv) * b.norm_weight[static_cast<size_t>(c)] +
                     b.norm_bias[static_cast<size_t>(c)];
        }
    }
    Tensor y = b.pwconv1(as_tensor(h));
    for (int64_t i = 0; i < y.numel(); ++i) y.data()[i] = gelu(y.data()[i]);
    y = b.pwconv2(y);
    Signal out = up;
    const float* yd = y.data();
    for (int64_t t = 0; t < out.frames; ++t) {
        float* row = out.data.data() + t * C;
        // gamma weighs the branch per channel before it joins the unprocessed signal.
        for (int64_t c = 0; c < C; ++c) row[c] += b.gamma[static_cast<size_t>(c)] * yd[t * C + c];
    }
    return out;
}

Signal CodecDecoder::decoder_input(const Signal& x) { return input_conv_(x); }

Signal CodecDecoder::block(size_t index, const Signal& x) {
    Block& b = blocks_.at(index);
    // Here the channel count halves and the frame count grows by the stage's rate; the units after
    // it keep both.
    Signal h = b.up(b.act(x));
    for (ResidualUnit& u : b.units) {
        // h is only read on this path, so it can take the sum in place afterwards. Its causal
        // convolutions return as many frames as they receive, and both signals line up row by row.
        const Signal y = u.conv2(u.act2(u.conv1(u.act1(h))));
        const int64_t C = h.channels;
        in_parallel(h.frames, [&](int64_t t) {
            float* row = h.data.data() + t * C;
            const float* add = y.data.data() + t * C;
            for (int64_t c = 0; c < C; ++c) row[c] += add[c];
        });
    }
    return h;
}

std::vector<float> CodecDecoder::output(const Signal& x) {
    Signal y = final_conv_(final_act_(x));
    // Limits overshoot to the sample range; 1.2 becomes 1.
    for (float& v : y.data) v = std::clamp(v, -1.0f, 1.0f);
    // The move has to be explicit, because a member of a local object is not moved on return by
    // itself.
    return std::move(y.data);
}

// Takes codes of shape (1, quantizers, T) and returns T * 1920 samples, so 5 frames give 9600.
// Each stage feeds the next and updates its own state once, so a block must not be passed twice.
Tensor CodecDecoder::streaming_step(const Tensor& codes) {
    Signal h = transformer(pre_conv(quantized(codes)));
    for (size_t i = 0; i < upsample_convs_.size(); ++i) h = upsample(i, h);
    h = decoder_input(h);
    for (size_t i = 0; i < blocks_.size(); ++i) h = block(i, h);
    std::vector<float> samples = output(h);
    const auto n = static_cast<int64_t>(samples.size());
    return Tensor::from({1, 1, n}, std::move(samples));
}

// Has to cover every part that remembers earlier input; one left out would let the end of the
// previous sequence sound into the next.
void CodecDecoder::reset_streaming_state() {
    pre_conv_.reset();
    for (TransformerLayer& l : layers_) {
        l.keys = Tensor{};
        l.values = Tensor{};
    }
    // Belongs with the emptied caches: new keys have to start at position 0 again.
    position_ = 0;
    for (auto& u : upsample_convs_) u.reset();
    for (auto& b : convnexts_) b.dwconv.reset();
    input_conv_.reset();
    for (Block& b : blocks_) {
        b.up.reset();
        for (ResidualUnit& u : b.units) {
            u.conv1.reset();
            u.conv2.reset();
        }
    }
    final_conv_.reset();
}

}  // namespace orvane::tts::qwen
