// The Llama layer with Llama-3 rotary scaling and the whole tiny model's
// forward pass against libtorch compositions of the same weights.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <torch/torch.h>

#include "orvane/testing/float_close.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/orpheus_fixture.h"
#include "orvane/testing/torch_reference.h"
#include "tts/orpheus/llama_model.h"
#include "tts/neural/layer.h"
#include "tts/neural/safetensors.h"

namespace {

using namespace orvane::tts::orpheus;

// The Llama-3 rescaling of the rotary frequencies as libtorch code, written
// the way the reference implementation computes it.
std::vector<float> torch_llama3_inv_freq(int64_t dim, double base, const Llama3RopeScaling& s) {
    // One frequency per pair of dimensions: with dim 8 and base 10000 the exponents 0, 0.25, 0.5
    // and 0.75 give 1, 0.1, 0.01 and 0.001.
    const torch::Tensor inv = 1.0 / torch::pow(base, torch::arange(0, dim, 2, torch::kInt64).to(torch::kFloat32) / dim);
    // The borders are wavelengths, so the smaller factor gives the longer one: an original context
    // of 8192 with factors 1 and 4 puts them at 8192 and 2048.
    const double low_wavelen = s.original_max_position_embeddings / s.low_freq_factor;
    const double high_wavelen = s.original_max_position_embeddings / s.high_freq_factor;
    const torch::Tensor wavelen = 2 * M_PI / inv;
    torch::Tensor scaled = torch::where(wavelen > low_wavelen, inv / s.factor, inv);
    // Runs from 0 at low_wavelen to 1 at high_wavelen; with the borders above, a wavelength of
    // 4096 gives (2 - 1) / (4 - 1) = 1/3.
    const torch::Tensor smooth =
        (s.original_max_position_embeddings / wavelen - s.low_freq_factor) / (s.high_freq_factor - s.low_freq_factor);
    // Inside the medium band scaled still equals inv, because the step before divides only above
    // low_wavelen. The blend therefore goes from inv / factor to inv without dividing twice.
    const torch::Tensor smoothed = (1 - smooth) * scaled / s.factor + smooth * scaled;
    const torch::Tensor medium = (wavelen >= high_wavelen).logical_and(wavelen <= low_wavelen);
    // The result is read through a raw pointer range, which needs the elements to lie next to each
    // other.
    scaled = torch::where(medium, smoothed, scaled).contiguous();
    return {scaled.data_ptr<float>(), scaled.data_ptr<float>() + scaled.numel()};
}

// The directory is declared first and so destroyed last, after the store that was opened from it.
struct Fixture {
    Fixture() {
        tts_fixtures::write_orpheus_fixture(11, dir.path(), shape);
        config = LlamaConfig::read(dir.path());
        store = orvane::tts::neural::WeightStore::open(dir.path());
        torch_config = layer_config(config);
        // Only the rotary frequencies are replaced by the libtorch ones; the other layer settings
        // are shared by both sides. rope_scaling is dereferenced unchecked, so the written config
        // has to contain it.
        torch_config.rope_inv_freq = torch_llama3_inv_freq(config.head_dim, config.rope_theta, *config.rope_scaling);
    }
    orvane::testing::TempDir dir;
    tts_fixtures::OrpheusShape shape;
    LlamaConfig config;
    orvane::tts::neural::WeightStore store;
    orvane::tts::neural::LayerConfig torch_config;
};

TEST(LlamaOracle, ScaledRotaryFrequenciesMatch) {
    const Fixture f;
    EXPECT_TRUE(neural_test::close(layer_config(f.config).rope_inv_freq, f.torch_config.rope_inv_freq, 1e-6));
}

TEST(LlamaOracle, LayerWithScaledRopeMatchesFarIntoTheContext) {
    const Fixture f;
    const orvane::tts::neural::Layer layer(orvane::tts::neural::load_layer_weights(f.store, "model.layers.1."), layer_config(f.config));
    tts_fixtures::SeededValues rnd(5);
    // The last dimension has to equal the hidden size of the fixture's model. The six inputs take
    // positions offset to offset + 5.
    const orvane::tts::neural::Tensor x = orvane::tts::neural::Tensor::from({1, 6, 16}, rnd.take(6 * 16, 1.0f));
    // Far positions turn the long wavelengths, where the scaling acts.
    for (const int64_t offset : {int64_t{0}, int64_t{9000}, int64_t{100000}}) {
        const auto got = layer(x, offset, orvane::tts::neural::Mask::Causal).values();
        const auto want = torch_reference::values_of(
            torch_reference::torch_layer(f.store, "model.layers.1.", f.torch_config, torch_reference::to_torch(x), offset));
        EXPECT_TRUE(neural_test::close(got, want, 2e-5)) << "offset " << offset;
    }
}

TEST(LlamaOracle, WholeModelForwardMatches) {
    const Fixture f;
    const LlamaModel model(f.config, f.store, orvane::tts::neural::WeightFormat::Stored);
    // The largest id needs an embedding table of at least 130002 rows, or the libtorch lookup
    // below throws.
    const std::vector<int64_t> ids = {128259, 128000, 12, 300, 128009, 128260, 128257, 130001};
    const auto got = model.forward(ids, nullptr, true).values();

    std::vector<int64_t> copy = ids;
    // from_blob neither owns its memory nor accepts a const pointer, hence the copy of ids; clone
    // then gives the tensor storage of its own.
    const torch::Tensor idx = torch::from_blob(copy.data(), {1, static_cast<int64_t>(ids.size())}, torch::kLong).clone();
    const torch::Tensor embed = torch_reference::to_torch(f.store.tensor("model.embed_tokens.weight"));
    torch::Tensor h = torch::embedding(embed, idx);
    for (int64_t i = 0; i < f.config.num_hidden_layers; ++i) {
        h = torch_reference::torch_layer(f.store, "model.layers." + std::to_string(i) + ".", f.torch_config, h, 0);
    }
    const torch::Tensor norm = torch_reference::to_torch(f.store.tensor("model.norm.weight"));
    // RMS norm by hand: a row (3, 4) has mean square 12.5 and is scaled by about 0.283 before the
    // weight. The epsilon under the root keeps a zero row finite.
    h = h * torch::rsqrt(h.pow(2).mean(-1, true) + f.config.rms_norm_eps) * norm;
    const torch::Tensor logits = torch::matmul(h, embed.t());  // tied head
    EXPECT_TRUE(neural_test::close(got, torch_reference::values_of(logits), 5e-5));
}

}  // namespace
