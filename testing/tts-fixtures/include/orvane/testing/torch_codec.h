#pragma once
// The 12 Hz codec decoder composed from libtorch's own operations, over a
// whole run of frames at once, as the published module composes it: the
// oracle of the decoder's tests and the baseline of its benchmark.
// Header-only, for targets that link libtorch. Tensors are (1, C, T).
#include <torch/torch.h>

#include <map>
#include <string>
#include <vector>

#include "orvane/testing/codec_fixture.h"
#include "tts/neural/safetensors.h"

namespace tts_fixtures {

class TorchCodec {
public:
    TorchCodec(const orvane::tts::neural::WeightStore& store, const CodecShape& shape) : s_(shape) {
        for (const auto& name : store.names()) {
            if (name.rfind("decoder.", 0) != 0) continue;
            const orvane::tts::neural::Tensor t = store.tensor(name);
            std::vector<float> v = t.values();
            w_[name.substr(8)] = torch::from_blob(v.data(), t.shape().to_vector(), torch::kFloat32).clone();
        }
    }

    const torch::Tensor& w(const std::string& name) const { return w_.at(name); }

    // codes: G rows of T ids -> (1, codebook_dim, T).
    torch::Tensor quantized(const std::vector<std::vector<int64_t>>& codes) const {
        torch::Tensor sums[2];
        for (size_t q = 0; q < codes.size(); ++q) {
            const int g = q == 0 ? 0 : 1;
            const std::string p = std::string("quantizer.") + (g == 0 ? "rvq_first" : "rvq_rest") + ".vq.layers." +
                                  std::to_string(g == 0 ? 0 : q - 1) + "._codebook.";
            const torch::Tensor table = w(p + "embedding_sum") / w(p + "cluster_usage").clamp_min(1e-5).unsqueeze(1);
            const torch::Tensor e = torch::embedding(table, torch::tensor(codes[q], torch::kLong));  // (T, half)
            sums[g] = sums[g].defined() ? sums[g] + e : e;
        }
        auto project = [&](const torch::Tensor& e, const char* group) {
            return torch::conv1d(e.t().unsqueeze(0), w(std::string("quantizer.") + group + ".output_proj.weight"));
        };
        return project(sums[0], "rvq_first") + project(sums[1], "rvq_rest");
    }

    torch::Tensor causal_conv(const torch::Tensor& x, const std::string& p, int64_t dilation = 1,
                              int64_t groups = 1) const {
        const int64_t k = w(p + "weight").size(2);
        const torch::Tensor padded = torch::constant_pad_nd(x, {(k - 1) * dilation, 0});
        return torch::conv1d(padded, w(p + "weight"), w(p + "bias"), torch::IntArrayRef{1}, torch::IntArrayRef{0},
                             torch::IntArrayRef{dilation}, groups);
    }
    torch::Tensor trans_conv(const torch::Tensor& x, const std::string& p, int64_t stride) const {
        const int64_t k = w(p + "weight").size(2);
        const torch::Tensor y = torch::conv_transpose1d(x, w(p + "weight"), w(p + "bias"), stride);
        return y.slice(-1, 0, y.size(-1) - (k - stride));
    }
    torch::Tensor snake_beta(const torch::Tensor& x, const std::string& p) const {
        const torch::Tensor a = w(p + "alpha").exp().view({1, -1, 1});
        const torch::Tensor b = w(p + "beta").exp().view({1, -1, 1});
        return x + (b + 1e-9).reciprocal() * torch::sin(x * a).pow(2);
    }

    torch::Tensor pre_conv(const torch::Tensor& x) const { return causal_conv(x, "pre_conv.conv."); }

