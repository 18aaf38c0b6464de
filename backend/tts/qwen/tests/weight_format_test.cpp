// The 8-bit weights against the weights as stored: the products at the
// published shapes, and the codes of the talker and the code predictor over
// many frames of the tiny model with the same inputs fed to both. Also the
// setting that chooses the format, and the decoder thread on the real engine.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "orvane/testing/error_of.h"
#include "orvane/testing/random_weights.h"
#include "orvane/testing/tts_fixtures.h"
#include "qwen_test_support.h"
#include "tts/neural/ops.h"
#include "tts/neural/weight_format.h"

namespace orvane::tts::qwen {
namespace {

using tts::neural::Tensor;
using tts::neural::WeightFormat;

double relative_error(const std::vector<float>& got, const std::vector<float>& want) {
    double diff = 0.0, norm = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        diff += (static_cast<double>(got[i]) - want[i]) * (static_cast<double>(got[i]) - want[i]);
        norm += static_cast<double>(want[i]) * want[i];
    }
    return std::sqrt(diff / norm);
}

TEST(EightBitWeights, ProductsAtThePublishedShapesStayWithinOnePercent) {
    // (rows, cols) of every product a frame makes: the 1.7B talker (fused
    // q/k/v, o, fused gate/up, down, codec head), the code predictor (the
    // same four and a head) and the 2048 -> 1024 input projection.
    const std::pair<int64_t, int64_t> shapes[] = {{4096, 2048}, {2048, 2048}, {12288, 2048}, {2048, 6144},
                                                  {3072, 2048}, {4096, 1024}, {1024, 2048}, {6144, 1024},
                                                  {1024, 3072}, {2048, 1024}, {1024, 2048}};
    tts_fixtures::RandomWeights random(5, tts::neural::WeightType::BF16);
    for (const auto& [rows, cols] : shapes) {
        const tts::neural::Matrix bf16 = random.matrix(rows, cols, 1.0f / std::sqrt(static_cast<float>(cols)));
        const tts::neural::Matrix q8 = tts::neural::in_format(bf16, WeightFormat::Q8);
        for (const int64_t n : {1, 4}) {
            SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " n=" + std::to_string(n));
            std::vector<float> x(static_cast<size_t>(n * cols));
            for (float& v : x) v = random.next();
            std::vector<float> want(static_cast<size_t>(n * rows)), got(want.size());
            tts::neural::matmul_transposed(bf16, x.data(), n, want.data());
            tts::neural::matmul_transposed(q8, x.data(), n, got.data());
            EXPECT_LT(relative_error(got, want), 0.01);
        }
    }
}

// Index of the largest finite value (the first on ties) and its margin over
// the second.
std::pair<int32_t, float> top(const Tensor& logits) {
    const float* v = logits.data();
    float best = -std::numeric_limits<float>::infinity(), second = best;
    int32_t at = 0;
    for (int64_t i = 0; i < logits.numel(); ++i) {
        if (v[i] > best) {
            second = best;
            best = v[i];
            at = static_cast<int32_t>(i);
        } else if (v[i] > second) {
            second = v[i];
        }
    }
    return {at, best - second};
}

// Largest difference over the finite entries (suppressed ids are −inf in both).
float max_difference(const Tensor& a, const Tensor& b) {
    float d = 0.0f;
    for (int64_t i = 0; i < a.numel(); ++i) {
        if (std::isfinite(a.data()[i])) d = std::max(d, std::fabs(a.data()[i] - b.data()[i]));
    }
    return d;
}

