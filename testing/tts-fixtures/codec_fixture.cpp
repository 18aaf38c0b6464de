#include "orvane/testing/codec_fixture.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace tts_fixtures {
namespace {

using orvane::tts::neural::WeightType;

struct Writer {
    SeededValues rnd;
    std::vector<PlannedTensor> out;

    void add(const std::string& name, std::vector<int64_t> shape, float scale, float offset = 0.0f,
             WeightType type = WeightType::F32) {
        out.push_back(plan_values(rnd, "decoder." + name, type, std::move(shape), scale, offset));
    }
    void conv(const std::string& p, int64_t cin, int64_t cout, int64_t k, bool bias = true, float gain = 1.5f) {
        add(p + "weight", {cout, cin, k}, gain / std::sqrt(static_cast<float>(cin * k)));
        if (bias) add(p + "bias", {cout}, 0.05f);
    }
    void snake(const std::string& p, int64_t channels) {
        add(p + "alpha", {channels}, 0.3f);
        add(p + "beta", {channels}, 0.3f);
    }
    void linear(const std::string& p, int64_t in, int64_t out_features, bool bias, WeightType type) {
        add(p + "weight", {out_features, in}, 1.5f / std::sqrt(static_cast<float>(in)), 0.0f, type);
        if (bias) add(p + "bias", {out_features}, 0.05f);
    }
};

}  // namespace

CodecShape codec_published_shape(int scale) {
    if (scale != 1 && scale != 2 && scale != 4 && scale != 8 && scale != 16) {
        throw std::invalid_argument("the scale divides every width: 1, 2, 4, 8 or 16");
    }
    CodecShape s;
    s.codebook_size = 2048 / scale;
    s.codebook_dim = 512 / scale;
    s.num_quantizers = 16;
    s.latent_dim = 1024 / scale;
    s.hidden = 512 / scale;
    s.inter = 1024 / scale;
    s.layers = 8;
    s.heads = 16;
    s.kv_heads = 16;
    s.head_dim = 64 / scale;
    s.sliding_window = 72;
    s.decoder_dim = 1536 / scale;
    return s;
}

nlohmann::json codec_config_json(const CodecShape& s) {
    return {{"model_type", "qwen3_tts_tokenizer_12hz"},
            {"output_sample_rate", 24000},
            {"decode_upsample_rate", 1920},
            {"decoder_config",
             {{"codebook_size", s.codebook_size},
              {"codebook_dim", s.codebook_dim},
              {"num_quantizers", s.num_quantizers},
              {"num_semantic_quantizers", 1},
              {"latent_dim", s.latent_dim},
              {"hidden_size", s.hidden},
              {"intermediate_size", s.inter},
              {"num_hidden_layers", s.layers},
              {"num_attention_heads", s.heads},
              {"num_key_value_heads", s.kv_heads},
              {"head_dim", s.head_dim},
              {"hidden_act", "silu"},
              {"attention_bias", false},
              {"rms_norm_eps", 1e-5},
              {"rope_theta", 10000.0},
              {"sliding_window", s.sliding_window},
              {"layer_scale_initial_scale", 0.01},
              {"max_position_embeddings", 8000},
              {"decoder_dim", s.decoder_dim},
              {"upsampling_ratios", s.upsampling_ratios},
              {"upsample_rates", s.upsample_rates}}}};
}

std::vector<FixtureTensor> seeded_codec(uint64_t seed, const CodecShape& s) { return materialize(planned_codec(seed, s)); }

