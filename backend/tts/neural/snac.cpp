/*
 * Turns lists of codebook indices into audio samples in [-1, 1] with a convolutional decoder.
 * Construction checks the config, folds weight norm and re-lays the weights for time-major
 * signals; after that the decoder's own methods are const, and the caller's noise source is the
 * only state that advances. A decode looks up and sums the code levels into a latent, widens it
 * through the input convolutions, upsamples it block by block and squeezes the last channel with
 * tanh. The free convolution and activation functions below carry all of these stages and can also
 * run over a streamed signal with its history.
 */
#include "tts/neural/snac.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>

#include "tts/neural/compute_pool.h"
#include "tts/neural/model_json.h"

namespace orvane::tts::neural {

namespace {

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t d = 0; d < shape.size(); ++d) s += (d ? ", " : "") + std::to_string(shape[d]);
    return s + "]";
}

// Scans linearly and returns the first match, or null when the name is absent. The pointer refers
// into `weights`, so it must not outlive that dictionary.
const StoredTensor* find(const StateDict& weights, const std::string& name) {
    for (const auto& [key, tensor] : weights) {
        if (key == name) return &tensor;
    }
    return nullptr;
}

const StoredTensor& require(const StateDict& weights, const std::string& name, const std::vector<int64_t>& shape) {
    const StoredTensor* t = find(weights, name);
    if (!t) throw SnacError("SNAC weights lack '" + name + "'");
    // The shape must match exactly, including axes of length 1, because the callers index the flat
    // values from the expected shape without further bounds checks.
    if (t->shape != shape) {
        throw SnacError("SNAC weight '" + name + "' has shape " + shape_text(t->shape) + ", expected " + shape_text(shape));
    }
    return *t;
}

// The layer's weight with weight norm folded: g · v / ‖v‖, the norm taken
// over everything but the first axis, as torch's weight_norm does by default.
std::vector<float> folded_weight(const StateDict& weights, const std::string& prefix, const std::vector<int64_t>& shape) {
    const std::vector<int64_t> g_shape = {shape[0], 1, 1};
    const StoredTensor* g = find(weights, prefix + "weight_g");
    const StoredTensor* v = find(weights, prefix + "weight_v");
    std::string g_name = prefix + "weight_g", v_name = prefix + "weight_v";
    // The two names of a pair are looked up together. If only one half is present, the fallback is
    // not taken and the require calls below report the missing half by its name.
    if (!g && !v) {
        g_name = prefix + "parametrizations.weight.original0";
        v_name = prefix + "parametrizations.weight.original1";
        g = find(weights, g_name);
        v = find(weights, v_name);
    }
    // With neither naming style present the layer is taken as already folded, and the plain weight
    // is returned unchanged.
    if (!g && !v) return require(weights, prefix + "weight", shape).values;
    g = &require(weights, g_name, g_shape);
    v = &require(weights, v_name, shape);
    std::vector<float> w(v->values.size());
    const size_t slice = w.size() / static_cast<size_t>(shape[0]);
    for (size_t d = 0; d < static_cast<size_t>(shape[0]); ++d) {
        // The squares are summed in double so that long slices lose little precision. For a slice
        // v = (3, 4) with g = 10 the norm is 5, the scale 2 and the folded slice (6, 8).
        double sq = 0;
        for (size_t i = 0; i < slice; ++i) sq += static_cast<double>(v->values[d * slice + i]) * v->values[d * slice + i];
        const double scale = g->values[d] / std::sqrt(sq);
        for (size_t i = 0; i < slice; ++i) w[d * slice + i] = static_cast<float>(v->values[d * slice + i] * scale);
    }
    return w;
}

std::vector<float> load_alpha(const StateDict& weights, const std::string& name, int64_t channels) {
    return require(weights, name, {1, channels, 1}).values;
}

Matrix owned_matrix(std::vector<float> values, int64_t rows, int64_t cols) {
    auto buffer = std::make_shared<std::vector<float>>(std::move(values));
    // The shared_ptr uses the aliasing form: it points at the floats but owns the whole vector, so
    // the storage lives as long as a copy of this pointer does.
    return Matrix(WeightType::F32, rows, cols, buffer->data(), std::shared_ptr<const void>(buffer, buffer->data()));
}

