#pragma once
// The SNAC 24 kHz speech decoder: three levels of codebook indices to a
// waveform. Built from the model folder's config.json and its pickled
// pytorch_model.bin (read by the allow-list reader), weight norm folded at
// load. Activations are kept time-major, (frames, channels), so every
// pointwise and transposed convolution is one matrix product.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tts/neural/matrix.h"
#include "tts/neural/pickle_reader.h"

namespace orvane::tts::neural {

class SnacError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SnacConfig {
    int64_t decoder_dim = 1024;
    std::vector<int64_t> decoder_rates = {8, 8, 4, 2};
    int64_t codebook_size = 4096;
    int64_t codebook_dim = 8;
    std::vector<int64_t> vq_strides = {4, 2, 1};
    bool noise = true;
    bool depthwise = true;
    std::optional<int64_t> attn_window_size;

    // Missing keys keep the defaults above (the 24 kHz decoder's values).
    static SnacConfig from_json(const nlohmann::json& j);
};

// A signal of `frames` steps of `channels` values, stored time-major.
struct Signal {
    int64_t frames = 0;
    int64_t channels = 0;
    std::vector<float> data;  // frames × channels
};

// Standard-normal values for the noise blocks, injected so that a decode can
// be repeated exactly.
class NoiseSource {
public:
    virtual ~NoiseSource() = default;
    virtual void fill(float* out, int64_t count) = 0;
};

// A seeded generator (SplitMix64 and Box–Muller): the same seed gives the
// same values on every platform.
class SeededNoise : public NoiseSource {
public:
    explicit SeededNoise(uint64_t seed) : state_(seed) {}
    void fill(float* out, int64_t count) override;

private:
    uint64_t next();
    uint64_t state_;
};

// A 1-D convolution with weight norm folded. Weights are re-laid out for the
// time-major kernels: dense (cout, k, cin/groups), depthwise (k, channels),
// transposed (k, cout, cin).
struct Conv {
    int64_t cin = 0, cout = 0, kernel = 1, groups = 1, stride = 1, dilation = 1, padding = 0, output_padding = 0;
    bool transposed = false;
    Matrix weight;  // dense and transposed
    std::vector<float> depthwise_weight;
    std::vector<float> bias;  // empty when the layer has none
};

// Loads `<prefix>weight` (or its weight-norm pair in either naming style)
// and `<prefix>bias` from `weights`. Missing keys and wrong shapes throw
// SnacError naming the key.
Conv load_conv(const StateDict& weights, const std::string& prefix, int64_t cin, int64_t cout, int64_t kernel,
               int64_t groups, bool has_bias);

Signal conv1d(const Conv& conv, const Signal& x);
// The convolution (stride 1, no padding) over the frames of `history`
// followed by those of `x`, without joining them: a streaming convolution's
// left history and its new input.
Signal conv1d_after(const Conv& conv, const Signal& history, const Signal& x);
Signal conv_transpose1d(const Conv& conv, const Signal& x);
// x + 1/(alpha + 1e-9) · sin²(alpha · x), alpha per channel.
Signal snake(const std::vector<float>& alpha, Signal x);
// x + inverse[c] · sin²(freq[c] · x) per channel, split over the compute
// pool: Snake is freq = alpha, inverse = 1/(alpha + 1e-9); SnakeBeta takes
// its frequency and magnitude from log-scale parameters.
Signal periodic_activation(const std::vector<float>& freq, const std::vector<float>& inverse, Signal x);
// The same into a new signal, x kept.
Signal periodic_activation_of(const std::vector<float>& freq, const std::vector<float>& inverse, const Signal& x);
// The same written into `out`'s storage, which may be x's own (moved in).
Signal periodic_activation_of(const std::vector<float>& freq, const std::vector<float>& inverse, const Signal& x,
                              Signal out);

class SnacDecoder {
public:
    // Reads `folder`/config.json and `folder`/pytorch_model.bin.
    static SnacDecoder load(const std::filesystem::path& folder);
    SnacDecoder(const SnacConfig& config, const StateDict& weights);

    const SnacConfig& config() const { return config_; }
    int64_t latent_dim() const { return latent_dim_; }
    // Output samples per code of the first level.
    int64_t samples_per_frame() const;

    // Levels (coarsest first) to samples. Level i must hold n · s0 / s_i
    // codes for the quantizer strides s (n, 2n, 4n for the 24 kHz model).
    std::vector<float> decode(const std::vector<std::vector<int32_t>>& levels, NoiseSource& noise) const;

    // The stages of decode, for tests that check each one.
    Signal latent(const std::vector<std::vector<int32_t>>& levels) const;
    Signal input(const Signal& latent) const;
    Signal block(size_t index, Signal x, NoiseSource& noise) const;
    std::vector<float> output(Signal x) const;

private:
    struct Quantizer {
        Matrix codebook;  // (codebook_size, codebook_dim)
        Conv out_proj;
        int64_t stride = 1;
    };
    struct Residual {
        std::vector<float> alpha1, alpha2;
        Conv conv7, conv1;
        int64_t dilation = 1;
    };
    struct Block {
        std::vector<float> alpha;
        Conv up;
        std::optional<Conv> noise;
        std::vector<Residual> residuals;
    };

    SnacConfig config_;
    int64_t latent_dim_ = 0;
    std::vector<Quantizer> quantizers_;
    std::vector<Conv> input_convs_;
    std::vector<Block> blocks_;
    std::vector<float> final_alpha_;
    Conv final_conv_;
};

}  // namespace orvane::tts::neural
