#pragma once
// The 12 Hz speech codec's decoder: G code groups per 80 ms frame to 1920
// samples at 24 kHz. Every layer is causal, so the decoder runs in
// streaming mode: each call hands it only the frames that are new since the
// previous call and it continues from its own state (each convolution's left
// history, each transposed convolution's overlap tail, the attention
// window's keys and values). Decoding a run of frames in pieces gives the
// same samples as decoding it at once.
//
// Stages, in order: split residual codebook lookups (semantic, then
// acoustic) with their output projections, summed; a causal
// pre-convolution; a causal sliding-window transformer; two 2× transposed
// convolutions each followed by a ConvNeXt block; a causal convolution to
// decoder_dim and one SnakeBeta / transposed-convolution / residual-units
// block per upsample rate; a final SnakeBeta, a causal convolution to one
// channel and a clip to [−1, 1].
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tts/neural/linear.h"
#include "tts/neural/snac.h"
#include "tts/neural/tensor.h"

namespace orvane::tts::neural {
class WeightStore;
}

namespace orvane::tts::qwen {

// The decoder's sizes, read from the `decoder_config` object of the speech
// tokenizer's config.json with the model's own keys.
struct CodecConfig {
    int64_t codebook_size = 0;
    int64_t codebook_dim = 0;
    int64_t num_quantizers = 0;
    int64_t num_semantic_quantizers = 1;
    int64_t latent_dim = 0;
    int64_t hidden_size = 0;
    int64_t intermediate_size = 0;
    int64_t num_hidden_layers = 0;
    int64_t num_attention_heads = 0;
    int64_t num_key_value_heads = 0;
    int64_t head_dim = 0;
    double rms_norm_eps = 1e-5;
    double rope_theta = 10000.0;
    int64_t sliding_window = 0;
    int64_t decoder_dim = 0;
    std::vector<int64_t> upsampling_ratios;
    std::vector<int64_t> upsample_rates;

    // Output samples per frame: the product of both ratio lists (1920).
    int64_t samples_per_frame() const;
};

// Reads `decoder_config` of a speech tokenizer config.json. A missing or
// malformed key, a ratio product other than 1920 or a stage that cannot be
// built raises ModelLoadError naming the key.
CodecConfig parse_codec_config(const nlohmann::json& speech_tokenizer_config);

class CodecDecoder {
public:
    // The weights are read from `store` under `prefix` ("decoder."). Every
    // tensor of the name table must be there with its configured shape, and
    // a tensor under the prefix that no stage uses is refused: an unknown
    // stage would otherwise be dropped without a word.
    CodecDecoder(const CodecConfig& config, const tts::neural::WeightStore& store, const std::string& prefix = "decoder.");

    const CodecConfig& config() const { return config_; }

    // codes int32 (1, G, T), T ≥ 1 -> samples (1, 1, 1920·T), continuing the
    // audio since the last reset.
    tts::neural::Tensor streaming_step(const tts::neural::Tensor& codes);
    // Forgets every call before: the next call starts a new utterance.
    void reset_streaming_state();

    // The stages of streaming_step, time-major. Each stateful stage
    // continues its own streaming state; tests compare them one by one.
    tts::neural::Signal quantized(const tts::neural::Tensor& codes) const;  // (T, codebook_dim)
    tts::neural::Signal pre_conv(const tts::neural::Signal& x);             // (T, latent_dim)
    tts::neural::Signal transformer(const tts::neural::Signal& x);          // (T, latent_dim)
    tts::neural::Signal upsample(size_t index, const tts::neural::Signal& x);
    tts::neural::Signal decoder_input(const tts::neural::Signal& x);        // (…, decoder_dim)
    tts::neural::Signal block(size_t index, const tts::neural::Signal& x);
    std::vector<float> output(const tts::neural::Signal& x);           // samples in [−1, 1]

    // A causal convolution (stride 1): left history of span = dilation·(k−1)
    // input frames, zeros after a reset.
    struct CausalConv {
        tts::neural::Conv conv;
        tts::neural::Signal history;
        tts::neural::Signal operator()(const tts::neural::Signal& x);
        void reset();
    };
    // A transposed convolution cut to T·stride outputs: the last k − stride
    // outputs of each call wait in `tail` for the next call's inputs. The
    // bias is added once, when an output is handed on.
    struct CausalTransConv {
        tts::neural::Conv conv;  // without bias
        std::vector<float> bias;
        tts::neural::Signal tail;
        tts::neural::Signal operator()(const tts::neural::Signal& x);
        void reset();
    };
    struct SnakeBeta {
        std::vector<float> freq;     // exp(alpha)
        std::vector<float> inverse;  // 1 / (exp(beta) + 1e-9)
        tts::neural::Signal operator()(const tts::neural::Signal& x) const;
        tts::neural::Signal operator()(tts::neural::Signal&& x) const;  // in x's own storage
    };
    struct ConvNeXt {
        CausalConv dwconv;
        std::vector<float> norm_weight, norm_bias;
        tts::neural::Linear pwconv1, pwconv2;
        std::vector<float> gamma;
    };
    struct TransformerLayer {
        tts::neural::Tensor input_layernorm, post_attention_layernorm;
        tts::neural::Linear q_proj, k_proj, v_proj, o_proj;
        tts::neural::Linear gate_proj, up_proj, down_proj;
        std::vector<float> attn_scale, mlp_scale;
        // Keys and values of the last sliding_window − 1 positions,
        // (1, heads, n, head_dim).
        tts::neural::Tensor keys, values;
    };
    struct ResidualUnit {
        SnakeBeta act1;
        CausalConv conv1;
        SnakeBeta act2;
        CausalConv conv2;
    };
    struct Block {
        SnakeBeta act;
        CausalTransConv up;
        std::vector<ResidualUnit> units;
    };

private:
    tts::neural::Tensor attention_window(TransformerLayer& layer, const tts::neural::Tensor& x);

    CodecConfig config_;
    std::vector<tts::neural::Matrix> codebooks_;  // per quantizer (codebook_size, codebook_dim / 2)
    tts::neural::Conv semantic_proj_, acoustic_proj_;
    CausalConv pre_conv_;
    tts::neural::Linear input_proj_, output_proj_;
    std::vector<TransformerLayer> layers_;
    tts::neural::Tensor norm_;
    std::vector<float> inv_freq_;
    int64_t position_ = 0;  // transformer positions since the reset
    std::vector<CausalTransConv> upsample_convs_;
    std::vector<ConvNeXt> convnexts_;
    CausalConv input_conv_;
    std::vector<Block> blocks_;
    SnakeBeta final_act_;
    CausalConv final_conv_;
};

}  // namespace orvane::tts::qwen
