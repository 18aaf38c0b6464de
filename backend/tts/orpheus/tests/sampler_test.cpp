// The sampler's steps against hand-worked rows, and seeded draws against
// the probabilities of the filtered softmax.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tts/orpheus/sampler.h"

namespace {

using namespace orvane::tts::orpheus;

constexpr float kInf = std::numeric_limits<float>::infinity();

struct PenaltyCase {
    std::vector<float> logits;
    std::vector<int64_t> ids;
    std::vector<float> want;
};

TEST(Sampler, RepetitionPenaltyTouchesEachDistinctIdOnce) {
    const float p = 1.1f;
    const std::vector<PenaltyCase> cases = {
        // An id seen three times is penalised once; zero counts as not negative.
        {{2.0f, -2.0f, 0.0f, 1.0f}, {0, 1, 0, 2, 0}, {2.0f / p, -2.0f * p, 0.0f, 1.0f}},
        // Unseen ids keep their value; ids outside the row are ignored.
        {{3.0f, -1.0f, 5.0f}, {2, 2, 7, -1}, {3.0f, -1.0f, 5.0f / p}},
        {{-0.5f, 0.5f}, {}, {-0.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        std::vector<float> row = c.logits;
        apply_repetition_penalty(row, c.ids, p);
        ASSERT_EQ(row.size(), c.want.size());
        for (size_t i = 0; i < row.size(); ++i) EXPECT_FLOAT_EQ(row[i], c.want[i]) << "entry " << i;
    }
}

struct FilterCase {
    std::vector<float> logits;
    double setting;
    std::vector<bool> kept;
};

TEST(Sampler, TopKKeepsEveryTieAtTheBorder) {
    const std::vector<FilterCase> cases = {
        {{1, 3, 3, 2, 3}, 2, {false, true, true, false, true}},
        {{1, 3, 2, 0}, 2, {false, true, true, false}},
        {{4, 4, 4}, 1, {true, true, true}},
        {{1, 2}, 0, {false, true}},  // clamped to at least one
        {{1, 2}, 9, {true, true}},   // more than the row keeps all
    };
    for (const auto& c : cases) {
        std::vector<float> row(c.logits.begin(), c.logits.end());
        top_k_filter(row, static_cast<int64_t>(c.setting));
        for (size_t i = 0; i < row.size(); ++i) {
            EXPECT_EQ(row[i] != -kInf, c.kept[i]) << "k " << c.setting << " entry " << i;
            if (c.kept[i]) {
                EXPECT_EQ(row[i], c.logits[i]);
            }
        }
    }
}

TEST(Sampler, TopPKeepsTheSmallestHeadAndAlwaysOneToken) {
    const float l2 = std::log(2.0f);
    const std::vector<FilterCase> cases = {
        // Probabilities 0.25, 0.25, 0.5: 0.5 alone does not reach 0.6, so one
        // of the quarters joins (the later in index order on the tie).
        {{0, 0, l2}, 0.6, {false, true, true}},
        // A tiny top_p would drop every token; the most probable stays.
        {{0, 0, l2}, 0.01, {false, false, true}},
        // One token holding almost all the mass is enough for 0.95.
        {{10, 0, 0}, 0.95, {true, false, false}},
        {{0, 0, l2}, 1.0, {true, true, true}},
        // Already filtered tokens stay filtered.
        {{-kInf, 1, 1}, 0.95, {false, true, true}},
    };
    for (const auto& c : cases) {
        std::vector<float> row(c.logits.begin(), c.logits.end());
        top_p_filter(row, static_cast<float>(c.setting));
        for (size_t i = 0; i < row.size(); ++i) EXPECT_EQ(row[i] != -kInf, c.kept[i]) << "p " << c.setting << " entry " << i;
    }
}

TEST(Sampler, ChainAppliesPenaltyTemperatureTopKTopPInOrder) {
    // Penalty first: id 0 (logit 2.2 → 2.0) falls below id 1 (2.1) and top-k 1
    // keeps id 1 only, so every draw is 1.
    std::vector<float> row = {2.2f, 2.1f, 0.0f};
    const std::vector<int64_t> history = {0};
    SeededRandom random(3);
    SamplingSettings s{1.1f, 0.6f, 1, 0.95f};
    EXPECT_EQ(sample_next(row, history, s, random), 1);
    EXPECT_EQ(row[0], -kInf);
    EXPECT_FLOAT_EQ(row[1], 2.1f / 0.6f);
}

TEST(Sampler, SeededDrawsFollowTheFilteredSoftmax) {
    std::vector<float> row = {1.0f, 2.0f, 0.5f, 3.0f, -1.0f, 2.5f, 0.0f, -3.0f};
    apply_temperature(row, 0.6f);
    top_k_filter(row, 5);
    top_p_filter(row, 0.95f);
    const std::vector<double> p = softmax(row);
    SeededRandom random(42);
    constexpr int kDraws = 200000;
    std::vector<int> counts(row.size(), 0);
    for (int i = 0; i < kDraws; ++i) ++counts[static_cast<size_t>(draw(row, random))];
    for (size_t i = 0; i < row.size(); ++i) {
        const double freq = static_cast<double>(counts[i]) / kDraws;
        if (p[i] == 0.0) {
            EXPECT_EQ(counts[i], 0) << "filtered token " << i << " was drawn";
        } else {
            // Four standard deviations of a binomial frequency.
            EXPECT_NEAR(freq, p[i], 4.0 * std::sqrt(p[i] * (1.0 - p[i]) / kDraws)) << "token " << i;
        }
    }
    // The same seed repeats the same draws.
    SeededRandom a(7), b(7);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(draw(row, a), draw(row, b));
}

}  // namespace