    torch::Tensor transformer(const torch::Tensor& x) const {
        const std::string t = "pre_transformer.";
        const int64_t T = x.size(2);
        torch::Tensor h = torch::linear(x.squeeze(0).t(), w(t + "input_proj.weight"), w(t + "input_proj.bias"));
        const torch::Tensor i = torch::arange(T).unsqueeze(1);
        const torch::Tensor j = torch::arange(T).unsqueeze(0);
        const torch::Tensor allowed = (j <= i).logical_and(j > i - s_.sliding_window);
        const torch::Tensor mask = torch::zeros({T, T}).masked_fill(allowed.logical_not(), -INFINITY);
        const int64_t hd = s_.head_dim;
        const torch::Tensor inv = 1.0 / torch::pow(10000.0, torch::arange(0, hd, 2, torch::kFloat32) / hd);
        const torch::Tensor freqs = torch::outer(torch::arange(T, torch::kFloat32), inv);
        const torch::Tensor emb = torch::cat({freqs, freqs}, -1);
        auto rope = [&](const torch::Tensor& y) {
            const torch::Tensor rotated = torch::cat({-y.slice(-1, hd / 2), y.slice(-1, 0, hd / 2)}, -1);
            return y * emb.cos() + rotated * emb.sin();
        };
        auto rms = [&](const torch::Tensor& y, const torch::Tensor& weight) {
            return y * torch::rsqrt(y.pow(2).mean(-1, true) + 1e-5) * weight;
        };
        for (int64_t l = 0; l < s_.layers; ++l) {
            const std::string p = t + "layers." + std::to_string(l) + ".";
            const torch::Tensor n = rms(h, w(p + "input_layernorm.weight"));
            const torch::Tensor q = rope(torch::linear(n, w(p + "self_attn.q_proj.weight")).view({T, s_.heads, hd}).transpose(0, 1));
            torch::Tensor k = rope(torch::linear(n, w(p + "self_attn.k_proj.weight")).view({T, s_.kv_heads, hd}).transpose(0, 1));
            torch::Tensor v = torch::linear(n, w(p + "self_attn.v_proj.weight")).view({T, s_.kv_heads, hd}).transpose(0, 1);
            k = k.repeat_interleave(s_.heads / s_.kv_heads, 0);
            v = v.repeat_interleave(s_.heads / s_.kv_heads, 0);
            const torch::Tensor att = torch::softmax(torch::matmul(q, k.transpose(1, 2)) / std::sqrt(double(hd)) + mask, -1);
            const torch::Tensor o = torch::matmul(att, v).transpose(0, 1).reshape({T, s_.heads * hd});
            h = h + w(p + "self_attn_layer_scale.scale") * torch::linear(o, w(p + "self_attn.o_proj.weight"));
            const torch::Tensor m = rms(h, w(p + "post_attention_layernorm.weight"));
            const torch::Tensor f = torch::linear(torch::silu(torch::linear(m, w(p + "mlp.gate_proj.weight"))) *
                                                      torch::linear(m, w(p + "mlp.up_proj.weight")),
                                                  w(p + "mlp.down_proj.weight"));
            h = h + w(p + "mlp_layer_scale.scale") * f;
        }
        h = rms(h, w(t + "norm.weight"));
        return torch::linear(h, w(t + "output_proj.weight"), w(t + "output_proj.bias")).t().unsqueeze(0);
    }

    torch::Tensor upsample(size_t i, const torch::Tensor& x) const {
        const std::string p = "upsample." + std::to_string(i) + ".";
        const torch::Tensor up = trans_conv(x, p + "0.conv.", s_.upsampling_ratios[i]);
        torch::Tensor h = causal_conv(up, p + "1.dwconv.conv.", 1, up.size(1)).permute({0, 2, 1});
        h = torch::layer_norm(h, {h.size(-1)}, w(p + "1.norm.weight"), w(p + "1.norm.bias"), 1e-6);
        h = torch::linear(h, w(p + "1.pwconv1.weight"), w(p + "1.pwconv1.bias"));
        h = torch::gelu(h);
        h = torch::linear(h, w(p + "1.pwconv2.weight"), w(p + "1.pwconv2.bias"));
        return up + (w(p + "1.gamma") * h).permute({0, 2, 1});
    }

    torch::Tensor decoder_input(const torch::Tensor& x) const { return causal_conv(x, "decoder.0.conv."); }

    torch::Tensor block(size_t i, const torch::Tensor& x) const {
        const std::string p = "decoder." + std::to_string(i + 1) + ".block.";
        torch::Tensor h = trans_conv(snake_beta(x, p + "0."), p + "1.conv.", s_.upsample_rates[i]);
        const int64_t dilations[] = {1, 3, 9};
        for (int unit = 0; unit < 3; ++unit) {
            const std::string u = p + std::to_string(unit + 2) + ".";
            torch::Tensor y = causal_conv(snake_beta(h, u + "act1."), u + "conv1.conv.", dilations[unit]);
            y = causal_conv(snake_beta(y, u + "act2."), u + "conv2.conv.");
            h = h + y;
        }
        return h;
    }

    torch::Tensor output(const torch::Tensor& x) const {
        const auto n = s_.upsample_rates.size();
        const torch::Tensor y = snake_beta(x, "decoder." + std::to_string(n + 1) + ".");
        return causal_conv(y, "decoder." + std::to_string(n + 2) + ".conv.").clamp(-1.0, 1.0);
    }

    torch::Tensor decode(const std::vector<std::vector<int64_t>>& codes) const {
        torch::Tensor h = transformer(pre_conv(quantized(codes)));
        for (size_t i = 0; i < s_.upsampling_ratios.size(); ++i) h = upsample(i, h);
        h = decoder_input(h);
        for (size_t i = 0; i < s_.upsample_rates.size(); ++i) h = block(i, h);
        return output(h);
    }

private:
    CodecShape s_;
    std::map<std::string, torch::Tensor> w_;
};

}  // namespace tts_fixtures