std::vector<PlannedTensor> planned_codec(uint64_t seed, const CodecShape& s) {
    Writer w{SeededValues(seed), {}};
    const int64_t half = s.codebook_dim / 2;
    for (int64_t q = 0; q < s.num_quantizers; ++q) {
        const std::string p = std::string("quantizer.") + (q == 0 ? "rvq_first" : "rvq_rest") + ".vq.layers." +
                              std::to_string(q == 0 ? 0 : q - 1) + "._codebook.";
        // Usage counts in [0.5, 1.5], so that the division matters.
        w.add(p + "embedding_sum", {s.codebook_size, half}, 1.0f);
        w.add(p + "cluster_usage", {s.codebook_size}, 0.5f, 1.0f);
    }
    for (const char* group : {"rvq_first", "rvq_rest"}) {
        w.conv(std::string("quantizer.") + group + ".output_proj.", half, s.codebook_dim, 1, false);
        w.conv(std::string("quantizer.") + group + ".input_proj.", s.codebook_dim, half, 1, false);
    }
    w.conv("pre_conv.conv.", s.codebook_dim, s.latent_dim, 3);
    const std::string t = "pre_transformer.";
    w.linear(t + "input_proj.", s.latent_dim, s.hidden, true, WeightType::F32);
    const int64_t q = s.heads * s.head_dim;
    const int64_t kv = s.kv_heads * s.head_dim;
    for (int64_t i = 0; i < s.layers; ++i) {
        const std::string p = t + "layers." + std::to_string(i) + ".";
        w.add(p + "input_layernorm.weight", {s.hidden}, 0.2f, 1.0f);
        w.add(p + "post_attention_layernorm.weight", {s.hidden}, 0.2f, 1.0f);
        w.linear(p + "self_attn.q_proj.", s.hidden, q, false, WeightType::BF16);
        w.linear(p + "self_attn.k_proj.", s.hidden, kv, false, WeightType::BF16);
        w.linear(p + "self_attn.v_proj.", s.hidden, kv, false, WeightType::F32);
        w.linear(p + "self_attn.o_proj.", q, s.hidden, false, WeightType::F32);
        w.linear(p + "mlp.gate_proj.", s.hidden, s.inter, false, WeightType::BF16);
        w.linear(p + "mlp.up_proj.", s.hidden, s.inter, false, WeightType::F32);
        w.linear(p + "mlp.down_proj.", s.inter, s.hidden, false, WeightType::F16);
        w.add(p + "self_attn_layer_scale.scale", {s.hidden}, 0.1f, 0.3f);
        w.add(p + "mlp_layer_scale.scale", {s.hidden}, 0.1f, 0.3f);
    }
    w.add(t + "norm.weight", {s.hidden}, 0.2f, 1.0f);
    w.linear(t + "output_proj.", s.hidden, s.latent_dim, true, WeightType::F32);
    for (size_t i = 0; i < s.upsampling_ratios.size(); ++i) {
        const std::string p = "upsample." + std::to_string(i) + ".";
        const int64_t f = s.upsampling_ratios[i];
        // Transposed convolution weight: (cin, cout, k).
        w.add(p + "0.conv.weight", {s.latent_dim, s.latent_dim, f}, 1.5f / std::sqrt(static_cast<float>(s.latent_dim)));
        w.add(p + "0.conv.bias", {s.latent_dim}, 0.05f);
        w.add(p + "1.dwconv.conv.weight", {s.latent_dim, 1, 7}, 0.5f);
        w.add(p + "1.dwconv.conv.bias", {s.latent_dim}, 0.05f);
        w.add(p + "1.norm.weight", {s.latent_dim}, 0.2f, 1.0f);
        w.add(p + "1.norm.bias", {s.latent_dim}, 0.05f);
        w.linear(p + "1.pwconv1.", s.latent_dim, 4 * s.latent_dim, true, WeightType::F32);
        w.linear(p + "1.pwconv2.", 4 * s.latent_dim, s.latent_dim, true, WeightType::BF16);
        w.add(p + "1.gamma", {s.latent_dim}, 0.1f, 0.3f);
    }
    w.conv("decoder.0.conv.", s.latent_dim, s.decoder_dim, 7);
    int64_t dim = s.decoder_dim;
    for (size_t i = 0; i < s.upsample_rates.size(); ++i) {
        const std::string p = "decoder." + std::to_string(i + 1) + ".block.";
        const int64_t r = s.upsample_rates[i];
        const int64_t out = dim / 2;
        w.snake(p + "0.", dim);
        w.add(p + "1.conv.weight", {dim, out, 2 * r}, 1.5f / std::sqrt(static_cast<float>(dim * 2)));
        w.add(p + "1.conv.bias", {out}, 0.05f);
        for (int unit = 2; unit <= 4; ++unit) {
            const std::string u = p + std::to_string(unit) + ".";
            w.snake(u + "act1.", out);
            w.conv(u + "conv1.conv.", out, out, 7, true, 0.8f);
            w.snake(u + "act2.", out);
            w.conv(u + "conv2.conv.", out, out, 1, true, 0.8f);
        }
        dim = out;
    }
    const auto n = std::to_string(s.upsample_rates.size() + 1);
    w.snake("decoder." + n + ".", dim);
    w.conv("decoder." + std::to_string(s.upsample_rates.size() + 2) + ".conv.", dim, 1, 7, true, 0.5f);
    return std::move(w.out);
}

void write_codec_fixture(uint64_t seed, const std::filesystem::path& folder, const CodecShape& shape) {
    std::filesystem::create_directories(folder);
    write_file(folder / "config.json", codec_config_json(shape).dump(2) + "\n");
    write_planned_safetensors(folder / "model.safetensors", planned_codec(seed, shape), {{"format", "pt"}});
}

}  // namespace tts_fixtures