void add_bias(const std::vector<float>& bias, Signal& y) {
    if (bias.empty()) return;
    parallel_ranges(y.frames, 1024, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t) {
            float* row = y.data.data() + t * y.channels;
            for (int64_t c = 0; c < y.channels; ++c) row[c] += bias[static_cast<size_t>(c)];
        }
    });
}

// sin² through its period π: r = u − nπ in [−π/2, π/2] (π split in two for
// the reduction) and an odd polynomial to r¹¹, accurate to about 1e−7. It is
// written branch-free so that the loop over channels vectorises.
inline float sin_squared(float u) {
    // Adding 1.5 · 2²³ pushes the float into a range where neighbours are 1 apart, so the sum
    // rounds to an integer and the subtraction recovers it as n. For u = 3.5, u/π is about 1.11
    // and n is 1. Compiling with reassociation of floats allowed could cancel the pair and break
    // this.
    const float n = (u * 0.318309886f + 12582912.0f) - 12582912.0f;
    // The first constant is π rounded to float, which is slightly too large; the second term gives
    // back that excess for each of the n periods.
    const float r = (u - n * 3.14159274101f) + n * 8.74227766e-8f;
    const float r2 = r * r;
    const float s =
        r * (1.0f + r2 * (-1.66666667e-1f + r2 * (8.33333333e-3f + r2 * (-1.98412698e-4f +
                                                                         r2 * (2.75573192e-6f + r2 * -2.50521084e-8f)))));
    // sin(u) and sin(r) differ at most in sign, by (−1)ⁿ, and squaring removes it, so the parity
    // of n needs no handling. For u = 3.5, r is about 0.358 and both squares are about 0.123.
    return s * s;
}

}  // namespace

SnacConfig SnacConfig::from_json(const nlohmann::json& j) {
    if (!j.is_object()) throw SnacError("SNAC config.json is not a JSON object");
    SnacConfig c;
    // A key that is absent or null leaves the field at its default. A value of the wrong type
    // makes get throw, which the catch below turns into a SnacError.
    auto take = [&](const char* key, auto& field) {
        if (j.contains(key) && !j[key].is_null()) field = j[key].get<std::remove_reference_t<decltype(field)>>();
    };
    try {
        take("decoder_dim", c.decoder_dim);
        take("decoder_rates", c.decoder_rates);
        take("codebook_size", c.codebook_size);
        take("codebook_dim", c.codebook_dim);
        take("vq_strides", c.vq_strides);
        take("noise", c.noise);
        take("depthwise", c.depthwise);
        // Read as a plain integer into the optional, so that absent and null both leave it empty.
        // The decoder's constructor refuses a config where it is set.
        if (j.contains("attn_window_size") && !j["attn_window_size"].is_null()) {
            c.attn_window_size = j["attn_window_size"].get<int64_t>();
        }
    } catch (const nlohmann::json::exception& e) {
        throw SnacError(std::string("SNAC config.json: ") + e.what());
    }
    return c;
}

