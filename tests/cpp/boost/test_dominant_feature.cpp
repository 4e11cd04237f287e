/*
 * Checks how one leading column is chosen from (feature, pressure) pairs, and how such a choice is
 * made from data with its gradients and hessians. The table feeds select_dominant_feature
 * hand-made pressures and expects a feature index or nullopt. The second test runs
 * pick_main_effect_feature on generated data whose expected answer is column 2, then excludes that
 * column or raises the threshold.
 */
#include "boost/dominant_feature.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "gradient_fixture.hpp"

using korvane::PressurePair;
using korvane::select_dominant_feature;

TEST(DominantFeature, SelectionTable) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<PressurePair> pairs;
        // The excluded index counts only while this is true: the first case passes excluded 0 and
        // still expects column 0.
        bool exclude;
        uint64_t excluded;
        double threshold;
        std::optional<uint64_t> expected;
    };
    std::vector<PressurePair> hundred;
    // Column 37 holds just 1.8 / 100.8, about 0.018 of the total, but 1.8 times the runner-up, so
    // a small share alone must not rule a leader out.
    for (uint64_t f = 0; f < 100; ++f) hundred.push_back({f, f == 37 ? 1.8 : 1.0});
    const std::vector<Case> cases = {
        {"share 0.83, ratio 10", {{0, 10.0}, {1, 1.0}, {2, 1.0}}, false, 0, 0.0, 0},
        {"listed out of order", {{2, 1.0}, {5, 10.0}, {1, 1.0}}, false, 0, 0.0, 5},
        {"ratio below 1.03", {{0, 1.02}, {1, 1.0}}, false, 0, 0.0, std::nullopt},
        {"small share, ratio 1.8", hundred, false, 0, 0.0, 37},
        {"single pressure", {{3, 0.5}}, false, 0, 0.0, 3},
        {"at the threshold", {{3, 0.5}}, false, 0, 0.5, std::nullopt},
        {"NaN threshold counts as 0", {{3, 0.5}}, false, 0, kNaN, 3},
        {"excluded leader", {{0, 10.0}, {1, 1.0}, {2, 1.0}}, true, 0, 0.0, std::nullopt},
        {"excluded other", {{0, 10.0}, {1, 1.0}, {2, 1.0}}, true, 1, 0.0, 0},
        {"NaN and zero dropped", {{0, kNaN}, {1, 0.0}, {2, 2.0}}, false, 0, 0.0, 2},
        {"equal leaders tie", {{4, 2.0}, {1, 2.0}}, false, 0, 0.0, std::nullopt},
        {"nothing positive", {{0, 0.0}}, false, 0, 0.0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(select_dominant_feature(c.pairs, c.exclude, c.excluded, c.threshold), c.expected) << c.what;
}

TEST(DominantFeature, MainEffectPicksTheColumnThatDrivesTheGradient) {
    const GradientProblem p = gradient_problem(1000, 4, 2, 3.0, 0, 0.0, 0.1, 3);
    const auto& [d, g, h] = p;
    EXPECT_EQ(korvane::pick_main_effect_feature(d, g, h, false, 0, 0.0, 0.0, 1.0), 2u);
    // The score column may be excluded.
    EXPECT_NE(korvane::pick_main_effect_feature(d, g, h, true, 2, 0.0, 0.0, 1.0), 2u);
    // A threshold above every pressure (gamma) names none.
    EXPECT_EQ(korvane::pick_main_effect_feature(d, g, h, false, 0, 1e12, 0.0, 1.0), std::nullopt);
}