// The code predictor's logits for every group; `code(i, logits)` gives the
// code fed in after group i.
std::vector<Tensor> code_predictor_logits(const Engine& e, const Tensor& hidden, int32_t first,
                                          const std::function<int32_t(size_t, const Tensor&)>& code) {
    std::vector<tts::neural::KVCache> cache(e.c_layers.size());
    const Tensor e0 = tts::neural::embedding(e.emb0, Tensor::from_ints({1, 1}, {first}));
    Tensor fresh = e.proj(tts::neural::concatenate({hidden, e0}, 1));
    int64_t offset = 0;
    std::vector<Tensor> out;
    for (size_t i = 0; i + 1 < static_cast<size_t>(e.G); ++i) {
        Tensor x = fresh;
        const tts::neural::Mask mask = x.dim(1) > 1 ? tts::neural::Mask::Causal : tts::neural::Mask::None;
        for (size_t l = 0; l < e.c_layers.size(); ++l) x = e.c_layers[l](x, offset, mask, &cache[l]);
        offset += fresh.dim(1);
        const Tensor h = tts::neural::rms_norm(tts::neural::last_row(x), e.c_norm, e.c_eps).reshape({1, x.dim(2)});
        out.push_back(e.c_heads[i](h));
        const int32_t c = code(i, out.back());
        fresh = e.proj(tts::neural::embedding(e.c_emb[i], Tensor::from_ints({1, 1}, {c})));
    }
    return out;
}

TEST(EightBitWeights, TeacherForcedCodesAgreeWhereTheMarginIsClear) {
    const auto fixture = tts_fixtures::qwen_fixture(41);
    const auto exact = tts::qwen::test::engine_from(fixture, 1, WeightFormat::Stored);
    const auto q8 = tts::qwen::test::engine_from(fixture, 1, WeightFormat::Q8);
    ASSERT_EQ(q8->t_layers.front().wqkv().weight().type(), tts::neural::WeightType::Q8_0);
    const int64_t width = exact->tcfg->hidden_size;
    tts_fixtures::SeededValues rnd(42);
    const Tensor text_row = Tensor::from({1, 1, width}, rnd.take(static_cast<size_t>(width), 0.5f));
    Tensor x = Tensor::from({1, 6, width}, rnd.take(static_cast<size_t>(6 * width), 1.0f));
    auto cache_exact = exact->new_cache();
    auto cache_q8 = q8->new_cache();
    struct Position {
        Tensor exact, q8;
    };
    std::vector<Position> positions;
    for (int frame = 0; frame < 200; ++frame) {
        const auto [le, he] = exact->talker(x, cache_exact);
        const auto [lq, hq] = q8->talker(x, cache_q8);
        const Tensor se = tts::neural::add(le.reshape({1, le.dim(-1)}), exact->suppress.reshape({1, le.dim(-1)}));
        const Tensor sq = tts::neural::add(lq.reshape({1, lq.dim(-1)}), exact->suppress.reshape({1, lq.dim(-1)}));
        positions.push_back({se, sq});
        const int32_t first = top(se).first;
        std::vector<int32_t> codes{first};
        const auto ce = code_predictor_logits(*exact, he, first, [&](size_t, const Tensor& l) {
            codes.push_back(top(l).first);
            return codes.back();
        });
        const auto cq = code_predictor_logits(*q8, hq, first, [&](size_t i, const Tensor&) { return codes[i + 1]; });
        for (size_t i = 0; i < ce.size(); ++i) positions.push_back({ce[i], cq[i]});
        // The next input: the frame's code embeddings (as the exact engine
        // chose them) over a fixed text row.
        Tensor next = tts::neural::add(text_row, tts::neural::embedding(exact->emb0, Tensor::from_ints({1, 1}, {first})));
        for (size_t i = 0; i + 1 < codes.size(); ++i) {
            next = tts::neural::add(next, tts::neural::embedding(exact->c_emb[i], Tensor::from_ints({1, 1}, {codes[i + 1]})));
        }
        x = next;
    }
    // Each position on its own: its codes must agree wherever its margin is
    // beyond twice its own largest logit error (both choices move by at most
    // that error), and its error must stay a small part of the logits'
    // spread. Over all positions the codes agree in at least kAgree of 800
    // (790 with these seeds), so a rounding that drifts shows as lost codes.
    constexpr size_t kAgree = 780;
    size_t agree = 0, clear = 0;
    double worst_relative = 0.0;
    for (size_t i = 0; i < positions.size(); ++i) {
        const auto& p = positions[i];
        const float error = max_difference(p.exact, p.q8);
        const auto [code, margin] = top(p.exact);
        const bool same = top(p.q8).first == code;
        agree += same ? 1 : 0;
        if (margin > 2.0f * error) {
            ++clear;
            EXPECT_TRUE(same) << "position " << i << ": margin " << margin << " against its logit error " << error;
        }
        double diff = 0.0, norm = 0.0;
        for (int64_t k = 0; k < p.exact.numel(); ++k) {
            const double e = p.exact.data()[k];
            if (!std::isfinite(e)) continue;
            diff += (p.q8.data()[k] - e) * (p.q8.data()[k] - e);
            norm += e * e;
        }
        const double relative = std::sqrt(diff / norm);
        worst_relative = std::max(worst_relative, relative);
        EXPECT_LT(relative, 0.1) << "position " << i;  // 0.059 at most with these seeds
    }
    EXPECT_EQ(positions.size(), 800u);
    EXPECT_GE(agree, kAgree);
    EXPECT_GT(clear, positions.size() / 2);
    std::printf("q8 against bf16: codes agree at %zu of %zu positions (bound %zu), %zu of them with a margin "
                "beyond twice their own error; largest relative logit error %.4g\n",
                agree, positions.size(), kAgree, clear, worst_relative);
}