uint64_t SeededNoise::next() {
    // The state itself only moves by a fixed step; the mixing below works on a copy. The sequence
    // therefore depends on nothing but the seed and the number of calls so far.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// An odd count still draws a full pair and drops its second value. Filling 3 values and then 1
// thus consumes six draws where filling 4 consumes four, so repeating a decode exactly needs the
// same sequence of counts as well as the same seed.
void SeededNoise::fill(float* out, int64_t count) {
    for (int64_t i = 0; i < count; i += 2) {
        // Two uniforms in (0, 1], one pair of normals.
        const double u1 = (static_cast<double>(next() >> 11) + 1.0) * 0x1.0p-53;
        // Only u1 has 1 added before scaling, since its logarithm must stay finite. u2 is just an
        // angle and may be 0, so it lies in [0, 1). Separate statements fix which draw feeds
        // which.
        const double u2 = static_cast<double>(next() >> 11) * 0x1.0p-53;
        const double radius = std::sqrt(-2.0 * std::log(u1));
        out[i] = static_cast<float>(radius * std::cos(2.0 * M_PI * u2));
        if (i + 1 < count) out[i + 1] = static_cast<float>(radius * std::sin(2.0 * M_PI * u2));
    }
}

// Stride, dilation and padding keep their defaults of 1, 1 and 0; a caller that needs others sets
// them on the returned value. One channel with one group takes the dense path, because that case
// is tested first.
Conv load_conv(const StateDict& weights, const std::string& prefix, int64_t cin, int64_t cout, int64_t kernel,
               int64_t groups, bool has_bias) {
    Conv conv;
    conv.cin = cin;
    conv.cout = cout;
    conv.kernel = kernel;
    conv.groups = groups;
    if (groups == 1) {
        const std::vector<float> w = folded_weight(weights, prefix, {cout, cin, kernel});
        // Moving the channel axis last makes each output's weights line up with a window of
        // consecutive time-major frames, so a convolution step becomes one dot product per output.
        // With cin = 2 and kernel = 3, the weight for input 1 at tap 0 moves from index 3 to index
        // 1.
        std::vector<float> laid(w.size());  // (cout, k, cin)
        for (int64_t o = 0; o < cout; ++o)
            for (int64_t i = 0; i < cin; ++i)
                for (int64_t k = 0; k < kernel; ++k)
                    laid[static_cast<size_t>((o * kernel + k) * cin + i)] = w[static_cast<size_t>((o * cin + i) * kernel + k)];
        conv.weight = owned_matrix(std::move(laid), cout, kernel * cin);
    } else if (groups == cin && cin == cout) {
        const std::vector<float> w = folded_weight(weights, prefix, {cout, 1, kernel});
        // Tap first, channel last: for one tap the weights of all channels are contiguous,
        // matching a signal row, and the inner loop of convolve multiplies the two element by
        // element.
        conv.depthwise_weight.resize(w.size());  // (k, channels)
        for (int64_t c = 0; c < cout; ++c)
            for (int64_t k = 0; k < kernel; ++k)
                conv.depthwise_weight[static_cast<size_t>(k * cout + c)] = w[static_cast<size_t>(c * kernel + k)];
    } else {
        throw SnacError("SNAC layer '" + prefix + "': grouped convolutions other than depthwise are not supported");
    }
    if (has_bias) conv.bias = require(weights, prefix + "bias", {cout}).values;
    return conv;
}

namespace {

// The frames of `before` followed by those of `x` as one time axis, so a
// streaming convolution reads its history and its new input without a copy
// that joins them.
struct Frames {
    const Signal* before;
    const Signal& x;
    int64_t count() const { return (before != nullptr ? before->frames : 0) + x.frames; }
    // The index counts from the first history frame and must lie in [0, count()); callers test it
    // first. Both parts are stepped with the channel count of `x`, which is why convolve insists
    // that the history has the same one.
    const float* row(int64_t s) const {
        const int64_t held = before != nullptr ? before->frames : 0;
        return s < held ? before->data.data() + s * x.channels : x.data.data() + (s - held) * x.channels;
    }
};

Signal convolve(const Conv& conv, const Frames& in) {
    const int64_t C = in.x.channels;
    if (C != conv.cin || (in.before != nullptr && in.before->channels != C)) {
        throw SnacError("convolution expects " + std::to_string(conv.cin) + " channels, got " + std::to_string(C));
    }
    const int64_t n_in = in.count();
    // Distance from the first to the last tap of a window. With kernel 7 and dilation 3 it is 18,
    // so padding 9 keeps 10 input frames at 10: (10 + 18 − 18 − 1) / 1 + 1.
    const int64_t span = conv.dilation * (conv.kernel - 1);
    const int64_t frames = (n_in + 2 * conv.padding - span - 1) / conv.stride + 1;
    // Input shorter than one window gives a count of zero or less, which is clamped, and the
    // result is an empty signal that still carries the output channel count.
    Signal y{std::max<int64_t>(frames, 0), conv.cout, {}};
    y.data.assign(static_cast<size_t>(y.frames * y.channels), 0.0f);
    if (y.frames == 0) return y;
    if (!conv.depthwise_weight.empty()) {
        parallel_ranges(y.frames, 256, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t) {
                float* out = y.data.data() + t * C;
                for (int64_t k = 0; k < conv.kernel; ++k) {
                    const int64_t src = t * conv.stride + k * conv.dilation - conv.padding;
                    // Taps that fall outside the input are skipped, which has the same effect as
                    // zero padding because the output row started at zero.
                    if (src < 0 || src >= n_in) continue;
                    const float* r = in.row(src);
                    const float* w = conv.depthwise_weight.data() + k * C;
                    for (int64_t c = 0; c < C; ++c) out[c] += w[c] * r[c];
                }
            }
        });
    } else if (conv.kernel == 1 && conv.stride == 1 && conv.padding == 0 && in.before == nullptr) {
        matmul_transposed(conv.weight, in.x.data.data(), in.x.frames, y.data.data());
    } else {
        // im2col in bounded chunks of frames, one matrix product per chunk;
        // the rows are gathered on the pool (a chunk is megabytes).
        const int64_t row = conv.kernel * C;
        // Bounds the scratch matrix to about 2²⁰ floats whatever the signal length, and to at
        // least one frame. For kernel 7 and 64 channels a row is 448 floats and a chunk 2340
        // frames.
        const int64_t chunk = std::max<int64_t>(1, (int64_t{1} << 20) / row);
        std::vector<float> cols;
        for (int64_t t0 = 0; t0 < y.frames; t0 += chunk) {
            const int64_t n = std::min(chunk, y.frames - t0);
            cols.resize(static_cast<size_t>(n * row));
            parallel_ranges(n, 32, [&](int64_t b, int64_t e) {
                for (int64_t t = b; t < e; ++t) {
                    for (int64_t k = 0; k < conv.kernel; ++k) {
                        float* dst = cols.data() + t * row + k * C;
                        const int64_t src = (t0 + t) * conv.stride + k * conv.dilation - conv.padding;
                        if (src < 0 || src >= n_in) {
                            // The scratch buffer is reused between chunks and resize does not
                            // clear it, so padded taps have to be written as zeros or they would
                            // hold samples of the previous chunk.
                            std::fill(dst, dst + C, 0.0f);
                        } else {
                            std::memcpy(dst, in.row(src), static_cast<size_t>(C) * sizeof(float));
                        }
                    }
                }
            });
            matmul_transposed(conv.weight, cols.data(), n, y.data.data() + t0 * conv.cout);
        }
    }
    add_bias(conv.bias, y);
    return y;
}

}  // namespace

