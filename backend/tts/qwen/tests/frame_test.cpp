// The first frame of a generation: repeatable, independent of how the
// weights are split into files, steerable end-of-speech, and the tool that
// prints it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

#include "qwen_test_support.h"
#include "tts/neural/ops.h"
#include "tts/qwen/first_frame.h"

namespace orvane::tts::qwen {
namespace {

using tts::neural::Tensor;
using tts::qwen::test::engine_from;
using tts_fixtures::qwen_fixture;
using tts_fixtures::SteerEos;

// Draws exactly rows * width values, the count that the shape {1, rows, width} needs; five rows of
// width 32 take 160.
Tensor seeded_input(uint64_t seed, int64_t rows, int64_t width) {
    tts_fixtures::SeededValues rnd(seed);
    return Tensor::from({1, rows, width}, rnd.take(static_cast<size_t>(rows * width), 1.0f));
}

TEST(FirstFrame, GreedyRepeatsAndIgnoresSharding) {
    // Both engines come from the same fixture and differ only in the last argument, so a
    // difference between their frames can only come from the split.
    const auto one = engine_from(qwen_fixture(21), 1);
    const auto two = engine_from(qwen_fixture(21), 2);
    const auto a = first_frame(*one, codec_bos_input(*one), std::nullopt);
    // Asserted, not expected: the lines below read a[0], which an empty frame would not have.
    ASSERT_EQ(static_cast<int64_t>(a.size()), one->G);
    // A second call on the same engine must not be affected by anything the first one left behind.
    EXPECT_EQ(a, first_frame(*one, codec_bos_input(*one), std::nullopt));
    EXPECT_EQ(a, first_frame(*two, codec_bos_input(*two), std::nullopt));
    // The first code is either below the last 1024 ids of the talker's vocabulary or the
    // end-of-speech id, which is accepted wherever it lies. The remaining codes have their own
    // bound, cV.
    EXPECT_TRUE(a[0] < one->tcfg->vocab_size - 1024 || a[0] == one->eos);
    for (size_t g = 1; g < a.size(); ++g) EXPECT_LT(a[g], one->cV);
}

TEST(FirstFrame, SeedRepeatsPerSeed) {
    const auto engine = engine_from(qwen_fixture(22));
    std::set<std::vector<int32_t>> seen;
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        const auto frame = first_frame(*engine, codec_bos_input(*engine), seed);
        EXPECT_EQ(frame, first_frame(*engine, codec_bos_input(*engine), seed)) << "seed " << seed;
        seen.insert(frame);
    }
    // The set folds equal frames together. Two seeds may well pick the same frame, so the test
    // asks for at least two different ones among six, not for six.
    EXPECT_GT(seen.size(), 1u);
}

TEST(FirstFrame, SteeredEndOfSpeech) {
    for (const auto steer : {SteerEos::Never, SteerEos::First}) {
        // The steering is part of the fixture's weights, so each direction needs an engine of its
        // own.
        const auto engine = engine_from(qwen_fixture(23, {}, steer));
        // Inputs as a generation builds them: sums of the model's embeddings.
        std::vector<Tensor> inputs{codec_bos_input(*engine)};
        // Prompts of one to four rows, each with its own ids: three rows give 3, 16 and 29, four
        // rows give 4, 17, 30 and 43. With the start input that makes five inputs per engine.
        for (int32_t rows = 1; rows <= 4; ++rows) {
            std::vector<int32_t> ids;
            for (int32_t r = 0; r < rows; ++r) ids.push_back(r * 13 + rows);
            const Tensor id_row = Tensor::from_ints({1, rows}, ids);
            inputs.push_back(tts::neural::add(tts::neural::embedding(engine->emb0, id_row),
                                         tts::neural::embedding(engine->c_emb[0], id_row)));
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            const auto frame = first_frame(*engine, inputs[i], std::nullopt);
            if (steer == SteerEos::First) {
                EXPECT_EQ(frame[0], engine->eos) << "input " << i;
            } else {
                EXPECT_NE(frame[0], engine->eos) << "input " << i;
            }
        }
    }
}

TEST(CodePredictor, OneGroupRunsNoStep) {
    tts_fixtures::QwenShape shape;
    // With one group the talker's code is already the whole frame. The loop has nothing left to
    // predict and must hand back that code and its bare embedding, which is why the sum is
    // compared exactly.
    shape.groups = 1;
    const auto engine = engine_from(qwen_fixture(24, shape));
    const Tensor tok = Tensor::from_ints({1, 1}, {5});
    auto cache = engine->new_cache();
    const auto [logits, h] = engine->talker(codec_bos_input(*engine), cache);
    const auto [codes, sum] = engine->cp_loop(h, tok, engine->frame_noise(nullptr).code_predictor, 1.0f);
    EXPECT_EQ(codes.int_values(), (std::vector<int32_t>{5}));
    EXPECT_EQ(sum.values(), tts::neural::embedding(engine->emb0, tok).values());
}

TEST(TalkerStep, CacheGrowsByTheRowsGiven) {
    const auto engine = engine_from(qwen_fixture(25));
    auto cache = engine->new_cache();
    const auto [logits, h] = engine->talker(seeded_input(3, 5, 32), cache);
    // Five rows go in but one comes out: the step returns logits and state for a single position.
    EXPECT_EQ(logits.shape(), tts::neural::Shape({1, 1, engine->tcfg->vocab_size}));
    EXPECT_EQ(h.shape(), tts::neural::Shape({1, 1, 32}));
    engine->talker(seeded_input(4, 1, 32), cache);
    // Five rows and then one make an offset of 6, in the cache entry of every layer.
    for (const auto& c : cache) EXPECT_EQ(c.offset(), 6);
}

// Gives the exit code and the captured text; the test of the missing folder finds its error
// message in that text too.
std::pair<int, std::string> run(const std::string& args) { return tts::qwen::test::run_tool(args); }

TEST(QwenTool, PrintsTheFirstFrame) {
    const orvane::testing::TempDir dir;
    const auto one = tts::qwen::test::write_folder(dir, "one", qwen_fixture(26), 1);
    const auto two = tts::qwen::test::write_folder(dir, "two", qwen_fixture(26), 2);
    const auto [rc, out] = run("frame --model " + one.string() + " --greedy");
    ASSERT_EQ(rc, 0) << out;
    // The expected line is computed in this process from the same folder, so the tool is held to
    // what the library returns.
    const tts::qwen::Engine engine(QwenModel::load(one));
    std::string want;
    for (const int32_t c : first_frame(engine, codec_bos_input(engine), std::nullopt)) {
        // Codes are joined by single spaces with none in front: 5 and 9 become "5 9", and the tool
        // adds one newline.
        want += (want.empty() ? "" : " ") + std::to_string(c);
    }
    EXPECT_EQ(out, want + "\n");
    EXPECT_EQ(run("frame --model " + two.string() + " --greedy").second, out);
    const auto seeded = run("frame --model " + one.string() + " --seed 7");
    EXPECT_EQ(seeded.first, 0);
    EXPECT_EQ(seeded.second, run("frame --model " + one.string() + " --seed 7").second);
    // Without --greedy or --seed the call ends with 2, apart from the 1 of a folder that cannot be
    // loaded.
    EXPECT_EQ(run("frame --model " + one.string()).first, 2);
    const auto missing = run("frame --model " + (dir / "none").string() + " --greedy");
    EXPECT_EQ(missing.first, 1);
    EXPECT_NE(missing.second.find("Qwen3-TTS-Konfiguration fehlt"), std::string::npos) << missing.second;
}

}  // namespace
}  // namespace orvane::tts::qwen
