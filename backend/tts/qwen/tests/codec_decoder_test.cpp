// The codec decoder on a tiny seeded speech tokenizer: streaming pieces
// against one call, resets, the model folder's slot, and the refusals of a
// configuration or weight file it cannot decode with.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "orvane/testing/codec_fixture.h"
#include "orvane/testing/error_of.h"
#include "orvane/testing/isolated_home.h"
#include "qwen_test_support.h"
#include "tts/qwen/codec_decoder.h"
#include "tts/qwen/speech_tokenizer.h"

namespace orvane::tts::qwen {
namespace {

using tts::neural::Tensor;

// Takes the raw file's bytes as floats in this machine's own byte order. The division drops a
// trailing remainder of fewer than four bytes, and a file that cannot be opened gives an empty
// vector, so callers have to check the size.
std::vector<float> read_floats(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / sizeof(float));
    // Copied byte by byte, because reading the char buffer through a float pointer would break the
    // aliasing rules.
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// (1, G, n) codes of frames [first, first + n) from a fixed pattern.
Tensor frames(int64_t groups, int64_t first, int64_t n, int64_t size) {
    std::vector<int32_t> codes;
    // A code depends on the absolute frame t and not on its place in the piece, so pieces cut
    // differently still carry the same codes. With size 64, group 1 at frame 10 gets (70 + 13 + 5)
    // % 64 = 24. Groups form the outer loop because the tensor's last dimension is time.
    for (int64_t g = 0; g < groups; ++g)
        for (int64_t t = first; t < first + n; ++t) codes.push_back(static_cast<int32_t>((t * 7 + g * 13 + 5) % size));
    return Tensor::from_ints({1, groups, n}, std::move(codes));
}

// Feeds consecutive pieces to the decoder and joins their samples. It does not reset the decoder,
// so a call continues whatever utterance the previous one left open; callers that want a new one
// reset first.
std::vector<float> decode(CodecDecoder& d, const std::vector<int64_t>& split, int64_t first = 0) {
    std::vector<float> out;
    const auto& c = d.config();
    for (const int64_t n : split) {
        const auto v = d.streaming_step(frames(c.num_quantizers, first, n, c.codebook_size)).values();
        out.insert(out.end(), v.begin(), v.end());
        // With {3, 3, 4, 3} the pieces start at frames 0, 3, 6 and 10 and cover 13 frames without
        // gap or overlap.
        first += n;
    }
    return out;
}

// Decodes the same 13 frames through the tool, once in four pieces and once in one, and compares
// the two raw files sample by sample.
TEST(CodecDecoder, ToolSplitsAgreeWithOneCall) {
    const orvane::testing::TempDir dir;
    const auto model = tts::qwen::test::write_folder(dir, "model", tts_fixtures::qwen_fixture(3));
    std::vector<std::vector<float>> outputs;
    for (const std::string split : {"3,3,4,3", "13"}) {
        const auto out = dir / ("audio-" + split + ".raw");
        const auto [status, text] = tts::qwen::test::run_tool("decode --model " + model.string() +
                                                          " --frames 13 --split " + split + " --out " + out.string());
        ASSERT_EQ(status, 0) << text;
        outputs.push_back(read_floats(out));
        // 13 frames are 24960 samples. This is asserted for both runs, so the loop below can index
        // both outputs with the size of the first.
        ASSERT_EQ(outputs.back().size(), 13u * 1920u);
    }
    double energy = 0.0;
    for (size_t i = 0; i < outputs[0].size(); ++i) {
        // The two runs cut the frames differently, so rounding may differ and a tolerance applies.
        // The reset test repeats one split and can demand exact equality.
        ASSERT_NEAR(outputs[0][i], outputs[1][i], 1e-5) << "sample " << i;
        energy += std::fabs(outputs[0][i]);
    }
    // Two silent outputs would agree as well. The mean absolute sample must therefore exceed 1e-3,
    // or the comparison above proves nothing.
    EXPECT_GT(energy / static_cast<double>(outputs[0].size()), 1e-3) << "the fixture decodes to silence";
    const auto [status, text] = tts::qwen::test::run_tool("decode --model " + model.string() +
                                                      " --frames 13 --split 3,3 --out " + (dir / "x.raw").string());
    // The split 3,3 adds up to 6 and not to the 13 frames asked for, which the tool must answer
    // with exit status 2.
    EXPECT_EQ(status, 2) << text;
}

TEST(CodecDecoder, ResetStartsANewUtteranceAndRepeatsTheOutput) {
    const orvane::testing::TempDir dir;
    tts_fixtures::write_codec_fixture(4, dir / "codec");
    const auto tokenizer = SpeechTokenizer::load(dir / "codec");
    CodecDecoder& d = *tokenizer->decoder;
    const auto first = decode(d, {3, 3, 4, 3});
    d.reset_streaming_state();
    // Exact equality holds because the same pieces run from the same starting state; any leftover
    // history would change at least some samples.
    EXPECT_EQ(decode(d, {3, 3, 4, 3}), first);
    // Other frames before the reset leave nothing behind.
    decode(d, {5}, 40);
    d.reset_streaming_state();
    EXPECT_EQ(decode(d, {3, 3, 4, 3}), first);
    // Without a reset the same frames continue the utterance instead.
    EXPECT_NE(decode(d, {3, 3, 4, 3}), first);
    // One frame is 1920 samples.
    d.reset_streaming_state();
    EXPECT_EQ(decode(d, {1}).size(), 1920u);
}

TEST(CodecDecoder, ModelFolderFillsTheCodecSlot) {
    const orvane::testing::TempDir dir;
    auto f = tts_fixtures::qwen_fixture(5);
    const auto with = QwenModel::load(tts::qwen::test::write_folder(dir, "with", f));
    ASSERT_TRUE(with->speech_tokenizer);
    EXPECT_EQ(with->speech_tokenizer->config.num_quantizers, f.config["talker_config"]["num_code_groups"].get<int64_t>());
    // Without codec tensors the folder must still load and leave the slot empty, so code that uses
    // speech_tokenizer has to test it first.
    f.codec_tensors.clear();
    EXPECT_FALSE(QwenModel::load(tts::qwen::test::write_folder(dir, "without", f))->speech_tokenizer);
}

TEST(CodecDecoder, BadCodesAreRefused) {
    const orvane::testing::TempDir dir;
    tts_fixtures::write_codec_fixture(4, dir / "codec");
    const auto tokenizer = SpeechTokenizer::load(dir / "codec");
    CodecDecoder& d = *tokenizer->decoder;
    // The fixture's codec has four groups, as the next check uses. Three groups must be refused,
    // and the message has to contain the shape that was passed.
    EXPECT_NE(orvane::testing::error_of([&] { d.streaming_step(frames(3, 0, 2, 64)); }).find("(1, 3, 2)"),
              std::string::npos);
    // One frame with one code per group. The third value, group 2 counted from zero, is 64, the
    // first id past a codebook of 64 entries.
    EXPECT_EQ(orvane::testing::error_of([&] { d.streaming_step(Tensor::from_ints({1, 4, 1}, {1, 2, 64, 3})); }),
              "Codec-Code 64 in Gruppe 2 liegt außerhalb von 0..63.");
}

TEST(CodecDecoder, ConfigurationAndWeightsItCannotUseAreRefusedByName) {
    const orvane::testing::TempDir dir;
    const struct {
        std::string what;
        // Edits the valid configuration and tensor list in place before they are written, so a
        // case differs from a loadable folder by that one change.
        std::function<void(nlohmann::json&, std::vector<tts_fixtures::FixtureTensor>&)> change;
        // Text that must occur somewhere in the error. In the first case 8 * 5 * 4 * 4 = 640, and
        // the untouched upsampling_ratios contribute a factor of 4, which gives the 2560 named
        // there.
        std::string message;
    } cases[] = {
        {"ratio product", [](auto& c, auto&) { c["decoder_config"]["upsample_rates"] = {8, 5, 4, 4}; },
         "decoder_config.upsample_rates ergibt mit upsampling_ratios 2560 statt 1920"},
        {"unknown stage", [](auto& c, auto&) { c["decoder_config"]["upsampling_ratios"] = {2, "x2"}; },
         "decoder_config.upsampling_ratios enthaelt eine unbekannte Stufe: \"x2\""},
        {"missing key", [](auto& c, auto&) { c["decoder_config"].erase("sliding_window"); },
         "decoder_config.sliding_window fehlt"},
        {"no decoder_config", [](auto& c, auto&) { c.erase("decoder_config"); }, "kein Objekt decoder_config"},
        {"activation", [](auto& c, auto&) { c["decoder_config"]["hidden_act"] = "gelu"; },
         "decoder_config.hidden_act wird nicht unterstuetzt"},
        {"extra stage",
         [](auto&, auto& t) { t.push_back({"decoder.decoder.7.conv.weight", tts::neural::WeightType::F32, {1, 2, 7}, std::vector<float>(14)}); },
         "unbekannte Stufe im Decoder: decoder.decoder.7.conv.weight"},
        {"missing tensor",
         [](auto&, auto& t) { std::erase_if(t, [](const auto& x) { return x.name == "decoder.decoder.3.block.4.act2.beta"; }); },
         "Sprach-Tokenizer-Gewicht fehlt: decoder.decoder.3.block.4.act2.beta"},
        {"shape", [](auto& c, auto&) { c["decoder_config"]["latent_dim"] = 24; },
         "decoder.pre_conv.conv.weight hat die Form (16, 16, 3) statt (24, 16, 3)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Shape, configuration and tensors are built anew for each case, so one case's damage
        // cannot leak into the next.
        const tts_fixtures::CodecShape shape;
        nlohmann::json config = tts_fixtures::codec_config_json(shape);
        auto tensors = tts_fixtures::seeded_codec(1, shape);
        c.change(config, tensors);
        const auto folder = dir / ("c" + std::to_string(n++));
        std::filesystem::create_directories(folder);
        tts_fixtures::write_file(folder / "config.json", config.dump());
        tts_fixtures::write_safetensors(folder / "model.safetensors", tensors);
        try {
            SpeechTokenizer::load(folder);
            // Reached only if the load succeeded. ADD_FAILURE records that and lets the remaining
            // cases run, where FAIL would leave the test.
            ADD_FAILURE() << "loaded";
        } catch (const ModelLoadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace orvane::tts::qwen