Signal conv1d(const Conv& conv, const Signal& x) { return convolve(conv, Frames{nullptr, x}); }

Signal conv1d_after(const Conv& conv, const Signal& history, const Signal& x) {
    if (conv.padding != 0) throw SnacError("a convolution after its history has no padding");
    // Empty history is passed as null, so a default-made Signal with zero channels does not fail
    // the channel check. When the history holds dilation · (kernel − 1) frames, a stride-1 layer
    // returns exactly as many frames as `x` has.
    return convolve(conv, Frames{history.frames > 0 ? &history : nullptr, x});
}

Signal conv_transpose1d(const Conv& conv, const Signal& x) {
    if (x.channels != conv.cin) throw SnacError("transposed convolution expects " + std::to_string(conv.cin) + " channels");
    const int64_t K = conv.kernel, s = conv.stride, p = conv.padding, cout = conv.cout;
    const int64_t frames = (x.frames - 1) * s - 2 * p + K + conv.output_padding;
    // Z (frames_in × K·cout): every input frame's contribution per tap.
    std::vector<float> z(static_cast<size_t>(x.frames * K * cout));
    matmul_transposed(conv.weight, x.data.data(), x.frames, z.data());
    Signal y{std::max<int64_t>(frames, 0), cout, {}};
    y.data.assign(static_cast<size_t>(y.frames * cout), 0.0f);
    // Gathered per output frame, so the chunks never write the same row.
    parallel_ranges(y.frames, 256, [&](int64_t b, int64_t e) {
        for (int64_t o = b; o < e; ++o) {
            float* out = y.data.data() + o * cout;
            // Input frame t sends its tap k to output t · s + k − p, so the contributing taps are
            // those congruent to o + p modulo s. With s = 2, K = 4, p = 1 and o = 3, tap 0 comes
            // from input 4 / 2 = 2 and tap 2 from input 1.
            for (int64_t k = (o + p) % s; k < K; k += s) {
                const int64_t t = (o + p - k) / s;
                // Near either end some taps point before the first or past the last input frame
                // and contribute nothing.
                if (t < 0 || t >= x.frames) continue;
                const float* in = z.data() + (t * K + k) * cout;
                for (int64_t c = 0; c < cout; ++c) out[c] += in[c];
            }
        }
    });
    add_bias(conv.bias, y);
    return y;
}