TEST(WeightSetting, ValuesAreTrimmedAndLowerCasedAndOthersRefused) {
    const struct {
        const char* value;
        WeightFormat format;
    } good[] = {{"", WeightFormat::Q8}, {"q8", WeightFormat::Q8}, {" Q8\n", WeightFormat::Q8},
                {"bf16", WeightFormat::Stored}, {"\tBF16 ", WeightFormat::Stored}, {"F32", WeightFormat::F32}};
    for (const auto& g : good) EXPECT_EQ(tts::neural::parse_weight_format(g.value), g.format) << g.value;
    for (const char* bad : {"q4", "fp32", "bf 16", "8"}) {
        EXPECT_EQ(orvane::testing::error_of([&] { tts::neural::parse_weight_format(bad); }),
                  std::string("Ungültiger Wert für KESTO_TTS_WEIGHTS: '") + bad + "'. Erlaubt sind q8, bf16 und f32.");
    }
    // Read at each load: the engine follows the variable as it is then.
    const auto fixture = tts_fixtures::qwen_fixture(43);
    const struct {
        const char* value;
        WeightFormat format;
        tts::neural::WeightType second_head;  // stored as BF16 in the fixture
    } loads[] = {{nullptr, WeightFormat::Q8, tts::neural::WeightType::Q8_0},
                 {"bf16", WeightFormat::Stored, tts::neural::WeightType::BF16},
                 {" f32 ", WeightFormat::F32, tts::neural::WeightType::F32},
                 {"Q8", WeightFormat::Q8, tts::neural::WeightType::Q8_0}};
    for (const auto& l : loads) {
        SCOPED_TRACE(l.value ? l.value : "(unset)");
        if (l.value) {
            ::setenv("KESTO_TTS_WEIGHTS", l.value, 1);
        } else {
            ::unsetenv("KESTO_TTS_WEIGHTS");
        }
        const auto engine = tts::qwen::test::engine_from(fixture);
        EXPECT_EQ(engine->weights, l.format);
        EXPECT_EQ(engine->c_heads.at(1).weight().type(), l.second_head);
        if (l.format == WeightFormat::Q8) {
            EXPECT_EQ(engine->t_layers.front().wgu().weight().type(), tts::neural::WeightType::Q8_0);
            EXPECT_EQ(engine->c_layers.front().wqkv().weight().type(), tts::neural::WeightType::Q8_0);
            EXPECT_EQ(engine->codec_head.weight().type(), tts::neural::WeightType::Q8_0);
            EXPECT_EQ(engine->projection->weight().type(), tts::neural::WeightType::Q8_0);
            EXPECT_NE(engine->emb0.type(), tts::neural::WeightType::Q8_0) << "embeddings stay as stored";
        }
    }
    ::setenv("KESTO_TTS_WEIGHTS", "int4", 1);
    EXPECT_EQ(orvane::testing::error_of([&] { tts::qwen::test::engine_from(fixture); }),
              "Ungültiger Wert für KESTO_TTS_WEIGHTS: 'int4'. Erlaubt sind q8, bf16 und f32.");
    ::unsetenv("KESTO_TTS_WEIGHTS");
}

