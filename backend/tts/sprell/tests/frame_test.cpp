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
#include "tts/sprell/first_frame.h"
#include "tts/sprell/gumbel_noise.h"

namespace sprell {
namespace {

using neural::Tensor;
using sprell_test::engine_from;
using tts_fixtures::qwen_fixture;
using tts_fixtures::SteerEos;

Tensor seeded_input(uint64_t seed, int64_t rows, int64_t width) {
    tts_fixtures::SeededValues rnd(seed);
    return Tensor::from({1, rows, width}, rnd.take(static_cast<size_t>(rows * width), 1.0f));
}

TEST(FirstFrame, GreedyRepeatsAndIgnoresSharding) {
    const auto one = engine_from(qwen_fixture(21), 1);
    const auto two = engine_from(qwen_fixture(21), 2);
    const auto a = first_frame(*one, codec_bos_input(*one), std::nullopt);
    ASSERT_EQ(static_cast<int64_t>(a.size()), one->G);
    EXPECT_EQ(a, first_frame(*one, codec_bos_input(*one), std::nullopt));
    EXPECT_EQ(a, first_frame(*two, codec_bos_input(*two), std::nullopt));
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
    EXPECT_GT(seen.size(), 1u);
}

TEST(FirstFrame, SteeredEndOfSpeech) {
    for (const auto steer : {SteerEos::Never, SteerEos::First}) {
        const auto engine = engine_from(qwen_fixture(23, {}, steer));
        // Inputs as a generation builds them: sums of the model's embeddings.
        std::vector<Tensor> inputs{codec_bos_input(*engine)};
        for (int32_t rows = 1; rows <= 4; ++rows) {
            std::vector<int32_t> ids;
            for (int32_t r = 0; r < rows; ++r) ids.push_back(r * 13 + rows);
            const Tensor id_row = Tensor::from_ints({1, rows}, ids);
            inputs.push_back(neural::add(neural::embedding(engine->emb0, id_row),
                                         neural::embedding(engine->c_emb[0], id_row)));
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
    shape.groups = 1;
    const auto engine = engine_from(qwen_fixture(24, shape));
    const Tensor tok = Tensor::from_ints({1, 1}, {5});
    auto cache = engine->new_cache();
    const auto [logits, h] = engine->talker(codec_bos_input(*engine), cache);
    const auto [codes, sum] = engine->cp_loop(h, tok, engine->frame_noise(nullptr).code_predictor, 1.0f);
    EXPECT_EQ(codes.int_values(), (std::vector<int32_t>{5}));
    EXPECT_EQ(sum.values(), neural::embedding(engine->emb0, tok).values());
}

TEST(TalkerStep, CacheGrowsByTheRowsGiven) {
    const auto engine = engine_from(qwen_fixture(25));
    auto cache = engine->new_cache();
    const auto [logits, h] = engine->talker(seeded_input(3, 5, 32), cache);
    EXPECT_EQ(logits.shape(), neural::Shape({1, 1, engine->tcfg->vocab_size}));
    EXPECT_EQ(h.shape(), neural::Shape({1, 1, 32}));
    engine->talker(seeded_input(4, 1, 32), cache);
    for (const auto& c : cache) EXPECT_EQ(c.offset(), 6);
}

// The talker steps and the code predictor run as a team give the values of
// the layer-by-layer forms bit for bit, sampled codes included; a prompt of
// more rows than a team step takes goes layer by layer and the team goes on
// from its cache.
TEST(TeamSteps, GiveTheLayerByLayerFramesExactly) {
    for (const std::string size : {"1b7", "0b6"}) {
        tts_fixtures::QwenShape shape = size == "0b6" ? tts_fixtures::qwen_small_shape() : tts_fixtures::QwenShape{};
        shape.groups = 6;
        const auto engine = engine_from(qwen_fixture(27, shape), 1, neural::WeightFormat::Q8);
        ASSERT_TRUE(engine->t_team && engine->c_team) << size;
        const int64_t width = engine->tcfg->hidden_size;
        GumbelNoise rng(5);
        const FrameNoise noise = engine->frame_noise(&rng);
        std::vector<std::vector<float>> logits[2], sums[2];
        std::vector<std::vector<int32_t>> codes[2];
        for (const bool team : {false, true}) {
            engine->t_team = engine->c_team = team;
            auto cache = engine->new_cache();
            Tensor x = seeded_input(3, size == "0b6" ? 3 : 5, width);
            for (int frame = 0; frame < 4; ++frame) {
                const auto [l, h] = engine->talker(x, cache);
                logits[team].push_back(l.values());
                const auto [c, sum] = engine->cp_loop(h, Tensor::from_ints({1, 1}, {3 + frame}), noise.code_predictor, 1.1f);
                codes[team].push_back(c.int_values());
                sums[team].push_back(sum.values());
                x = seeded_input(10 + frame, frame == 1 ? 2 : 1, width);
            }
        }
        EXPECT_EQ(logits[1], logits[0]) << size;
        EXPECT_EQ(codes[1], codes[0]) << size;
        EXPECT_EQ(sums[1], sums[0]) << size;
    }
}

std::pair<int, std::string> run(const std::string& args) { return sprell_test::run_tool(args); }

TEST(SprellTool, PrintsTheFirstFrame) {
    const orvane::testing::TempDir dir;
    const auto one = sprell_test::write_folder(dir, "one", qwen_fixture(26), 1);
    const auto two = sprell_test::write_folder(dir, "two", qwen_fixture(26), 2);
    const auto [rc, out] = run("frame --model " + one.string() + " --greedy");
    ASSERT_EQ(rc, 0) << out;
    const sprell::Engine engine(QwenModel::load(one));
    std::string want;
    for (const int32_t c : first_frame(engine, codec_bos_input(engine), std::nullopt)) {
        want += (want.empty() ? "" : " ") + std::to_string(c);
    }
    EXPECT_EQ(out, want + "\n");
    EXPECT_EQ(run("frame --model " + two.string() + " --greedy").second, out);
    const auto seeded = run("frame --model " + one.string() + " --seed 7");
    EXPECT_EQ(seeded.first, 0);
    EXPECT_EQ(seeded.second, run("frame --model " + one.string() + " --seed 7").second);
    EXPECT_EQ(run("frame --model " + one.string()).first, 2);
    const auto missing = run("frame --model " + (dir / "none").string() + " --greedy");
    EXPECT_EQ(missing.first, 1);
    EXPECT_NE(missing.second.find("Qwen3-TTS-Konfiguration fehlt"), std::string::npos) << missing.second;
}

}  // namespace
}  // namespace sprell