Signal snake(const std::vector<float>& alpha, Signal x) {
    std::vector<float> inverse(alpha.size());
    // The small term keeps the inverse finite at alpha = 0. There sin² is 0 as well, so such a
    // channel passes through unchanged.
    for (size_t c = 0; c < alpha.size(); ++c) inverse[c] = 1.0f / (alpha[c] + 1e-9f);
    return periodic_activation(alpha, inverse, std::move(x));
}

Signal periodic_activation(const std::vector<float>& freq, const std::vector<float>& inverse, Signal x) {
    // `x` is passed both by reference and as the storage to write. Moving it empties only its data
    // vector; frames and channels are plain integers that stay readable through the reference, and
    // the callee relies on them.
    return periodic_activation_of(freq, inverse, x, std::move(x));
}

Signal periodic_activation_of(const std::vector<float>& freq, const std::vector<float>& inverse, const Signal& x) {
    return periodic_activation_of(freq, inverse, x, Signal{});
}

Signal periodic_activation_of(const std::vector<float>& freq, const std::vector<float>& inverse, const Signal& x,
                              Signal out) {
    const int64_t C = x.channels;
    if (static_cast<int64_t>(freq.size()) != C || static_cast<int64_t>(inverse.size()) != C) {
        throw SnacError("activation has " + std::to_string(freq.size()) + " channels, the signal " + std::to_string(C));
    }
    // `out` may be x's own storage (moved in): each row is computed aside
    // from its input and then written over it.
    const float* src = out.data.empty() ? x.data.data() : out.data.data();
    if (out.data.empty()) out.data.resize(static_cast<size_t>(x.frames * C));
    out.frames = x.frames;
    out.channels = C;
    parallel_ranges(x.frames, 256, [&](int64_t b, int64_t e) {
        // One scratch row per range keeps the threads apart. It also keeps the input row intact
        // until the second pass has reread it; writing results straight into an aliased row would
        // feed that pass already activated values.
        std::vector<float> next(static_cast<size_t>(C));
        for (int64_t t = b; t < e; ++t) {
            const float* in = src + t * C;
            for (int64_t c = 0; c < C; ++c) {
                next[static_cast<size_t>(c)] =
                    in[c] + inverse[static_cast<size_t>(c)] * sin_squared(freq[static_cast<size_t>(c)] * in[c]);
            }
            // The fast reduction holds for |u| < 2²² π; beyond it, the exact form.
            for (int64_t c = 0; c < C; ++c) {
                const float u = freq[static_cast<size_t>(c)] * in[c];
                // The comparison is negated so that NaN also takes this branch. The limit of 10⁶
                // stays well inside the range of the fast reduction, about 1.3 · 10⁷.
                if (!(std::fabs(u) < 1.0e6f)) {
                    const float sv = std::sin(u);
                    next[static_cast<size_t>(c)] = in[c] + inverse[static_cast<size_t>(c)] * sv * sv;
                }
            }
            std::memcpy(out.data.data() + t * C, next.data(), static_cast<size_t>(C) * sizeof(float));
        }
    });
    return out;
}

// Failures to read the config are rethrown as SnacError with the path in front. Exceptions from
// reading the state dictionary are not translated here.
SnacDecoder SnacDecoder::load(const std::filesystem::path& folder) {
    const auto config_path = folder / "config.json";
    nlohmann::json j;
    try {
        j = read_model_json(config_path);
    } catch (const ModelJsonError& e) {
        if (e.kind() == ModelJsonError::Kind::unreadable) throw SnacError(config_path.string() + ": cannot open");
        throw SnacError(config_path.string() + ": " + e.what());
    }
    return SnacDecoder(SnacConfig::from_json(j), read_state_dict(folder / "pytorch_model.bin"));
}

