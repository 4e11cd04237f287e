#include "leaves/leaf_linear_terms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <utility>
#include <vector>

#include "../multiclass/multiclass_fixtures.hpp"

using korvane::BinnedData;

TEST(LeafLinearTerms, InstallKeepsExistingSlopesAndSkipsFittedTrees) {
    korvane::DecisionTree t = korvane::testing::stump(3, 0.1, 0.2);
    const std::vector<uint32_t> features = {0, 2};
    korvane::install_linear_terms(t, features);
    EXPECT_EQ(t.ramp_k, 2u);
    EXPECT_EQ(t.ramp_features, (std::vector<uint32_t>{0, 2, 0, 2, 0, 2}));
    EXPECT_EQ(t.ramp_slopes, std::vector<double>(6, 0.0));
    t.ramp_slopes[3] = 0.5;
    t.ramp_features[0] = 7;
    korvane::install_linear_terms(t, features);  // already k per node: untouched
    EXPECT_EQ(t.ramp_slopes[3], 0.5);
    EXPECT_EQ(t.ramp_features[0], 7u);
}

TEST(LeafLinearTerms, NumericFeaturesSkipCategoricalOnes) {
    BinnedData d = korvane::testing::random_columns(10, 4, 8, 1);
    d.is_categorical = {false, true, false};  // feature 3 lies past the flags: numeric
    EXPECT_EQ(korvane::numeric_features(d), (std::vector<uint32_t>{0, 2, 3}));
}

TEST(LeafLinearTerms, NewtonValueWithSoftThreshold) {
    EXPECT_DOUBLE_EQ(korvane::newton_leaf_value(-6.0, 2.0, 1.0, 0.0), 2.0);
    EXPECT_DOUBLE_EQ(korvane::newton_leaf_value(-6.0, 2.0, 1.0, 3.0), 1.0);   // theta 1
    EXPECT_DOUBLE_EQ(korvane::newton_leaf_value(6.0, 2.0, 1.0, 3.0), -1.0);
    EXPECT_DOUBLE_EQ(korvane::newton_leaf_value(-2.0, 2.0, 1.0, 3.0), 0.0);  // |v| below theta
}

TEST(LeafLinearTerms, RidgeSlopesNeedTwoRowsPerFeature) {
    // Two features, x_f = bin / 4 (four edges each); gradients linear in
    // feature 0 so that a slope fits.
    BinnedData d = korvane::testing::binned_from_columns({{0, 1, 2, 3}, {3, 0, 2, 1}}, 4);
    const std::vector<double> g = {0.3, 0.1, -0.1, -0.3}, h = {1.0, 1.0, 1.0, 1.0};
    const std::vector<uint32_t> features = {0, 1};
    korvane::LeafRidgeSettings s{1.0, 0.0, 0.1};
    const std::vector<uint32_t> three = {0, 1, 2}, four = {0, 1, 2, 3};
    // Three rows (fewer than 2 x 2): the Newton value alone.
    korvane::LeafRidgeFit a = korvane::fit_leaf_ridge(d, three, 3, g, h, features, s);
    EXPECT_TRUE(a.slopes.empty());
    EXPECT_DOUBLE_EQ(a.value, -(0.3 + 0.1 - 0.1) / (1.0 + 3.0));
    // Four rows: the centred ridge system. Check against its normal equations.
    korvane::LeafRidgeFit b = korvane::fit_leaf_ridge(d, four, 4, g, h, features, s);
    ASSERT_EQ(b.slopes.size(), 2u);
    EXPECT_GT(b.slopes[0], 0.0);  // gradients fall with feature 0: the step -g rises with it
    // Residual check: with w_j = slope_j * sigma_j the centred system holds.
    double mu[2] = {0, 0};
    std::vector<std::vector<double>> z = {{0, 0.75}, {0.25, 0}, {0.5, 0.5}, {0.75, 0.25}};
    for (auto& r : z) mu[0] += r[0] / 4, mu[1] += r[1] / 4;
    const double w[2] = {b.slopes[0] * 4, b.slopes[1] * 4};
    const double rho = 0.1 * 1.0;
    for (int a2 = 0; a2 < 2; ++a2) {
        double lhs = rho * w[a2], rhs = 0;
        for (int r = 0; r < 4; ++r) {
            lhs += (z[r][a2] - mu[a2]) * ((z[r][0] - mu[0]) * w[0] + (z[r][1] - mu[1]) * w[1]);
            rhs -= g[r] * (z[r][a2] - mu[a2]);
        }
        EXPECT_NEAR(lhs, rhs, 1e-12);
    }
    EXPECT_NEAR(b.value, -(w[0] * mu[0] + w[1] * mu[1]), 1e-15);  // G = 0: Newton value 0
    // No refit rows: value 0, no slopes.
    korvane::LeafRidgeFit c = korvane::fit_leaf_ridge(d, {}, 4, g, h, features, s);
    EXPECT_EQ(c.value, 0.0);
    EXPECT_TRUE(c.slopes.empty());
}

