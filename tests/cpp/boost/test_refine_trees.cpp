#include "boost/refine_trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "../multiclass/multiclass_fixtures.hpp"
#include "grow/poisson_leaf_value.hpp"
#include "tree/node_arrays.hpp"

using korvane::DecisionTree;
using korvane::KorvaneModel;

namespace {

KorvaneModel refine_model(std::vector<DecisionTree> trees) {
    KorvaneModel m;
    m.task = "regression";
    m.learning_rate = 0.5;
    m.multiclass_tree_lr_scale = 1.0;
    m.lambda_reg = 1.0;
    m.base_score = 0.0;
    m.trees = std::move(trees);
    return m;
}

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// The binary step search written out, stopping after `updates` updates.
double binary_step_reference(double s, const std::vector<double>& score, const std::vector<double>& y,
                             const std::vector<double>& u, int updates) {
    double alpha = 1.0;
    for (int it = 0; it < updates; ++it) {
        double N = 0.0, D = 0.0;
        for (std::size_t r = 0; r < score.size(); ++r) {
            const double su = s * u[r], p = sigmoid(score[r] + alpha * su);
            N += su * (p - y[r]);
            D += su * su * std::max(p * (1.0 - p), 1e-16);
        }
        if (std::abs(D) < 1e-30) break;
        alpha = std::clamp(alpha - N / D, 0.0, 2.0);
    }
    return alpha;
}

}  // namespace