SnacDecoder::SnacDecoder(const SnacConfig& config, const StateDict& weights) : config_(config) {
    if (config_.attn_window_size) {
        throw SnacError("SNAC config 'attn_window_size' = " + std::to_string(*config_.attn_window_size) +
                        ": local attention is not supported");
    }
    int64_t hop = 1;
    for (int64_t r : config_.decoder_rates) {
        if (r < 1) throw SnacError("SNAC config 'decoder_rates' holds a rate below 1");
        hop *= r;
    }
    // samples_per_frame uses the fixed factor 512, so the upsampling rates must multiply to it, as
    // 8 · 8 · 4 · 2 does.
    if (hop != 512) throw SnacError("SNAC config 'decoder_rates' multiply to " + std::to_string(hop) + ", not 512");
    if (config_.vq_strides.empty()) throw SnacError("SNAC config 'vq_strides' is empty");
    for (int64_t s : config_.vq_strides) {
        // Each level's codes are repeated to fill the time grid of the first stride, which works
        // out only when every stride divides it. Strides 4, 2, 1 pass; 4, 3, 1 would not.
        if (s < 1 || config_.vq_strides[0] % s != 0) throw SnacError("SNAC config 'vq_strides' must divide its first stride");
    }
    const int64_t blocks = static_cast<int64_t>(config_.decoder_rates.size());
    // Channels halve in each block, by shifts that would silently drop a remainder. With 1024 and
    // four blocks they run 1024, 512, 256, 128, 64.
    if (config_.decoder_dim % (int64_t{1} << blocks) != 0) {
        throw SnacError("SNAC config 'decoder_dim' is not divisible by 2^" + std::to_string(blocks));
    }
    const std::string first_proj = "quantizer.quantizers.0.out_proj.";
    const StoredTensor* v0 = find(weights, first_proj + "weight_v");
    if (!v0) v0 = find(weights, first_proj + "parametrizations.weight.original1");
    if (!v0) v0 = find(weights, first_proj + "weight");
    if (!v0 || v0->shape.size() != 3) throw SnacError("SNAC weights lack '" + first_proj + "weight_v'");
    // The config has no field for the latent width, so it is read from the first axis, the output
    // channels, of the first projection. The loads below then hold the other quantizers to the
    // same width.
    latent_dim_ = v0->shape[0];

    const int64_t cd = config_.codebook_dim;
    for (size_t i = 0; i < config_.vq_strides.size(); ++i) {
        const std::string q = "quantizer.quantizers." + std::to_string(i) + ".";
        Quantizer quantizer;
        quantizer.codebook = owned_matrix(require(weights, q + "codebook.weight", {config_.codebook_size, cd}).values,
                                          config_.codebook_size, cd);
        quantizer.out_proj = load_conv(weights, q + "out_proj.", cd, latent_dim_, 1, 1, true);
        quantizer.stride = config_.vq_strides[i];
        quantizers_.push_back(std::move(quantizer));
    }

    // Running index of the layer names, so the loads from here on must keep the order of the
    // stored model. With depthwise input and four blocks, the input takes 0 and 1, the blocks 2 to
    // 5, the final alpha 6 and the final convolution 7.
    int m = 0;
    auto layer = [&](int index) { return "decoder.model." + std::to_string(index) + "."; };
    const int64_t channels = config_.decoder_dim;
    if (config_.depthwise) {
        Conv dw = load_conv(weights, layer(m++), latent_dim_, latent_dim_, 7, latent_dim_, true);
        dw.padding = 3;
        input_convs_.push_back(std::move(dw));
        input_convs_.push_back(load_conv(weights, layer(m++), latent_dim_, channels, 1, 1, true));
    } else {
        Conv c = load_conv(weights, layer(m++), latent_dim_, channels, 7, 1, true);
        c.padding = 3;
        input_convs_.push_back(std::move(c));
    }
    int64_t out_dim = channels;
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t in_dim = channels >> b;
        out_dim = channels >> (b + 1);
        const int64_t s = config_.decoder_rates[static_cast<size_t>(b)];
        const std::string p = layer(m++) + "block.";
        Block block;
        block.alpha = load_alpha(weights, p + "0.alpha", in_dim);
        {
            // The transposed weight is (cin, cout, k); laid out as (k·cout) × cin.
            const std::vector<float> w = folded_weight(weights, p + "1.", {in_dim, out_dim, 2 * s});
            // Here the first axis is the input channel, so folding took one norm per input
            // channel. The new order gives a row per pair of tap and output channel, which lets
            // conv_transpose1d get every contribution of an input frame from one product.
            std::vector<float> laid(w.size());
            for (int64_t i = 0; i < in_dim; ++i)
                for (int64_t o = 0; o < out_dim; ++o)
                    for (int64_t k = 0; k < 2 * s; ++k)
                        laid[static_cast<size_t>((k * out_dim + o) * in_dim + i)] = w[static_cast<size_t>((i * out_dim + o) * 2 * s + k)];
            block.up.cin = in_dim;
            block.up.cout = out_dim;
            block.up.kernel = 2 * s;
            block.up.stride = s;
            // Together with a kernel of 2s, this padding and the output padding make the block
            // lengthen its input by exactly s. For s = 8, (n − 1) · 8 − 8 + 16 = 8n; for the odd
            // rate 1, (n − 1) − 2 + 2 + 1 = n.
            block.up.padding = (s + 1) / 2;
            block.up.output_padding = s % 2;
            block.up.transposed = true;
            block.up.weight = owned_matrix(std::move(laid), 2 * s * out_dim, in_dim);
            block.up.bias = require(weights, p + "1.bias", {out_dim}).values;
        }
        // Indices 0 and 1 inside the block are its alpha and its transposed convolution. The
        // residual units follow at 3, 4 and 5 when there is a noise layer, and at 2, 3 and 4 when
        // there is none.
        int next = 2;
        if (config_.noise) block.noise = load_conv(weights, p + std::to_string(next++) + ".linear.", out_dim, out_dim, 1, 1, false);
        for (int64_t dilation : {1, 3, 9}) {
            const std::string r = p + std::to_string(next++) + ".block.";
            Residual unit;
            unit.dilation = dilation;
            unit.alpha1 = load_alpha(weights, r + "0.alpha", out_dim);
            unit.conv7 = load_conv(weights, r + "1.", out_dim, out_dim, 7, config_.depthwise ? out_dim : 1, true);
            unit.conv7.dilation = dilation;
            // Half the span of seven dilated taps, so the length does not change: at dilation 9
            // the span is 54 and each side gets 27.
            unit.conv7.padding = 3 * dilation;
            unit.alpha2 = load_alpha(weights, r + "2.alpha", out_dim);
            unit.conv1 = load_conv(weights, r + "3.", out_dim, out_dim, 1, 1, true);
            block.residuals.push_back(std::move(unit));
        }
        blocks_.push_back(std::move(block));
    }
    final_alpha_ = load_alpha(weights, layer(m++) + "alpha", out_dim);
    final_conv_ = load_conv(weights, layer(m++), out_dim, 1, 7, 1, true);
    final_conv_.padding = 3;
}