TEST(LeafLinearTerms, SingleOutputRulesByFeatureCountAndRows) {
    // Two features, sigma = 4 each; g falls with feature 0.
    BinnedData d = korvane::testing::binned_from_columns({{0, 1, 2, 3}, {3, 0, 2, 1}}, 4);
    const std::vector<double> g = {0.3, 0.1, -0.1, -0.3}, h = {1.0, 1.0, 1.0, 1.0};
    const korvane::LeafRidgeSettings s{1.0, 0.0, 0.1};
    const std::vector<uint32_t> one = {0}, two = {0, 1}, rows2 = {0, 1}, rows3 = {0, 1, 2};
    const std::vector<std::pair<uint64_t, uint64_t>> none;

    // One feature: the one-slope rule even on two rows.
    const korvane::LeafRidgeFit a = korvane::fit_leaf_terms(d, rows2, 2, g, h, one, none, s);
    ASSERT_EQ(a.slopes.size(), 1u);
    {
        // x = bin / 4 = 0 and 0.25.
        const double G = 0.4, H = 2.0, Gx = 0.1 * 0.25, Hx = 0.25, Hxx = 0.0625;
        const double mu = Hx / H, D = 0.1 + Hxx - Hx * mu, b = -(Gx - G * mu) / D;
        EXPECT_NEAR(a.slopes[0], b / 4.0, 1e-12);
        EXPECT_NEAR(a.value, -G / (1.0 + H) - mu * b, 1e-12);
    }
    // Two features: fewer than 3 routed rows keep the Newton value alone.
    const korvane::LeafRidgeFit b = korvane::fit_leaf_terms(d, rows2, 2, g, h, two, none, s);
    EXPECT_TRUE(b.slopes.empty());
    EXPECT_DOUBLE_EQ(b.value, -0.4 / 3.0);
    const korvane::LeafRidgeFit c = korvane::fit_leaf_terms(d, rows3, 3, g, h, two, none, s);
    EXPECT_EQ(c.slopes.size(), 2u);
    // No features and no pairs: the Newton value; no refit rows: 0.
    EXPECT_DOUBLE_EQ(korvane::fit_leaf_terms(d, rows3, 3, g, h, {}, none, s).value, -0.3 / 4.0);
    EXPECT_DOUBLE_EQ(korvane::fit_leaf_terms(d, {}, 3, g, h, two, none, s).value, 0.0);
}

TEST(LeafLinearTerms, QuadraticPairsFitWithoutSlopes) {
    // The gradient follows the product of the two bins: only the pair term
    // can follow it.
    BinnedData d = korvane::testing::binned_from_columns({{0, 1, 2, 3, 1, 2}, {1, 3, 0, 2, 2, 1}}, 4);
    std::vector<double> g(6), h(6, 1.0);
    for (uint32_t r = 0; r < 6; ++r) g[r] = -0.1 * d.bin_indices[r] * d.bin_indices[6 + r];
    const std::vector<uint32_t> rows = {0, 1, 2, 3, 4, 5};
    const std::vector<uint32_t> features = {0, 1};
    const auto pairs = korvane::feature_pairs(features);
    ASSERT_EQ(pairs.size(), 1u);
    const korvane::LeafRidgeFit q = korvane::fit_leaf_terms(d, rows, 6, g, h, {}, pairs, {1.0, 0.0, 0.01});
    ASSERT_EQ(q.quad.size(), 1u);
    EXPECT_TRUE(q.slopes.empty());
    EXPECT_GT(q.quad[0], 0.05);  // per raw bin product, against a true 0.1
}

TEST(LeafLinearTerms, RampSlotsNameTheNearestAncestors) {
    korvane::DecisionTree t = korvane::testing::stump(3, 0.1, 0.2);  // root splits on feature 0
    korvane::DecisionTree u = t;
    korvane::install_ramp_terms(t, 1);
    EXPECT_EQ(t.ramp_features, (std::vector<uint32_t>{korvane::NO_FEATURE, 0, 0}));
    korvane::install_ramp_terms(u, 2);
    EXPECT_EQ(u.ramp_features, (std::vector<uint32_t>{korvane::NO_FEATURE, korvane::NO_FEATURE, 0,
                                                      korvane::NO_FEATURE, 0, korvane::NO_FEATURE}));
    EXPECT_EQ(u.ramp_slopes.size(), 6u);
}

TEST(LeafLinearTerms, ImpossibleTermSizesAreMemoryErrors) {
    EXPECT_THROW(korvane::leaf_term_count(uint64_t(1) << 40, uint64_t(1) << 40), std::bad_alloc);
    EXPECT_THROW(korvane::leaf_term_count(uint64_t(1) << 62, 2), std::bad_alloc);
    EXPECT_EQ(korvane::leaf_term_count(3, 7), 21u);
    korvane::DecisionTree t = korvane::testing::stump(3, 0.1, 0.2);
    const std::vector<std::pair<uint64_t, uint64_t>> pairs(3, {0, 1});
    korvane::install_quad_terms(t, pairs);
    EXPECT_EQ(t.quad_n_interactions, 3u);
    EXPECT_EQ(t.quad_slopes.size(), 9u);
}
