// The 12 Hz codec decoder at its published widths (codebook_dim 512,
// latent 1024, an 8-layer transformer of 512, decoder_dim 1536, ratios
// [2, 2] and rates [8, 5, 4, 3]), seeded weights, decoding 6-frame chunks
// (480 ms of audio each, the chunk size of a running generation):
//  - our decoder in streaming mode (time-major activations, single-threaded
//    OpenBLAS products in blocks and SnakeBeta, both on the compute pool),
//  - the same network composed from libtorch's conv1d / conv_transpose1d on
//    the same weights, over the same 6 frames.
// libtorch on 8 threads, ours on the compute pool (the generation's
// share of the cores, 7 of 15). After the Google Benchmark runs it times both in
// interleaved rounds and prints the goals from the best round of each: ours
// within 1.25× of libtorch, and under 20 % of the chunk's 480 ms.
// Run: build/release/bin/bench/codec_decode_bench
#include <torch/torch.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <unistd.h>

#include "decoder_race.h"
#include "orvane/testing/codec_fixture.h"
#include "orvane/testing/torch_codec.h"
#include "tts/neural/safetensors.h"
#include "tts/qwen/speech_tokenizer.h"

namespace {

constexpr int64_t kFrames = 6;

struct Setup {
    tts_fixtures::CodecShape shape = tts_fixtures::codec_published_shape();
    std::filesystem::path folder;
    std::shared_ptr<orvane::tts::qwen::SpeechTokenizer> ours;
    std::unique_ptr<tts_fixtures::TorchCodec> theirs;
    std::vector<std::vector<int64_t>> rows;
    orvane::tts::neural::Tensor codes;

    Setup() {
        folder = std::filesystem::temp_directory_path() / ("codec-bench-" + std::to_string(::getpid()));
        tts_fixtures::write_codec_fixture(1, folder, shape);
        ours = orvane::tts::qwen::SpeechTokenizer::load(folder);
        theirs = std::make_unique<tts_fixtures::TorchCodec>(orvane::tts::neural::WeightStore::open(folder), shape);
        std::filesystem::remove_all(folder);  // the mapping stays readable
        tts_fixtures::SeededValues rnd(2);
        std::vector<int32_t> flat;
        for (int64_t g = 0; g < shape.num_quantizers; ++g) {
            rows.emplace_back();
            for (int64_t t = 0; t < kFrames; ++t) {
                const auto id = static_cast<int32_t>((rnd.next() + 1.0f) * 1023.9f);
                rows.back().push_back(id);
                flat.push_back(id);
            }
        }
        codes = orvane::tts::neural::Tensor::from_ints({1, shape.num_quantizers, kFrames}, std::move(flat));
        ours->decoder->reset_streaming_state();
    }

    int64_t run_ours() { return ours->decoder->streaming_step(codes).numel(); }
    int64_t run_torch() const {
        torch::NoGradGuard no_grad;
        return theirs->decode(rows).numel();
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // The set-up writes and loads 0.3 GB of weights.
    const decoder_race::Best fastest = decoder_race::run(argc, argv, "BM_CodecChunk", &setup);
    Setup& s = setup();
    const double ratio = fastest.ratio();
    const double share = fastest.ours / 0.480;
    std::printf("Codec decode of a %lld-frame chunk (%lld samples): ours %.1f ms, libtorch %.1f ms, ratio %.2f "
                "(goal <= 1.25): %s; %.0f %% of the chunk's 480 ms (goal < 20 %%): %s\n",
                static_cast<long long>(kFrames), static_cast<long long>(s.run_ours()), fastest.ours * 1e3,
                fastest.torch * 1e3, ratio, ratio <= 1.25 ? "met" : "MISSED", share * 100.0,
                share < 0.20 ? "met" : "MISSED");
    // Where one chunk's time goes, stage by stage (best of 4 passes each).
    orvane::tts::qwen::CodecDecoder& d = *s.ours->decoder;
    std::vector<double> best(4 + s.shape.upsample_rates.size(), 1e9);
    for (int pass = 0; pass < 4; ++pass) {
        size_t k = 0;
        orvane::tts::neural::Signal h;
        auto stage = [&](auto&& fn) {
            const double t = decoder_race::seconds(fn);
            best[k] = std::min(best[k], t);
            ++k;
        };
        stage([&] { h = d.transformer(d.pre_conv(d.quantized(s.codes))); });
        stage([&] {
            for (size_t i = 0; i < s.shape.upsampling_ratios.size(); ++i) h = d.upsample(i, h);
        });
        stage([&] { h = d.decoder_input(h); });
        for (size_t i = 0; i < s.shape.upsample_rates.size(); ++i) stage([&] { h = d.block(i, h); });
        stage([&] { d.output(h); });
    }
    std::printf("stages (ms): codebooks+pre-conv+transformer %.1f, upsamplers %.1f, input conv %.1f,", best[0] * 1e3,
                best[1] * 1e3, best[2] * 1e3);
    for (size_t i = 0; i < s.shape.upsample_rates.size(); ++i) std::printf(" block %zu %.1f,", i, best[3 + i] * 1e3);
    std::printf(" output %.1f\n", best.back() * 1e3);
    benchmark::Shutdown();
    return 0;
}
