#pragma once
// The SNAC decoder composed from libtorch's own operations, as the original
// module composes it: the oracle of the decoder's tests and the baseline of
// its benchmark. Header-only, for targets that link libtorch.
#include <torch/torch.h>

#include <map>
#include <string>
#include <vector>

#include "orvane/testing/snac_fixture.h"
#include "tts/neural/snac.h"

namespace tts_fixtures {

// Hands out seeded noise and keeps every block's values for libtorch.
class RecordingNoise : public orvane::tts::neural::NoiseSource {
public:
    explicit RecordingNoise(uint64_t seed) : source_(seed) {}
    void fill(float* out, int64_t count) override {
        source_.fill(out, count);
        taken.emplace_back(out, out + count);
    }
    std::vector<std::vector<float>> taken;

private:
    orvane::tts::neural::SeededNoise source_;
};

inline torch::Tensor to_torch(const orvane::tts::neural::Signal& s) {
    std::vector<float> copy = s.data;
    return torch::from_blob(copy.data(), {s.frames, s.channels}, torch::kFloat32).clone().t().unsqueeze(0).contiguous();
}

inline std::vector<float> values_of(const torch::Tensor& t) {
    const torch::Tensor c = t.contiguous();
    return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

// (1, C, T) to our time-major values.
inline std::vector<float> time_major(const torch::Tensor& t) { return values_of(t.squeeze(0).t()); }

// The reference network, written as the original module composes it.
class TorchSnac {
public:
    TorchSnac(const orvane::tts::neural::StateDict& weights, const SnacShape& shape) : shape_(shape) {
        for (const auto& [name, t] : weights) {
            std::vector<float> v = t.values;
            w_[name] = torch::from_blob(v.data(), t.shape, torch::kFloat32).clone();
        }
    }

    torch::Tensor weight(const std::string& prefix) const {
        const bool p = w_.count(prefix + "parametrizations.weight.original0") != 0;
        const torch::Tensor g = w_.at(prefix + (p ? "parametrizations.weight.original0" : "weight_g"));
        const torch::Tensor v = w_.at(prefix + (p ? "parametrizations.weight.original1" : "weight_v"));
        return g * v / v.norm(2, {1, 2}, true);
    }
    torch::Tensor bias(const std::string& prefix) const { return w_.at(prefix + "bias"); }
    torch::Tensor snake(const std::string& name, const torch::Tensor& x) const {
        const torch::Tensor a = w_.at(name);
        return x + (a + 1e-9).reciprocal() * torch::sin(a * x).pow(2);
    }

    torch::Tensor latent(const std::vector<std::vector<int32_t>>& levels) const {
        torch::Tensor z;
        for (size_t i = 0; i < levels.size(); ++i) {
            const std::string q = "quantizer.quantizers." + std::to_string(i) + ".";
            std::vector<int64_t> ids(levels[i].begin(), levels[i].end());
            const torch::Tensor idx = torch::tensor(ids, torch::kLong);
            const torch::Tensor e = torch::embedding(w_.at(q + "codebook.weight"), idx).t().unsqueeze(0);
            torch::Tensor zi = torch::conv1d(e, weight(q + "out_proj."), bias(q + "out_proj."));
            zi = zi.repeat_interleave(shape_.vq_strides[i], -1);
            z = i == 0 ? zi : z + zi;
        }
        return z;
    }
    torch::Tensor input(const torch::Tensor& z) const {
        if (!shape_.depthwise) return torch::conv1d(z, weight(layer(0)), bias(layer(0)), 1, 3);
        const torch::Tensor x = torch::conv1d(z, weight(layer(0)), bias(layer(0)), 1, 3, 1, shape_.latent_dim);
        return torch::conv1d(x, weight(layer(1)), bias(layer(1)));
    }
    torch::Tensor block(size_t b, torch::Tensor x, const std::vector<float>& noise) const {
        const int64_t s = shape_.decoder_rates[b];
        const std::string p = layer(first_block() + static_cast<int>(b)) + "block.";
        x = snake(p + "0.alpha", x);
        x = torch::conv_transpose1d(x, weight(p + "1."), bias(p + "1."), s, (s + 1) / 2, s % 2);
        int next = 2;
        if (shape_.noise) {
            std::vector<float> n = noise;
            const torch::Tensor nt = torch::from_blob(n.data(), {1, 1, static_cast<int64_t>(n.size())}, torch::kFloat32).clone();
            const torch::Tensor h = torch::conv1d(x, weight(p + std::to_string(next++) + ".linear."));
            x = x + nt * h;
        }
        const int64_t dim = x.size(1);
        for (int64_t dilation : {1, 3, 9}) {
            const std::string r = p + std::to_string(next++) + ".block.";
            torch::Tensor y = snake(r + "0.alpha", x);
            y = torch::conv1d(y, weight(r + "1."), bias(r + "1."), 1, 3 * dilation, dilation, shape_.depthwise ? dim : 1);
            y = snake(r + "2.alpha", y);
            y = torch::conv1d(y, weight(r + "3."), bias(r + "3."));
            const int64_t pad = (x.size(-1) - y.size(-1)) / 2;
            if (pad > 0) x = x.slice(-1, pad, x.size(-1) - pad);
            x = x + y;
        }
        return x;
    }
    torch::Tensor output(const torch::Tensor& x) const {
        const int m = first_block() + static_cast<int>(shape_.decoder_rates.size());
        return torch::tanh(torch::conv1d(snake(layer(m) + "alpha", x), weight(layer(m + 1)), bias(layer(m + 1)), 1, 3));
    }

private:
    static std::string layer(int i) { return "decoder.model." + std::to_string(i) + "."; }
    int first_block() const { return shape_.depthwise ? 2 : 1; }
    SnacShape shape_;
    std::map<std::string, torch::Tensor> w_;
};

}  // namespace tts_fixtures