// Recorded from the engine as it computed before 8-bit weights and the
// decoder thread existed: the weights as stored must still give these codes
// and this waveform.
TEST(EngineGeneration, StoredWeightsKeepTheRecordedGreedyOutput) {
    const orvane::testing::TempDir dir;
    const auto folder = tts::qwen::test::write_folder(dir, "m", tts_fixtures::qwen_fixture(26), 1);
    const std::string text = " --text 'Guten Tag, hier ist die Praxis.' --greedy";
    ::setenv("KESTO_TTS_WEIGHTS", "bf16", 1);  // the tool inherits it
    const struct Unset {
        ~Unset() { ::unsetenv("KESTO_TTS_WEIGHTS"); }
    } unset;
    const auto [status, codes] = tts::qwen::test::run_tool("say --model " + folder.string() + text + " --print-codes --out " +
                                                       (dir / "s.raw").string());
    ASSERT_EQ(status, 0) << codes;
    EXPECT_EQ(codes, "9 50 11 1\n17 21 39 45\n13 23 24 26\n17 6 16 13\n9 50 11 1\n17 21 39 34\n49 60 45 29\n"
                     "chunks 3 3 1\n");
    const auto [whole_status, printed] = tts::qwen::test::run_tool("say --model " + folder.string() + text +
                                                               " --whole --out " + (dir / "w.raw").string());
    ASSERT_EQ(whole_status, 0) << printed;
    // The whole waveform, sample by sample (raw float32, little-endian).
    const auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> samples(bytes.size() / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
        return samples;
    };
    const std::vector<float> audio = read(dir / "w.raw");
    const std::vector<float> recorded = read(std::filesystem::path(QWEN_TEST_DATA_DIR) / "stored_weights_greedy_whole.f32");
    ASSERT_EQ(recorded.size(), 13440u);
    ASSERT_EQ(audio.size(), recorded.size());
    size_t off = 0;
    float worst = 0.0f;
    for (size_t i = 0; i < audio.size(); ++i) {
        const float d = std::fabs(audio[i] - recorded[i]);
        if (!(d <= 1e-5f)) ++off;
        if (d > worst || std::isnan(d)) worst = d;
    }
    EXPECT_EQ(off, 0u) << "samples further than 1e-5 from the recording; the largest difference " << worst;
}

TEST(EngineGeneration, DecodingBesideGivesTheChunksOfDecodingBetweenFrames) {
    const auto engine = tts::qwen::test::engine_from(tts_fixtures::qwen_fixture(44), 1, WeightFormat::Stored);
    const std::string speaker = engine->get_supported_speakers().front();
    std::vector<std::vector<float>> runs[2];
    for (const bool beside : {false, true}) {
        GenerateOptions options;
        options.greedy = true;
        options.max_frames = 24;
        options.decode_beside = beside;
        ChunkSequence seq = engine->generate(std::string("Guten Tag."), speaker, "German", std::nullopt, options);
        while (auto chunk = seq.next()) runs[beside ? 1 : 0].push_back(*chunk);
    }
    EXPECT_FALSE(runs[0].empty());
    EXPECT_EQ(runs[0], runs[1]);
}

}  // namespace
}  // namespace orvane::tts::qwen
