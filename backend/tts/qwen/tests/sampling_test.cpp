// The talker sampler (suppression, repetition penalty) and top-k sampling
// with Gumbel noise.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <vector>

#include "qwen_test_support.h"
#include "tts/qwen/first_frame.h"
#include "tts/qwen/qwen_constants.h"

namespace orvane::tts::qwen {
namespace {

using tts::neural::Tensor;

// These tests drive the engine's sampler with hand-made logits, so that each rule alone decides
// which id wins. With zero noise the pick is a plain argmax and can be stated exactly; with seeded
// Gumbel noise it is checked by its frequencies or by the ids it must avoid. `talker_sample` is
// tested for suppression and repetition penalty, `topk_sample` for the cut-off, ties and row-wise
// picks. One engine serves the whole suite, so a test must leave it unchanged.
class Sampling : public ::testing::Test {
protected:
    // The suite owns the engine through a raw static pointer: `release` hands it over here and
    // `TearDownTestSuite` deletes it.
    static void SetUpTestSuite() { engine_ = tts::qwen::test::engine_from(tts_fixtures::qwen_fixture(11)).release(); }
    static void TearDownTestSuite() {
        delete engine_;
        engine_ = nullptr;
    }

    int64_t V() const { return engine_->tcfg->vocab_size; }
    Tensor zeros() const { return Tensor::zeros({1, V()}); }
    // The ids fill the end of a 64-entry window, at most 64 of them. The filler V − 1 is a
    // suppressed id, so penalising it cannot change a pick.
    Tensor history(std::vector<int32_t> ids) const {
        std::vector<int32_t> h(64, static_cast<int32_t>(V() - 1));
        for (size_t i = 0; i < ids.size(); ++i) h[64 - ids.size() + i] = ids[i];
        return Tensor::from_ints({64}, std::move(h));
    }
    int32_t greedy(const Tensor& logits, const Tensor& hist, float rep) const {
        return engine_->talker_sample(logits, hist, zeros(), 1.0f, rep).ints()[0];
    }

