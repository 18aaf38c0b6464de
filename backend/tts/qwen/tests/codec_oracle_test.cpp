// The codec decoder, stage by stage and whole, against the libtorch
// composition of the same weights over the whole run of frames at once.
#include <gtest/gtest.h>

#include <torch/torch.h>

#include "orvane/testing/codec_fixture.h"
#include "orvane/testing/float_close.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/torch_codec.h"
#include "orvane/testing/torch_snac.h"
#include "tts/neural/safetensors.h"
#include "tts/qwen/speech_tokenizer.h"

namespace orvane::tts::qwen {
namespace {

using tts::neural::Signal;
using neural_test::close;
using tts_fixtures::time_major;
using tts_fixtures::to_torch;

// Has to equal the sum of the streaming pieces 3 + 3 + 4 + 3 at the end of the test, since their
// joined output is compared with the reference's full run.
constexpr int64_t kFrames = 13;

// The same ids in the two forms that the two decoders take. Both are filled together in
// seeded_codes, and a change to one alone would make the comparison meaningless.
struct Codes {
    std::vector<std::vector<int64_t>> rows;  // G rows of T ids, for libtorch
    tts::neural::Tensor tensor;                    // (1, G, T) for ours
};

// The generator starts from a fixed seed, so repeated runs compare the same codes. Ids are drawn
// group by group, which is also the element order of the (1, G, T) tensor.
Codes seeded_codes(const tts_fixtures::CodecShape& shape, int64_t frames) {
    tts_fixtures::SeededValues rnd(99);
    Codes c;
    std::vector<int32_t> flat;
    for (int64_t g = 0; g < shape.num_quantizers; ++g) {
        c.rows.emplace_back();
        for (int64_t t = 0; t < frames; ++t) {
            // Scales a draw from -1..1 to an id and cuts off the fraction. With a codebook of 64,
            // a draw of -1 gives 0, a draw of 0 gives 31.5 and so 31, and a draw of 1 gives 63,
            // the last valid id.
            const auto id = static_cast<int32_t>((rnd.next() + 1.0f) * 0.5f * static_cast<float>(shape.codebook_size - 1));
            c.rows.back().push_back(id);
            flat.push_back(id);
        }
    }
    c.tensor = tts::neural::Tensor::from_ints({1, shape.num_quantizers, frames}, std::move(flat));
    return c;
}

// Frames [first, first + n) of the rows as (1, G, n).
tts::neural::Tensor frames_of(const std::vector<std::vector<int64_t>>& rows, int64_t first, int64_t n) {
    std::vector<int32_t> flat;
    for (const auto& row : rows)
        for (int64_t t = first; t < first + n; ++t) flat.push_back(static_cast<int32_t>(row[static_cast<size_t>(t)]));
    // The values are already in group order, so the reshape only adds the leading dimension of one
    // that streaming_step takes.
    return tts::neural::Tensor::from_ints({static_cast<int64_t>(rows.size()), n}, std::move(flat)).reshape(
        {1, static_cast<int64_t>(rows.size()), n});
}

TEST(CodecOracle, EveryStageAndTheWholeDecoderMatchLibtorch) {
    const orvane::testing::TempDir dir;
    const tts_fixtures::CodecShape shape;
    tts_fixtures::write_codec_fixture(7, dir / "codec", shape);
    const auto tokenizer = SpeechTokenizer::load(dir / "codec");
    CodecDecoder& ours = *tokenizer->decoder;
    const tts_fixtures::TorchCodec ref(tts::neural::WeightStore::open(dir / "codec"), shape);
    const Codes codes = seeded_codes(shape, kFrames);
    // Stops libtorch from recording gradients for the reference calls in the rest of this test.
    torch::NoGradGuard no_grad;

    // Each stage gets the same input on both sides, so a fault shows in the
    // stage that has it.
    const Signal q = ours.quantized(codes.tensor);
    EXPECT_TRUE(close(q.data, time_major(ref.quantized(codes.rows)), 1e-5)) << "quantizer";
    const Signal pre = ours.pre_conv(q);
    EXPECT_TRUE(close(pre.data, time_major(ref.pre_conv(to_torch(q))), 1e-5)) << "pre-convolution";
    const Signal tf = ours.transformer(pre);
    EXPECT_TRUE(close(tf.data, time_major(ref.transformer(to_torch(pre))), 1e-4)) << "transformer";
    Signal h = tf;
    for (size_t i = 0; i < shape.upsampling_ratios.size(); ++i) {
        const Signal up = ours.upsample(i, h);
        EXPECT_TRUE(close(up.data, time_major(ref.upsample(i, to_torch(h))), 1e-4)) << "upsampler " << i;
        // Our result, not the reference's, feeds both sides of the next step, so small differences
        // do not add up from stage to stage.
        h = up;
    }
    const Signal in = ours.decoder_input(h);
    EXPECT_TRUE(close(in.data, time_major(ref.decoder_input(to_torch(h))), 1e-5)) << "decoder input";
    h = in;
    for (size_t i = 0; i < shape.upsample_rates.size(); ++i) {
        const Signal b = ours.block(i, h);
        EXPECT_TRUE(close(b.data, time_major(ref.block(i, to_torch(h))), 1e-4)) << "block " << i;
        h = b;
    }
    EXPECT_TRUE(close(ours.output(h), time_major(ref.output(to_torch(h))), 1e-4)) << "output";

    // The whole decoder, in streaming pieces after a reset.
    ours.reset_streaming_state();
    std::vector<float> streamed;
    int64_t first = 0;
    for (const int64_t n : {3, 3, 4, 3}) {
        const tts::neural::Tensor part = ours.streaming_step(frames_of(codes.rows, first, n));
        // Checked piece by piece: 3 frames must give 5760 samples at once, with none held back for
        // a later piece.
        ASSERT_EQ(part.numel(), n * 1920);
        const auto v = part.values();
        streamed.insert(streamed.end(), v.begin(), v.end());
        first += n;
    }
    // The reference sees all 13 frames in one call. Agreement therefore also shows that our
    // decoder carries its context over the cuts after frames 3, 6 and 10.
    const torch::Tensor whole = ref.decode(codes.rows);
    ASSERT_EQ(whole.numel(), kFrames * 1920);
    EXPECT_TRUE(close(streamed, tts_fixtures::values_of(whole), 1e-4));
}

}  // namespace
}  // namespace orvane::tts::qwen