TEST(RefineTrees, RegressionStepFactorIsTheClampedLeastSquaresMultiplier) {
    const std::vector<double> score = {0.0, 0.0, 1.0}, y = {1.0, 2.0, 0.0};
    const std::vector<double> residual = {1.0, 2.0, -1.0};  // y - score
    const std::vector<uint8_t> all = {1, 1, 1};
    struct Case {
        double s;
        std::vector<double> u;
        double alpha;
    };
    const std::vector<Case> cases = {
        {0.3, residual, 2.0},                  // 1 / s = 3.33, limited to 2
        {1.0, residual, 1.0},                  // u is the residual: the multiplier is 1 / s
        {4.0, residual, 0.25},
        {1.0, {-1.0, -2.0, 1.0}, 0.0},         // pointing away: limited to 0
        {1.0, {0.0, 0.0, 0.0}, 1.0},           // no denominator: 1
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(korvane::refine_step_factor(korvane::RefitLoss::Squared, c.s, score, y, c.u, all), c.alpha)
            << c.s;
    // Only refit rows count: row 2 alone asks for the opposite sign of rows 0-1.
    const std::vector<uint8_t> last = {0, 0, 1};
    EXPECT_DOUBLE_EQ(korvane::refine_step_factor(korvane::RefitLoss::Squared, 1.0, score, y,
                                                 std::vector<double>{1.0, 2.0, 1.0}, last),
                     0.0);
}

TEST(RefineTrees, BinaryStepSearchStopsAfterFiveUpdates) {
    // The search converges inside (0, 2) but has not settled to the last
    // bit after five updates: it ends there, not one update earlier or later.
    const std::vector<double> score = {0.0, 0.0, 0.0, 0.0}, y = {1.0, 0.0, 1.0, 0.0};
    const std::vector<double> u = {6.0, -5.0, 3.0, 2.0};
    const std::vector<uint8_t> all(4, 1);
    const double s = 0.3;
    const double alpha = korvane::refine_step_factor(korvane::RefitLoss::Logistic, s, score, y, u, all);
    EXPECT_GT(alpha, 1.5);
    EXPECT_LT(alpha, 1.6);
    EXPECT_EQ(alpha, binary_step_reference(s, score, y, u, 5));
    EXPECT_NE(alpha, binary_step_reference(s, score, y, u, 4));
    EXPECT_NE(alpha, binary_step_reference(s, score, y, u, 6));
    // A zero candidate has no curvature: the search stops at once at 1.
    EXPECT_DOUBLE_EQ(
        korvane::refine_step_factor(korvane::RefitLoss::Logistic, s, score, y, std::vector<double>(4, 0.0), all), 1.0);
}

TEST(RefineTrees, PoissonStepSearchMinimisesThePoissonLoss) {
    // One row at score 0 with target e^0.4 and u = 1: the loss e^a - y a is
    // least at a = 0.4, which five Newton updates from 1 reach. A squared
    // error multiplier on the margin would ask for e^0.4 = 1.49 instead.
    const std::vector<double> score = {0.0}, y = {std::exp(0.4)}, u = {1.0};
    const std::vector<uint8_t> all(1, 1);
    EXPECT_NEAR(korvane::refine_step_factor(korvane::RefitLoss::Poisson, 1.0, score, y, u, all), 0.4, 1e-9);
    EXPECT_NEAR(korvane::refine_step_factor(korvane::RefitLoss::Squared, 1.0, score, y, u, all), std::exp(0.4), 1e-12);
    // A margin past the cap keeps finite sums: the step is pushed to 0.
    const std::vector<double> huge = {800.0};
    EXPECT_EQ(korvane::refine_step_factor(korvane::RefitLoss::Poisson, 1.0, huge, y, u, all), 0.0);
    EXPECT_EQ(korvane::refit_loss("poisson"), korvane::RefitLoss::Poisson);
    EXPECT_EQ(korvane::refit_loss("binary"), korvane::RefitLoss::Logistic);
    EXPECT_EQ(korvane::refit_loss("rank"), korvane::RefitLoss::Squared);
}

TEST(RefineTrees, PoissonStepSearchSettlesFarPastTheOptimum) {
    // Counts of 20 at margins near -1.5 with u = y / mu - 1 ~ 89 (a Newton
    // leaf step from there) and s = 0.3: the loss is least near alpha =
    // log(90) / 26.7 ~ 0.17. Five Newton updates from 1 move alpha by only
    // ~1 / (s u) each and stopped near 0.8, a margin ~21 too high.
    const std::vector<double> score = {-1.4, -1.5, -1.6}, y = {20.0, 20.0, 20.0};
    std::vector<double> u(3);
    double mu = 0.0;
    for (double z : score) mu += std::exp(z);
    for (double& v : u) v = 60.0 / mu - 1.0;
    const std::vector<uint8_t> all(3, 1);
    const double s = 0.3;
    const double alpha = korvane::refine_step_factor(korvane::RefitLoss::Poisson, s, score, y, u, all);
    // The optimum of sum(e^(z + a s u) - y a s u): a s u = log(60 / mu).
    EXPECT_NEAR(alpha * s * u[0], std::log(60.0 / mu), 1e-6);
    // The same for the logistic loss far past its optimum: a finite step
    // below 2 where the slope changes sign.
    const std::vector<double> zero(3, 0.0), ones = {1.0, 0.0, 1.0}, big = {50.0, 50.0, 50.0};
    const double a = korvane::refine_step_factor(korvane::RefitLoss::Logistic, 1.0, zero, ones, big, all);
    EXPECT_NEAR(a * 50.0, std::log(2.0), 1e-6);
}

TEST(PoissonLeafValue, UpwardStepsStopAtTheMinimumDownwardOnesStayNewton) {
    // Upward: H = 2 (mean), counts 40. Newton says (40 - 2) / 2 = 19; the
    // loss 2 e^v - 40 v is least at log(20).
    const double G = 2.0 - 40.0, H = 2.0;
    EXPECT_NEAR(korvane::poisson_leaf_value(-G / H, G, H, 0.0, 0.0), std::log(20.0), 1e-12);
    // With ridge and l1 the minimum solves H e^v + lambda v = counts - l1.
    for (const auto& [lambda, l1] : std::vector<std::pair<double, double>>{{5.0, 0.0}, {1.0, 3.0}, {50.0, 10.0}}) {
        double newton = -G / (lambda + H);
        const double theta = l1 / (lambda + H);
        newton = newton > theta ? newton - theta : (newton < -theta ? newton + theta : 0.0);
        const double v = korvane::poisson_leaf_value(newton, G, H, lambda, l1);
        EXPECT_NEAR(H * std::exp(v) + lambda * v, 40.0 - l1, 1e-9) << lambda << " " << l1;
        EXPECT_LT(v, newton);
    }
    // Downward and zero steps are returned as given.
    EXPECT_EQ(korvane::poisson_leaf_value(-0.75, 30.0, 40.0, 0.0, 0.0), -0.75);
    EXPECT_EQ(korvane::poisson_leaf_value(0.0, -1.0, 40.0, 0.0, 2.0), 0.0);
}

TEST(RefineTrees, RampSlopeUnderACategoricalParentGoesToTheGrandparentsSlot) {
    // Root: feature 0 at bin 1; node 1: categorical split on feature 1
    // (category 0 left); node 2 a leaf. Leaf 3's slots are (feature 1,
    // feature 0); feature 1 is categorical, so its one slope is feature 0's.
    DecisionTree t;
    for (int i = 0; i < 5; ++i) korvane::push_leaf_node(t);
    t.split_features[0] = 0;
    t.split_bins[0] = 1;
    t.left_children[0] = 1;
    t.right_children[0] = 2;
    t.split_features[1] = 1;
    t.is_cat_split[1] = true;
    t.cat_left_masks[1] = {1u};
    t.left_children[1] = 3;
    t.right_children[1] = 4;
    std::vector<uint16_t> f0, f1;
    std::vector<double> y;
    for (uint16_t r = 0; r < 40; ++r) {
        f0.push_back(r % 4);
        f1.push_back((r / 4) % 2);
        y.push_back(0.5 * (r % 4));  // rises with feature 0 within every leaf
    }
    korvane::BinnedData d = korvane::testing::binned_from_columns({f0, f1}, 4);
    d.is_categorical = {false, true};
    KorvaneModel m = refine_model({t});
    m.ramp = true;
    m.ramp_k = 2;
    korvane::refine_trees(m, d, korvane::TrainingRows{y}, 1);
    const DecisionTree& r = m.trees[0];
    ASSERT_EQ(r.ramp_k, 2u);
    EXPECT_EQ(r.ramp_features[6], 1u);
    EXPECT_EQ(r.ramp_features[7], 0u);
    EXPECT_EQ(r.ramp_slopes[6], 0.0);
    EXPECT_GT(r.ramp_slopes[7], 0.0);
}

TEST(RefineTrees, LookupLeavesGetQuadraticTermsButNoSlopes) {
    std::vector<uint16_t> f0, f1;
    std::vector<double> y;
    for (uint16_t r = 0; r < 60; ++r) {
        f0.push_back(r % 8);
        f1.push_back((r * 5) % 7);
        y.push_back(0.05 * f0.back() * f1.back() + 0.2 * f1.back());
    }
    const korvane::BinnedData d = korvane::testing::binned_from_columns({f0, f1}, 8);
    DecisionTree t = korvane::testing::stump(3, 0.0, 0.0);
    t.cat_lookups[1] = korvane::CatLookup{};
    KorvaneModel m = refine_model({t});
    m.leaf_linear = true;
    m.leaf_quadratic = true;
    m.ramp_lambda = 0.01;
    korvane::refine_trees(m, d, korvane::TrainingRows{y}, 1);
    const DecisionTree& r = m.trees[0];
    ASSERT_EQ(r.ramp_k, 2u);
    ASSERT_EQ(r.quad_n_interactions, 1u);
    EXPECT_EQ(r.quad_pairs[0], (std::pair<uint64_t, uint64_t>{0, 1}));
    EXPECT_EQ(r.ramp_slopes[2], 0.0);  // leaf 1 holds the lookup
    EXPECT_EQ(r.ramp_slopes[3], 0.0);
    EXPECT_NE(r.quad_slopes[1], 0.0);
    EXPECT_NE(r.ramp_slopes[5], 0.0);  // leaf 2 fits its slopes
    EXPECT_NE(r.quad_slopes[2], 0.0);
}

TEST(RefineTrees, PassesAfterTheFirstRefitOnSeededSubsets) {
    // 3 passes on 101 rows draw a subset per pass (the seed matters); on
    // 100 rows, or with one pass, every row is refit.
    auto refined = [](uint64_t n, uint64_t passes, uint64_t seed) {
        std::vector<uint16_t> bins;
        std::vector<double> y;
        for (uint64_t r = 0; r < n; ++r) {
            bins.push_back(r % 6);
            y.push_back(std::sin(double(r)));
        }
        const korvane::BinnedData d = korvane::testing::one_feature(bins, 6);
        KorvaneModel m = refine_model({korvane::testing::stump(2, 0.1, -0.1)});
        m.seed = seed;
        korvane::refine_trees(m, d, korvane::TrainingRows{y}, passes);
        return m.trees[0].values;
    };
    EXPECT_EQ(refined(101, 3, 1), refined(101, 3, 1));
    EXPECT_NE(refined(101, 3, 1), refined(101, 3, 2));
    EXPECT_EQ(refined(100, 3, 1), refined(100, 3, 2));
    EXPECT_EQ(refined(101, 1, 1), refined(101, 1, 2));
}

TEST(RefineTrees, InSampleRowsLeaveTheirLeafEmpty) {
    // Every row of leaf 1 (bins 0-2) is in the tree's sample: the leaf has
    // no refit rows and its value becomes 0.
    std::vector<uint16_t> bins;
    std::vector<double> y;
    for (uint16_t r = 0; r < 12; ++r) {
        bins.push_back(r % 6);
        y.push_back(r % 6 < 3 ? 1.0 : 3.0);
    }
    const korvane::BinnedData d = korvane::testing::one_feature(bins, 6);
    KorvaneModel m = refine_model({korvane::testing::stump(2, 1.0, 1.0)});
    uint64_t word = 0;
    for (uint16_t r = 0; r < 12; ++r)
        if (r % 6 < 3) word |= uint64_t(1) << r;
    m.tree_in_sample = {{word}};
    korvane::refine_trees(m, d, korvane::TrainingRows{y}, 1);
    EXPECT_EQ(m.trees[0].values[1], 0.0);
    EXPECT_GT(m.trees[0].values[2], 0.0);
}

TEST(RefineTrees, TreesCountAtTheirDartWeights) {
    // y = 2 everywhere, lr 1, lambda 0. Tree 0 (one leaf, value 1) weighs
    // 0.8, tree 1 (one leaf, value 0) weighs 1. Taken out at 0.8 x 1, tree 0
    // leaves the residual 2, whose candidate 2 the least-squares factor
    // 2 / (0.8 x 2) = 1.25 turns into the value 2.5: at its weight exactly
    // the residual, so tree 1 finds nothing left and stays 0.
    const std::vector<uint16_t> bins = {0, 1, 2, 3, 4, 5};
    const std::vector<double> y(bins.size(), 2.0);
    const korvane::BinnedData d = korvane::testing::one_feature(bins, 6);
    KorvaneModel m = refine_model({korvane::testing::single_leaf(1.0), korvane::testing::single_leaf(0.0)});
    m.learning_rate = 1.0;
    m.lambda_reg = 0.0;
    m.dart_tree_weights = {0.8, 1.0};
    korvane::refine_trees(m, d, korvane::TrainingRows{y}, 1);
    EXPECT_NEAR(m.trees[0].values[0], 2.5, 1e-12);
    EXPECT_NEAR(m.trees[1].values[0], 0.0, 1e-12);
    EXPECT_EQ(m.dart_tree_weights, (std::vector<double>{0.8, 1.0}));
}

TEST(RefineTrees, RowsOfWeightZeroChangeNothing) {
    // Rows 6-11 weigh 0: any labels there give the values of labels that
    // agree with the weighted rows; a weight of 2 counts as the row twice.
    const std::vector<uint16_t> bins = {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5};
    const korvane::BinnedData d = korvane::testing::one_feature(bins, 6);
    const std::vector<double> w = {1, 2, 1, 1, 2, 1, 0, 0, 0, 0, 0, 0};
    auto refined = [&](const char* task, const std::vector<double>& y) {
        KorvaneModel m = refine_model({korvane::testing::stump(2, 0.1, -0.1)});
        m.task = task;
        korvane::refine_trees(m, d, korvane::TrainingRows{y, std::span<const double>(w)}, 2);
        return m.trees[0].values;
    };
    for (const char* task : {"regression", "binary", "poisson"}) {
        const std::vector<double> y = {1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 1};
        std::vector<double> garbage = y;
        for (std::size_t r = 6; r < 12; ++r) garbage[r] = std::string(task) == "binary" ? 1.0 - y[r] : 1000.0;
        EXPECT_EQ(refined(task, y), refined(task, garbage)) << task;
    }
}
