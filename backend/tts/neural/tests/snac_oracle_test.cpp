// The SNAC decoder, stage by stage and whole, against the same network
// composed from libtorch's convolutions on the same weights and noise.
#include <gtest/gtest.h>

#include <torch/torch.h>

#include <cmath>
#include <map>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/snac_fixture.h"
#include "test_support.h"
#include "tts/neural/snac.h"

namespace neural {
namespace {

using neural_test::close;
using tts_fixtures::SnacShape;

// Hands out seeded noise and keeps every block's values for libtorch.
class RecordingNoise : public NoiseSource {
public:
    explicit RecordingNoise(uint64_t seed) : source_(seed) {}
    void fill(float* out, int64_t count) override {
        source_.fill(out, count);
        taken.emplace_back(out, out + count);
    }
    std::vector<std::vector<float>> taken;

private:
    SeededNoise source_;
};

torch::Tensor to_torch(const Signal& s) {
    std::vector<float> copy = s.data;
    return torch::from_blob(copy.data(), {s.frames, s.channels}, torch::kFloat32).clone().t().unsqueeze(0).contiguous();
}

std::vector<float> values_of(const torch::Tensor& t) {
    const torch::Tensor c = t.contiguous();
    return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

// (1, C, T) to our time-major values.
std::vector<float> time_major(const torch::Tensor& t) { return values_of(t.squeeze(0).t()); }

// The reference network, written as the original module composes it.
class TorchSnac {
public:
    TorchSnac(const StateDict& weights, const SnacShape& shape) : shape_(shape) {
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

std::vector<std::vector<int32_t>> seeded_levels(int64_t frames, uint64_t seed) {
    tts_fixtures::SeededValues rnd(seed);
    std::vector<std::vector<int32_t>> levels(3);
    for (int i = 0; i < 3; ++i) {
        for (int64_t k = 0; k < frames << i; ++k) levels[static_cast<size_t>(i)].push_back(static_cast<int32_t>((rnd.next() + 1.0f) * 2047.9f));
    }
    return levels;
}

struct Built {
    StateDict weights;
    SnacDecoder decoder;
};

Built build(const SnacShape& shape, uint64_t seed) {
    const orvane::testing::TempDir dir;
    tts_fixtures::write_snac_fixture(seed, dir.path(), shape);
    return {read_state_dict(dir / "pytorch_model.bin"), SnacDecoder::load(dir.path())};
}

TEST(SnacOracle, EveryStageAndWholeDecodeMatchLibtorch) {
    torch::NoGradGuard no_grad;
    SnacShape depthwise_noise;
    SnacShape dense_quiet;
    dense_quiet.depthwise = false;
    dense_quiet.noise = false;
    dense_quiet.parametrized = true;
    for (const SnacShape& shape : {depthwise_noise, dense_quiet}) {
        SCOPED_TRACE(shape.depthwise ? "depthwise, noise" : "dense, no noise, parametrized names");
        const Built b = build(shape, 21);
        const TorchSnac ref(b.weights, shape);
        const auto levels = seeded_levels(3, 4);

        const Signal z = b.decoder.latent(levels);
        ASSERT_EQ(z.frames, 12);
        EXPECT_TRUE(close(z.data, time_major(ref.latent(levels)), 1e-5));

        Signal x = b.decoder.input(z);
        EXPECT_TRUE(close(x.data, time_major(ref.input(to_torch(z))), 1e-5));

        RecordingNoise noise(9);
        for (size_t k = 0; k < shape.decoder_rates.size(); ++k) {
            const torch::Tensor before = to_torch(x);
            x = b.decoder.block(k, std::move(x), noise);
            const std::vector<float> n = shape.noise ? noise.taken.back() : std::vector<float>{};
            EXPECT_TRUE(close(x.data, time_major(ref.block(k, before, n)), 1e-4)) << "block " << k;
        }
        const std::vector<float> stage_samples = b.decoder.output(x);
        EXPECT_TRUE(close(stage_samples, values_of(ref.output(to_torch(x))), 1e-4));

        // A whole decode with the same noise seed, against libtorch end to end.
        RecordingNoise again(9);
        const std::vector<float> samples = b.decoder.decode(levels, again);
        ASSERT_EQ(samples.size(), 6144u);
        EXPECT_EQ(samples, stage_samples);
        torch::Tensor t = ref.input(ref.latent(levels));
        for (size_t k = 0; k < shape.decoder_rates.size(); ++k) {
            t = ref.block(k, t, shape.noise ? again.taken[k] : std::vector<float>{});
        }
        EXPECT_TRUE(close(samples, values_of(ref.output(t)), 1e-4));
    }
}

TEST(SnacOracle, FastSnakeMatchesLibtorchOverAWideRange) {
    torch::NoGradGuard no_grad;
    const int64_t frames = 4001;
    Signal x{frames, 3, {}};
    for (int64_t t = 0; t < frames; ++t) {
        const float u = static_cast<float>(t - 2000) * 0.05f;
        x.data.insert(x.data.end(), {u, u * 40.0f, u * 1.0e5f});
    }
    const std::vector<float> alpha = {0.7f, 1.3f, 2.0f};
    const torch::Tensor a = torch::tensor(alpha).reshape({1, 3, 1});
    const torch::Tensor xt = to_torch(x);
    const torch::Tensor want = xt + (a + 1e-9).reciprocal() * torch::sin(a * xt).pow(2);
    const std::vector<float> got = snake(alpha, x).data;
    const std::vector<float> expected = time_major(want);
    for (size_t i = 0; i < got.size(); ++i) {
        // sin² of a large argument carries the argument's own rounding.
        const double tol = 2e-6 * (1.0 + std::fabs(x.data[i]) * alpha[i % 3]);
        ASSERT_NEAR(got[i], expected[i], tol) << i;
    }
}

}  // namespace
}  // namespace neural
