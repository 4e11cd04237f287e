#include "tree/split_adjust.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace korvane;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

SplitCandidate numeric_split() { return empty_split_candidate(0); }

SplitCandidate kind(int k) {
    SplitCandidate c = empty_split_candidate(0);
    if (k == 1) c.is_cat_split = true;
    if (k == 2) c.is_oblique_split = true;
    if (k == 3) c.is_cat_pair_split = true;
    return c;
}

}  // namespace

TEST(SplitComplexityPenalty, WorkedExamples) {
    // Node of 100 rows holding half the root's hessian, 10 candidates,
    // depth 0 of 4, balanced children.
    const SplitCandidate c = numeric_split();
    struct Case {
        const char* name;
        uint64_t depth;
        double HL, HR, p;
        double expected;
    } cases[] = {
        {"balanced, no pressure", 0, 25, 25, 0.0, 0.09616399932323837},
        {"pressure 4 divides by 1.88", 0, 25, 25, 4.0, 0.05115106346980765},
        {"pressure above 4 is clamped", 0, 25, 25, 9.0, 0.05115106346980765},
        {"no pressure at depth 3 multiplies by 1.32", 3, 25, 25, 0.0, 0.2901405236723992},
        {"lopsided 1:99 balance factor", 0, 0.5, 49.5, 0.0, 0.09616399932323837 * 2.006297269074015},
    };
    for (const auto& k : cases)
        EXPECT_NEAR(split_complexity_penalty(k.depth, 4, 100, 10, c, 50, 100, k.HL, k.HR, k.p),
                    k.expected, 1e-12)
            << k.name;
}

TEST(SplitComplexityPenalty, NoPenaltyForTinyNodesOrDepthZero) {
    const SplitCandidate c = numeric_split();
    EXPECT_EQ(split_complexity_penalty(0, 4, 2, 10, c, 50, 100, 25, 25, 0), 0.0);
    EXPECT_EQ(split_complexity_penalty(0, 0, 100, 10, c, 50, 100, 25, 25, 0), 0.0);
    // An empty child makes the balance factor infinite; 0 * inf is NaN.
    EXPECT_EQ(split_complexity_penalty(0, 4, 100, 10, c, 50, 100, 0, 50, 0), kInf);
    EXPECT_TRUE(std::isnan(split_complexity_penalty(0, 0, 100, 10, c, 50, 100, 0, 50, 0)));
}

TEST(SplitComplexityPenalty, KindConstantsAreTheExactDoubles) {
    // Ratio against the numeric kind isolates the kind constant.
    const double base = split_complexity_penalty(0, 4, 100, 10, kind(0), 50, 100, 25, 25, 0);
    const uint64_t bits[] = {0, 0x3F9BA5E353F7CEDAull, 0x3FA26E978D4FDF3Cull, 0x3FA6872B020C49BBull};
    for (int k = 1; k <= 3; ++k) {
        double got = split_complexity_penalty(0, 4, 100, 10, kind(k), 50, 100, 25, 25, 0);
        EXPECT_NEAR(got / base * 0.02, std::bit_cast<double>(bits[k]), 1e-17) << k;
    }
}

TEST(UpdateFeaturePressure, Rules) {
    PathPressure empty;
    EXPECT_TRUE(update_feature_pressure(empty, 3, 0.0, 1.0).empty()) << "a = 0 adds nothing";
    EXPECT_TRUE(update_feature_pressure(empty, 3, 1.0, 0.0).empty()) << "b = 0 adds nothing";

    PathPressure one = update_feature_pressure(empty, 3, 1.0, 1.0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].first, 3u);
    EXPECT_NEAR(one[0].second, std::log1p(1.0 / (1.0 + 1e-12)), 1e-15);

    // A seen feature blends 0.35 new + 0.65 old, also with s = 0.
    PathPressure again = update_feature_pressure(one, 3, 0.0, 1.0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_DOUBLE_EQ(again[0].second, 0.65 * one[0].second);
    EXPECT_EQ(one[0].second, std::log1p(1.0 / (1.0 + 1e-12))) << "input list unchanged";

    // Huge ratios are capped at 4.
    PathPressure big = update_feature_pressure(empty, 7, 1e30, 1.0);
    EXPECT_EQ(big[0].second, 4.0);
    EXPECT_EQ(feature_pressure(big, 7), 4.0);
    EXPECT_EQ(feature_pressure(big, 8), 0.0);
}

TEST(ShrunkSplitGain, NoiseFreeSidesKeepTheGain) {
    // Every row of a side has the same gradient: no variance, factor 1.
    // Left: 10 rows of -1, right: 10 rows of +1.
    auto f = shrunk_split_gain(0, 20, 20, 20, -10, 10, 10, 10, 10, 10, 10, 10, 1.0, 0.0, 1.0, 1.0);
    ASSERT_TRUE(f.has_value());
    EXPECT_DOUBLE_EQ(*f, 1.0);
}

TEST(ShrunkSplitGain, NoisySidesShrinkAndGuardsReportNone) {
    // Left mean -0.1 with squared sum 10 (var ~ 0.99): mostly noise.
    auto f = shrunk_split_gain(0, 20, 20, 20, -1, 10, 10, 10, 1, 10, 10, 10, 1.0, 0.0, 1.0, 1.0);
    ASSERT_TRUE(f.has_value());
    // phi = m^2 / (m^2 + var / k) = 0.01 / (0.01 + 0.099) ; factor 2phi - phi^2.
    double phi = 0.01 / (0.01 + 0.099);
    EXPECT_NEAR(*f, 2 * phi - phi * phi, 1e-12);

    EXPECT_FALSE(shrunk_split_gain(0, 20, 20, 7, -10, 10, 10, 4, 10, 10, 10, 3, 1, 0, 1, 1)) << "N < 8";
    EXPECT_FALSE(shrunk_split_gain(0, 20, 20, 20, -10, 10, 10, 10, 10, 10, 10, 10, 1, 0, 1, 0)) << "nu 0";
    EXPECT_FALSE(shrunk_split_gain(0, 20, 20, 20, -10, 0.5, 10, 10, 10, 19.5, 10, 10, 1, 0, 1, 1))
        << "left below mcw";
    EXPECT_FALSE(shrunk_split_gain(0, 20, 20, 20, 0, 10, 10, 10, 0, 10, 10, 10, 1, 0, 1, 1))
        << "no base gain";
}

TEST(SelfScoreBlendWeight, Examples) {
    // Root-sized balanced numeric split at depth 0 of 4: 0.25 * 0.25 + 0.0225.
    EXPECT_NEAR(self_score_blend_weight(0, 4, kind(0), 100, 100, 50, 50), 0.0625 + 0.0225, 1e-15);
    EXPECT_NEAR(self_score_blend_weight(0, 4, kind(3), 100, 100, 50, 50), 0.0625 + 0.11249999999999999,
                1e-15);
    // Deep, small, lopsided pair split is capped at 0.6.
    EXPECT_EQ(self_score_blend_weight(9, 4, kind(3), 1e-6, 100, 1e-6, 0), 0.6);
    // max_depth 0 counts as 1; H <= 0 uses bal 0.01.
    EXPECT_NEAR(self_score_blend_weight(0, 0, kind(0), 0, 0, 0, 0),
                std::min(0.25 + 0.25 * (1 - std::sqrt(1e-9)) + 0.2 * 0.99 + 0.0225, 0.6), 1e-15);
}