// With a first stride of 4 this is 2048, since one coarse code covers four latent frames of 512
// samples each.
int64_t SnacDecoder::samples_per_frame() const { return 512 * config_.vq_strides[0]; }

Signal SnacDecoder::latent(const std::vector<std::vector<int32_t>>& levels) const {
    if (levels.size() != quantizers_.size()) {
        throw SnacError("SNAC decode needs " + std::to_string(quantizers_.size()) + " code levels, got " + std::to_string(levels.size()));
    }
    const int64_t s0 = quantizers_[0].stride;
    const int64_t n = static_cast<int64_t>(levels[0].size());
    for (size_t i = 0; i < levels.size(); ++i) {
        // The first level sets the length for all others. Three codes with strides 4, 2, 1 require
        // lengths 3, 6 and 12 and give 12 latent frames; zero codes on every level are accepted
        // and give an empty latent.
        const int64_t expected = n * s0 / quantizers_[i].stride;
        if (static_cast<int64_t>(levels[i].size()) != expected) {
            std::string text = "SNAC code levels have lengths";
            for (size_t k = 0; k < levels.size(); ++k) text += (k ? ", " : " ") + std::to_string(levels[k].size());
            text += "; for " + std::to_string(n) + " frames they must be";
            for (size_t k = 0; k < levels.size(); ++k) text += (k ? ", " : " ") + std::to_string(n * s0 / quantizers_[k].stride);
            throw SnacError(text);
        }
    }
    Signal z{n * s0, latent_dim_, {}};
    z.data.assign(static_cast<size_t>(z.frames * z.channels), 0.0f);
    const int64_t cd = config_.codebook_dim;
    for (size_t i = 0; i < levels.size(); ++i) {
        const Quantizer& q = quantizers_[i];
        Signal codes{static_cast<int64_t>(levels[i].size()), cd, {}};
        codes.data.resize(static_cast<size_t>(codes.frames * cd));
        for (size_t t = 0; t < levels[i].size(); ++t) {
            const int32_t code = levels[i][t];
            // Checked before the lookup, because the code is used directly as a row number of the
            // codebook.
            if (code < 0 || code >= config_.codebook_size) {
                throw SnacError("SNAC code " + std::to_string(code) + " on level " + std::to_string(i) + " is outside 0.." +
                                std::to_string(config_.codebook_size - 1));
            }
            q.codebook.row_f32(code, codes.data.data() + static_cast<int64_t>(t) * cd);
        }
        const Signal projected = conv1d(q.out_proj, codes);
        for (int64_t t = 0; t < z.frames; ++t) {
            // Integer division repeats each projected code `stride` times, so at stride 4 latent
            // frames 0 to 3 all read code 0. The levels add up in `z`, which is why it starts at
            // zero.
            const float* src = projected.data.data() + (t / q.stride) * latent_dim_;
            float* dst = z.data.data() + t * latent_dim_;
            for (int64_t c = 0; c < latent_dim_; ++c) dst[c] += src[c];
        }
    }
    return z;
}

