#include "boost/cyclic_schedule.hpp"
#include "boost/adaptive_features.hpp"
#include "boost/tree_feature_choice.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "gradient_fixture.hpp"

using korvane::CyclicRound;
using korvane::CyclicSettings;

namespace {

std::vector<uint64_t> features_of_round(CyclicRound& round, uint64_t trees, std::span<const double> p) {
    std::vector<uint64_t> out;
    for (uint64_t t = 0; t < trees; ++t) {
        CyclicRound::Choice c = round.next(t, p);
        if (c.stop) break;
        out.push_back(c.feature.value_or(999));
    }
    return out;
}

}  // namespace

TEST(CyclicSchedule, InTurnWithoutAdaptiveOrder) {
    // 5 features, 2 trees per round: rounds 0, 1, 2 take {0, 1}, {2, 3}, {4, 0}.
    const std::vector<std::vector<uint64_t>> expected = {{0, 1}, {2, 3}, {4, 0}};
    for (uint64_t r = 0; r < 3; ++r) {
        CyclicRound round(CyclicSettings{}, 5, r, 2, 0.0);
        EXPECT_EQ(features_of_round(round, 2, {}), expected[r]);
    }
    // Without columns the tree gets no feature (and no modulo by zero).
    CyclicRound none(CyclicSettings{}, 0, 3, 1, 0.0);
    EXPECT_EQ(none.next(0, {}).feature, std::nullopt);
}

TEST(CyclicSchedule, AdaptiveOrderAndRevisits) {
    const std::vector<double> p = {1.0, 3.0, 2.0};
    // Falling pressure; once each column had its tree, in turn again.
    CyclicRound plain(CyclicSettings{true, false, 0.0}, 3, 1, 4, 0.0);
    EXPECT_EQ(features_of_round(plain, 4, p), (std::vector<uint64_t>{1, 2, 0, (4 * 1 + 3) % 3}));
    // With reuse and 2 revisit trees: five trees, the last two revisits. The
    // first revisit scores 1/(1.65 * 1.35), 3/1.65, 2/1.65: feature 1; the
    // second 1/1.65, 3/(2.3 * 1.35), 2/1.65: feature 2.
    CyclicRound reuse(CyclicSettings{true, true, 0.0}, 3, 0, 5, 0.0);
    EXPECT_EQ(features_of_round(reuse, 5, p), (std::vector<uint64_t>{1, 2, 0, 1, 2}));
    // A revisit that repeats the last chosen feature needs 1.35 times the
    // score of another: 3/2.3 beats 2/1.65, but not once divided by 1.35.
    const std::vector<double> strong = {3.0, 2.0, 0.1};
    CyclicRound repeat(CyclicSettings{true, true, 0.0}, 3, 0, 5, 0.0);
    EXPECT_EQ(features_of_round(repeat, 5, strong), (std::vector<uint64_t>{0, 1, 2, 0, 1}));
    // Revisits stop the round once the largest pressure falls below ratio * P0.
    const CyclicSettings stopping{true, true, 0.5};
    EXPECT_EQ(korvane::cyclic_round_p0(stopping, p), 3.0);
    EXPECT_EQ(korvane::cyclic_round_p0(CyclicSettings{true, true, 0.0}, p), 0.0);
    CyclicRound stop(stopping, 3, 0, 5, 7.0);
    EXPECT_EQ(features_of_round(stop, 5, p), (std::vector<uint64_t>{1, 2, 0}));
    // The batch path's round-start order.
    EXPECT_EQ(korvane::adaptive_cyclic_order(std::vector<double>{1.0, 3.0, 1.0, 2.0}),
              (std::vector<uint64_t>{1, 3, 0, 2}));
}

TEST(AdaptiveFeatures, AnchorAndMaskSpreadOverStrongColumns) {
    const std::vector<double> p = {4.0, 3.0, 0.0, 1.0, std::nan(""), 2.0, 0.5, 0.2, 0.1, 0.05};
    korvane::AdaptiveFeatures a(korvane::AdaptiveFeatureSettings{0.5, 0.5, 0.25}, 10);
    // Anchors: 4, then 3 beats 4 / 1.5, then 4 / 1.5 beats 3 / 1.5.
    EXPECT_EQ(a.anchor(p), 0u);
    EXPECT_EQ(a.anchor(p), 1u);
    EXPECT_EQ(a.anchor(p), 0u);
    // The mask takes ceil(0.25 * 10) = 3 columns (the samplers take 2).
    EXPECT_EQ(a.mask(p), (std::vector<uint8_t>{1, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
    // Used columns are discounted: 4/1.5, 3/1.5, 2/1.5 still lead 1.0; after
    // a second use 2/2 ties with 1.0 and the lower index wins.
    EXPECT_EQ(a.mask(p), (std::vector<uint8_t>{1, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(a.mask(p), (std::vector<uint8_t>{1, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    // No column with a finite positive pressure: no root.
    korvane::AdaptiveFeatures none(korvane::AdaptiveFeatureSettings{}, 2);
    EXPECT_EQ(none.anchor(std::vector<double>{0.0, std::nan("")}), std::nullopt);
}

TEST(TreeFeatureChoice, SourcesOfTheMask) {
    const GradientProblem p = gradient_problem(500, 5, 3, 1.0, 1, 0.3, 0.0, 2);
    const auto& [d, g, h] = p;
    korvane::platform::Rng gen(1);

    korvane::FeatureChoiceSettings s;
    korvane::RoundFeatureInputs in{&d, g, h, 1.0, 0, 1, false, 2};
    // The main-effect tree holds its one feature; later trees sample.
    korvane::RoundFeatureChoice main(s, in);
    auto t0 = main.choose(0, gen);
    EXPECT_TRUE(t0->main_effect);
    EXPECT_EQ(t0->mask, (std::vector<uint8_t>{0, 0, 1, 0, 0}));
    EXPECT_EQ(main.choose(1, gen)->mask, (std::vector<uint8_t>(5, 1)));
    // Adaptive cyclic order, one tree per round: the strongest column.
    s.cyclic = true;
    s.cyclic_schedule.adaptive_order = true;
    in.main_effect = std::nullopt;
    korvane::RoundFeatureChoice cyclic(s, in);
    EXPECT_EQ(cyclic.choose(0, gen)->mask, (std::vector<uint8_t>{0, 0, 0, 1, 0}));
    // The adaptive anchor and mask act only in negatively correlated rounds.
    s.cyclic = false;
    s.adaptive_root_anchor = true;
    s.adaptive_feature_mask = true;
    s.adaptive.colsample_bytree = 0.2;
    korvane::RoundFeatureChoice plain(s, in);
    auto t = plain.choose(0, gen);
    EXPECT_EQ(t->root, std::nullopt);
    EXPECT_EQ(t->mask, (std::vector<uint8_t>(5, 1)));
    in.negative_correlation = true;
    korvane::RoundFeatureChoice ncl(s, in);
    t = ncl.choose(0, gen);
    EXPECT_EQ(t->root, 3u);
    EXPECT_EQ(t->mask, (std::vector<uint8_t>{0, 0, 0, 1, 0}));
}
