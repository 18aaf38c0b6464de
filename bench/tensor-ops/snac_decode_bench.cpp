// A SNAC decode of one 13-frame window (the streaming window: 4 frames of
// left context, 8 emitted, 1 of right context) at the published widths of
// the 24 kHz decoder (latent 768, decoder_dim 1024, rates [8, 8, 4, 2],
// depthwise, noise), seeded weights:
//  - our decoder (time-major activations, OpenBLAS products, compute pool),
//  - the same network composed from libtorch's convolutions on the same
//    weights and the same noise.
// Both on 8 threads. After the Google Benchmark runs it times both in
// interleaved rounds and prints the goal from the best round of each: ours
// within 1.25× of libtorch.
// Run: build/release/bin/bench/snac_decode_bench
#include <torch/torch.h>

#include <cstdio>
#include <memory>

#include "decoder_race.h"
#include "orvane/testing/torch_snac.h"
#include "tts/neural/snac.h"

namespace {

constexpr int64_t kFrames = 13;

struct Setup {
    tts_fixtures::SnacShape shape;
    orvane::tts::neural::StateDict weights;
    std::unique_ptr<orvane::tts::neural::SnacDecoder> ours;
    std::unique_ptr<tts_fixtures::TorchSnac> theirs;
    std::vector<std::vector<int32_t>> levels;
    std::vector<std::vector<float>> noise;

    Setup() {
        shape.decoder_dim = 1024;
        shape.latent_dim = 768;
        shape.codebook_dim = 8;
        for (auto& t : tts_fixtures::seeded_snac(1, shape)) weights.emplace_back(t.name, orvane::tts::neural::StoredTensor{t.shape, t.values});
        orvane::tts::neural::SnacConfig config;
        config.decoder_dim = shape.decoder_dim;
        config.codebook_dim = shape.codebook_dim;
        ours = std::make_unique<orvane::tts::neural::SnacDecoder>(config, weights);
        theirs = std::make_unique<tts_fixtures::TorchSnac>(weights, shape);
        tts_fixtures::SeededValues rnd(2);
        levels.resize(3);
        for (int i = 0; i < 3; ++i)
            for (int64_t k = 0; k < kFrames << i; ++k)
                levels[static_cast<size_t>(i)].push_back(static_cast<int32_t>((rnd.next() + 1.0f) * 2047.9f));
        tts_fixtures::RecordingNoise record(3);
        ours->decode(levels, record);
        noise = record.taken;
    }

    size_t run_ours() const {
        orvane::tts::neural::SeededNoise n(3);
        return ours->decode(levels, n).size();
    }
    size_t run_torch() const {
        torch::NoGradGuard no_grad;
        torch::Tensor t = theirs->input(theirs->latent(levels));
        for (size_t k = 0; k < shape.decoder_rates.size(); ++k) t = theirs->block(k, t, noise[k]);
        return static_cast<size_t>(theirs->output(t).numel());
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const decoder_race::Best fastest = decoder_race::run(argc, argv, "BM_SnacDecode", &setup);
    Setup& s = setup();
    const double ratio = fastest.ratio();
    std::printf("SNAC decode of %lld frames (%zu samples): ours %.1f ms, libtorch %.1f ms, ratio %.2f (goal <= 1.25): %s\n",
                static_cast<long long>(kFrames), s.run_ours(), fastest.ours * 1e3, fastest.torch * 1e3, ratio,
                ratio <= 1.25 ? "met" : "MISSED");
    benchmark::Shutdown();
    return 0;
}
