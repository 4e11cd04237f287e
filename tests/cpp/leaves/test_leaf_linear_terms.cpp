#include "leaves/leaf_linear_terms.hpp"

#include <gtest/gtest.h>

#include <cmath>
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
