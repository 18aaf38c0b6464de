// The SNAC decoder, stage by stage and whole, against the same network
// composed from libtorch's convolutions on the same weights and noise.
#include <gtest/gtest.h>

#include <torch/torch.h>

#include <cmath>
#include <map>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/snac_fixture.h"
#include "orvane/testing/float_close.h"
#include "orvane/testing/torch_snac.h"
#include "tts/neural/snac.h"

namespace orvane::tts::neural {
namespace {

using neural_test::close;
using tts_fixtures::RecordingNoise;
using tts_fixtures::SnacShape;
using tts_fixtures::TorchSnac;
using tts_fixtures::time_major;
using tts_fixtures::to_torch;
using tts_fixtures::values_of;

// Level i gets frames × 2^i codes, so 3 frames give 3, 6 and 12. A draw of -1 becomes code 0 and a
// draw of 1 becomes 4095, since 2 × 2047.9 = 4095.8 is cut to a whole number.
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

// The weights are written once and read twice, raw for the libtorch reference and through load for
// our decoder, so both networks start from the same file.
Built build(const SnacShape& shape, uint64_t seed) {
    const orvane::testing::TempDir dir;
    tts_fixtures::write_snac_fixture(seed, dir.path(), shape);
    return {read_state_dict(dir / "pytorch_model.bin"), SnacDecoder::load(dir.path())};
}

TEST(SnacOracle, EveryStageAndWholeDecodeMatchLibtorch) {
    torch::NoGradGuard no_grad;
    SnacShape depthwise_noise;
    // The second shape flips the convolution kind, the noise and the weight names together, so two
    // runs cover both sides of each.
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
        // The finest level has 3 × 4 = 12 codes, one for each latent frame.
        ASSERT_EQ(z.frames, 12);
        EXPECT_TRUE(close(z.data, time_major(ref.latent(levels)), 1e-5));

        Signal x = b.decoder.input(z);
        EXPECT_TRUE(close(x.data, time_major(ref.input(to_torch(z))), 1e-5));

        RecordingNoise noise(9);
        for (size_t k = 0; k < shape.decoder_rates.size(); ++k) {
            // Taken before x is moved into the block. The reference gets our own input at each
            // stage, so an error shows at the block that makes it and does not add up.
            const torch::Tensor before = to_torch(x);
            x = b.decoder.block(k, std::move(x), noise);
            // The noise our block has just drawn is handed to the reference, as two separate
            // random sources would never agree.
            const std::vector<float> n = shape.noise ? noise.taken.back() : std::vector<float>{};
            EXPECT_TRUE(close(x.data, time_major(ref.block(k, before, n)), 1e-4)) << "block " << k;
        }
        const std::vector<float> stage_samples = b.decoder.output(x);
        EXPECT_TRUE(close(stage_samples, values_of(ref.output(to_torch(x))), 1e-4));

        // A whole decode with the same noise seed, against libtorch end to end.
        RecordingNoise again(9);
        const std::vector<float> samples = b.decoder.decode(levels, again);
        ASSERT_EQ(samples.size(), 6144u);
        // Exact equality holds because the same seed feeds the same stages; 12 latent frames × 512
        // give the 6144 samples.
        EXPECT_EQ(samples, stage_samples);
        // Here libtorch feeds on its own results from start to end, so the tolerance covers the
        // drift of the whole network.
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
        // u runs from -100 to 100 in steps of 0.05. The other two channels stretch this to ±4000
        // and ±10 million.
        const float u = static_cast<float>(t - 2000) * 0.05f;
        x.data.insert(x.data.end(), {u, u * 40.0f, u * 1.0e5f});
    }
    const std::vector<float> alpha = {0.7f, 1.3f, 2.0f};
    // One alpha per channel, shaped to broadcast over batch and time.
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
}  // namespace orvane::tts::neural