    static Engine* engine_;
};

Engine* Sampling::engine_ = nullptr;

TEST_F(Sampling, RepetitionPenaltyShrinksPositivesGrowsNegativesOnce) {
    auto logits_with = [&](std::map<int64_t, float> at, float rest) {
        Tensor t = Tensor::full({1, V()}, rest);
        for (const auto& [i, v] : at) t.data()[i] = v;
        return t;
    };
    // Id 3 leads until the penalty hits it. At 1.1 its 2.0 becomes about 1.82, below 1.95; at 1.05
    // its −1.0 becomes −1.05, below −1.04. The negative cases fill the rest with −2.0, since zeros
    // would beat both candidates.
    const struct {
        const char* what;
        Tensor logits;
        std::vector<int32_t> hist;
        float rep;
        int32_t want;
    } cases[] = {
        {"1.0 changes nothing", logits_with({{3, 2.0f}, {5, 1.95f}}, 0.0f), {3}, 1.0f, 3},
        {"positive shrinks", logits_with({{3, 2.0f}, {5, 1.95f}}, 0.0f), {3}, 1.1f, 5},
        {"negative grows", logits_with({{3, -1.0f}, {5, -1.04f}}, -2.0f), {3}, 1.05f, 5},
        {"negative at 1.0", logits_with({{3, -1.0f}, {5, -1.04f}}, -2.0f), {3}, 1.0f, 3},
        // Penalised three times, 2.0 would fall to 1.50, below 1.7.
        {"thrice is once", logits_with({{3, 2.0f}, {5, 1.7f}}, 0.0f), {3, 3, 3}, 1.1f, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(greedy(c.logits, history(c.hist), c.rep), c.want) << c.what;
}

TEST_F(Sampling, SuppressedIdsAreNeverPickedEosIs) {
    const int64_t base = V() - 1024;
    Tensor favour = Tensor::zeros({1, V()});
    // 1000 is far beyond what the penalty or the noise could offset (1000 / 1.05 is still about
    // 952), so only suppression can let id 7 win.
    for (const int64_t i : {base, base + 500, V() - 1}) favour.data()[i] = 1000.0f;
    favour.data()[7] = 1.0f;
    EXPECT_EQ(greedy(favour, history({}), 1.05f), 7);
    GumbelNoise rng(5);
    for (int k = 0; k < 200; ++k) {
        const int32_t id = engine_->talker_sample(favour, history({}), rng.draw({1, V()}), 1.0f / 0.9f, 1.05f).ints()[0];
        ASSERT_TRUE(id < base || id == engine_->eos) << "draw " << k << ": " << id;
    }
    favour.data()[engine_->eos] = 2000.0f;
    EXPECT_EQ(greedy(favour, history({}), 1.05f), engine_->eos);
}

TEST_F(Sampling, TieAtTheFiftiethValueKeepsBoth) {
    const int64_t n = 60;
    std::vector<float> logits(n, 0.0f);
    // Ids 0 to 48 hold the 49 largest values, which puts the threshold at 5.0. Id 51 then scores 5
    // + 100 = 105 against 10, while id 55 would win with 200 if it were kept.
    for (int i = 0; i < TOP_K - 1; ++i) logits[static_cast<size_t>(i)] = 10.0f;
    logits[50] = 5.0f;  // the 50th and 51st largest values are equal
    logits[51] = 5.0f;
    std::vector<float> noise(n, 0.0f);
    noise[51] = 100.0f;  // picked only when it was kept
    noise[55] = 200.0f;  // below the threshold: dropped whatever its noise
    const Tensor got = engine_->topk_sample(Tensor::from({1, n}, logits), 1.0f, Tensor::from({1, n}, noise));
    EXPECT_EQ(got.shape(), tts::neural::Shape({1, 1}));
    EXPECT_EQ(got.ints()[0], 51);
}

TEST_F(Sampling, ArgmaxTakesTheFirstMaximumPerRow) {
    // Row 0 is one large tie and gives 0; row 1 ties at 17 and 40 and gives 17, an index within
    // the row. Fewer columns than TOP_K is an error, not a smaller k.
    std::vector<float> rows(2 * 60, 1.0f);
    rows[60 + 17] = 3.0f;
    rows[60 + 40] = 3.0f;
    const Tensor got = engine_->topk_sample(Tensor::from({2, 60}, rows), 1.0f, Tensor::zeros({2, 60}));
    EXPECT_EQ(got.int_values(), (std::vector<int32_t>{0, 17}));
    EXPECT_THROW(engine_->topk_sample(Tensor::zeros({1, TOP_K - 1}), 1.0f, Tensor::zeros({1, TOP_K - 1})),
                 tts::neural::ShapeError);
}

TEST_F(Sampling, GumbelMaxFrequenciesMatchTheSoftmax) {
    const int64_t n = 60;
    const float inv_temp = 1.0f / 0.9f;
    const std::vector<float> top = {1.0f, 0.5f, 0.0f, -0.5f, -1.0f};
    // At −40 the other 55 ids weigh next to nothing, so the five top ids share practically all the
    // probability, even though the tie at the threshold keeps every id.
    std::vector<float> logits(n, -40.0f);
    for (size_t i = 0; i < top.size(); ++i) logits[i] = top[i];
    const Tensor row = Tensor::from({1, n}, logits);
    double z = 0.0;
    for (const float v : logits) z += std::exp(static_cast<double>(v * inv_temp));
    GumbelNoise rng(2024);
    const int draws = 20000;
    std::vector<int> counts(static_cast<size_t>(n), 0);
    for (int k = 0; k < draws; ++k) ++counts[static_cast<size_t>(engine_->topk_sample(row, inv_temp, rng.draw({1, n})).ints()[0])];
    for (size_t i = 0; i < top.size(); ++i) {
        const double p = std::exp(static_cast<double>(top[i] * inv_temp)) / z;
        const double sigma = std::sqrt(p * (1 - p) / draws);
        // The bound follows the binomial spread: id 0 has p of about 0.4545, sigma of about 0.0035
        // and so a margin of about 0.016. The fixed seed makes the outcome repeatable.
        EXPECT_NEAR(counts[i] / static_cast<double>(draws), p, 4.5 * sigma) << "id " << i;
    }
}

TEST(GumbelNoiseSource, SeedRepeatsAndValuesAreStandardGumbel) {
    GumbelNoise a(9), b(9), c(10);
    const auto va = a.draw({4, 1000}).values();
    EXPECT_EQ(va, b.draw({4, 1000}).values());
    EXPECT_NE(va, c.draw({4, 1000}).values());
    double mean = 0.0;
    for (const float v : va) mean += v;
    mean /= static_cast<double>(va.size());
    // A standard Gumbel deviates by about 1.28, so the mean of 4000 values has a standard error of
    // about 0.02; 0.05 is some 2.5 times that.
    EXPECT_NEAR(mean, 0.5772, 0.05);  // Euler–Mascheroni constant
}

}  // namespace
}  // namespace orvane::tts::qwen