Signal SnacDecoder::input(const Signal& latent) const {
    Signal x = conv1d(input_convs_[0], latent);
    for (size_t i = 1; i < input_convs_.size(); ++i) x = conv1d(input_convs_[i], x);
    return x;
}

Signal SnacDecoder::block(size_t index, Signal x, NoiseSource& noise) const {
    const Block& b = blocks_.at(index);
    x = conv_transpose1d(b.up, snake(b.alpha, std::move(x)));
    if (b.noise) {
        // The projection is taken from `x` before noise is added. One random value per frame is
        // shared by all channels, and the projection scales it for each channel.
        const Signal h = conv1d(*b.noise, x);
        std::vector<float> n(static_cast<size_t>(x.frames));
        noise.fill(n.data(), x.frames);
        for (int64_t t = 0; t < x.frames; ++t) {
            float* row = x.data.data() + t * x.channels;
            const float* hr = h.data.data() + t * x.channels;
            for (int64_t c = 0; c < x.channels; ++c) row[c] += n[static_cast<size_t>(t)] * hr[c];
        }
    }
    for (const Residual& r : b.residuals) {
        // The innermost snake gets a copy of `x` rather than its storage, because the unmodified
        // input is still needed for the skip sum below.
        const Signal y = conv1d(r.conv1, snake(r.alpha2, conv1d(r.conv7, snake(r.alpha1, x))));
        // Centre crop of the input when the unit's output is shorter.
        const int64_t crop = (x.frames - y.frames) / 2;
        Signal sum{y.frames, y.channels, y.data};
        for (int64_t t = 0; t < y.frames; ++t) {
            const float* src = x.data.data() + (t + crop) * x.channels;
            float* dst = sum.data.data() + t * y.channels;
            for (int64_t c = 0; c < y.channels; ++c) dst[c] += src[c];
        }
        x = std::move(sum);
    }
    return x;
}

std::vector<float> SnacDecoder::output(Signal x) const {
    Signal y = conv1d(final_conv_, snake(final_alpha_, std::move(x)));
    for (float& v : y.data) v = std::tanh(v);
    // The final convolution has a single output channel, so its data already is the sample
    // sequence. The explicit move avoids a copy, as a member of a local is not moved by a plain
    // return.
    return std::move(y.data);
}

std::vector<float> SnacDecoder::decode(const std::vector<std::vector<int32_t>>& levels, NoiseSource& noise) const {
    Signal x = input(latent(levels));
    // Blocks draw from `noise` in index order, each one value per frame of its upsampled signal.
    // Calling the stages one by one gives the same samples only if this order is kept and the
    // source starts in the same state.
    for (size_t b = 0; b < blocks_.size(); ++b) x = block(b, std::move(x), noise);
    return output(std::move(x));
}

}  // namespace orvane::tts::neural
