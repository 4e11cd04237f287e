#include "leaves/leaf_post_steps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../multiclass/multiclass_fixtures.hpp"

using namespace korvane;

namespace {

// A stump at bin 0 whose leaves carry one ramp slope and one pair slope each.
DecisionTree stump_with_terms(double vl, double vr) {
    DecisionTree t = korvane::testing::stump(0, vl, vr);
    t.ramp_k = 1;
    t.ramp_features = {NO_FEATURE, 0, 0};
    t.ramp_slopes = {0.0, 0.4, -0.8};
    t.leaf_pair_slopes = {0.0, 1.0, 3.0};
    t.leaf_pair_features.assign(6, NO_FEATURE);
    return t;
}

}  // namespace

TEST(LeafEbShrink, FactorFromTheEarlierTrees) {
    const LeafEbSettings on{true, 2, 1.0};
    // Three finite values over all trees: no change.
    std::vector<DecisionTree> few = {korvane::testing::single_leaf(1.0), korvane::testing::stump(0, 2.0, NAN)};
    few[1].values[0] = 3.0;
    DecisionTree t = stump_with_terms(1.0, -1.0);
    leaf_eb_shrink(few, on, t);
    EXPECT_EQ(t.values[1], 1.0);
    // Identical values: tau2 = 0, the tree is scaled by 0.1 (terms too).
    std::vector<DecisionTree> same(4, korvane::testing::single_leaf(0.5));
    leaf_eb_shrink(same, on, t);
    EXPECT_NEAR(t.values[1], 0.1, 1e-15);
    EXPECT_NEAR(t.ramp_slopes[2], -0.08, 1e-15);
    // Values 0, 2, 0, 2 (internal values count): variance 1, scale 3 ->
    // tau2 = 3, factor 3 / 4.
    std::vector<DecisionTree> spread = {korvane::testing::stump(0, 2.0, 0.0), korvane::testing::single_leaf(2.0)};
    EXPECT_NEAR(leaf_eb_factor(spread, 3.0), 0.75, 1e-15);
    DecisionTree u = stump_with_terms(1.0, -1.0);
    leaf_eb_shrink(spread, LeafEbSettings{true, 2, 3.0}, u);
    EXPECT_NEAR(u.values[2], -0.75, 1e-15);
    // Too few trees, or off: nothing.
    for (const LeafEbSettings& s : {LeafEbSettings{true, 3, 3.0}, LeafEbSettings{false, 0, 3.0}}) {
        DecisionTree v = stump_with_terms(1.0, -1.0);
        leaf_eb_shrink(spread, s, v);
        EXPECT_EQ(v.values[2], -1.0);
    }
}

TEST(LeafEbShrink, PriorOfFittedTreesIsTheirMeanSquareWithLookupCells) {
    // One shared shift (values 2, 2, 2, 2): no spread about their mean, but
    // a mean square of 4 about zero, the value the scaling pulls toward.
    LeafEbPrior prior;
    DecisionTree shifted = korvane::testing::stump(0, 2.0, 2.0);
    shifted.values[0] = 2.0;
    prior.add(shifted);
    prior.add(korvane::testing::single_leaf(2.0));
    EXPECT_EQ(prior.count, 4u);
    EXPECT_NEAR(leaf_eb_factor(prior, 1.0), 4.0 / 5.0, 1e-15);
    // A leaf with a lookup enters by its cells and default, not its value;
    // a non-finite cell is left out.
    DecisionTree lk = korvane::testing::single_leaf(100.0);
    lk.cat_lookups.resize(1);
    lk.cat_lookups[0] = CatLookup{};
    lk.cat_lookups[0]->bin_values = {1.0, -1.0, NAN};
    lk.cat_lookups[0]->default_value = 1.0;
    LeafEbPrior cells;
    cells.add(lk);
    EXPECT_EQ(cells.count, 3u);
    EXPECT_DOUBLE_EQ(cells.sum_squares, 3.0);
    // Scale 0 (or all zeros) gives the floor 0.1; below 4 values, 1.
    EXPECT_NEAR(leaf_eb_factor(prior, 0.0), 0.1, 1e-15);
    EXPECT_EQ(leaf_eb_factor(cells, 1.0), 1.0);
    // The shrink acts only from min_trees on, on the whole tree.
    DecisionTree u = stump_with_terms(1.0, -1.0);
    leaf_eb_shrink(prior, 1, LeafEbSettings{true, 2, 1.0}, u);
    EXPECT_EQ(u.values[2], -1.0);
    leaf_eb_shrink(prior, 2, LeafEbSettings{true, 2, 1.0}, u);
    EXPECT_NEAR(u.values[2], -0.8, 1e-15);
    EXPECT_NEAR(u.ramp_slopes[2], -0.64, 1e-15);
}

TEST(SmoothSiblingLeaves, PullsLeafPairsTogether) {
    struct Case {
        double s, left, right, left_ramp, right_pair;
    };
    // Values 1 and -3, ramp slopes 0.4 and -0.8, pair slopes 1 and 3.
    const Case cases[] = {
        {0.0, 1.0, -3.0, 0.4, 3.0},
        {0.5, 0.0, -2.0, 0.1, 2.5},   // a quarter of the way
        {1.0, -1.0, -1.0, -0.2, 2.0}, // both the mean
        {2.0, -3.0, 1.0, -0.8, 1.0},  // swapped
    };
    for (const Case& c : cases) {
        DecisionTree t = stump_with_terms(1.0, -3.0);
        smooth_sibling_leaves(t, c.s);
        EXPECT_NEAR(t.values[1], c.left, 1e-15) << c.s;
        EXPECT_NEAR(t.values[2], c.right, 1e-15) << c.s;
        EXPECT_NEAR(t.ramp_slopes[1], c.left_ramp, 1e-15) << c.s;
        EXPECT_NEAR(t.leaf_pair_slopes[2], c.right_pair, 1e-15) << c.s;
    }
    // A node whose children are a leaf and an internal node is skipped;
    // the deeper leaf pair is smoothed.
    DecisionTree chain = korvane::testing::chain_tree(2);  // 0 -> (1, 2), 2 -> (3, 4)
    chain.values = {0.0, 5.0, 0.0, 2.0, 4.0};
    smooth_sibling_leaves(chain, 1.0);
    EXPECT_EQ(chain.values[1], 5.0);
    EXPECT_EQ(chain.values[3], 3.0);
    EXPECT_EQ(chain.values[4], 3.0);
}

TEST(SignConfidenceScale, ScalesByNetSignShare) {
    // Stump at bin 0: rows 0..3 left, rows 4..7 right.
    BinnedData d = korvane::testing::one_feature({0, 0, 0, 0, 1, 1, 1, 1}, 2);
    const std::vector<double> grad = {1.0, 2.0, 3.0, -1.0, 1.0, -1.0, 0.0, NAN};
    struct Case {
        const char* name;
        double gamma;
        bool binary;
        double left, right;
    };
    // Left: net 2 of 4 -> 0.5. Right: net 0 of 4 -> 0.
    const Case cases[] = {
        {"gamma 1", 1.0, true, 0.5 * 2.0, 0.0},
        {"gamma 2", 2.0, true, 0.25 * 2.0, 0.0},
        {"regression is untouched", 1.0, false, 2.0, -4.0},
        {"gamma 0 is off", 0.0, true, 2.0, -4.0},
    };
    for (const Case& c : cases) {
        DecisionTree t = stump_with_terms(2.0, -4.0);
        sign_confidence_scale(t, d, grad, 8, c.gamma, c.binary);
        EXPECT_NEAR(t.values[1], c.left, 1e-15) << c.name;
        EXPECT_NEAR(t.values[2], c.right, 1e-15) << c.name;
        EXPECT_NEAR(t.ramp_slopes[1], 0.4 * c.left / 2.0, 1e-15) << c.name;
    }
    // Only the first n rows count: rows 0..2 all positive keep the value.
    DecisionTree t = stump_with_terms(2.0, -4.0);
    sign_confidence_scale(t, d, grad, 3, 1.0, true);
    EXPECT_EQ(t.values[1], 2.0);
    EXPECT_EQ(t.values[2], -4.0) << "a leaf no row reaches keeps its value";
}

TEST(CapNewtonDecrement, BoundsEveryNodesStep) {
    DecisionTree t = stump_with_terms(-2.0, 0.3);
    t.values[0] = 5.0;
    t.node_h_sum = {8.0, 3.0, 3.0};
    t.cat_lookups[1] = CatLookup{};
    t.cat_lookups[1]->bin_values = {1.0, -4.0};
    t.cat_lookups[1]->default_value = 2.0;
    cap_newton_decrement(t, 1.0, 1.0);
    // Root: limit 1 / 3. Left: limit 1 / 2, -2 -> -0.5, terms x 0.25.
    EXPECT_NEAR(t.values[0], 1.0 / 3.0, 1e-15);
    EXPECT_NEAR(t.values[1], -0.5, 1e-15);
    EXPECT_NEAR(t.ramp_slopes[1], 0.1, 1e-15);
    EXPECT_NEAR(t.leaf_pair_slopes[1], 0.25, 1e-15);
    EXPECT_NEAR(t.cat_lookups[1]->bin_values[1], -1.0, 1e-15);
    EXPECT_NEAR(t.cat_lookups[1]->default_value, 0.5, 1e-15);
    EXPECT_EQ(t.values[2], 0.3) << "within the cap";
    for (uint64_t i = 0; i < 3; ++i) EXPECT_LE(std::abs(t.values[i]) * std::sqrt(1.0 + t.node_h_sum[i]), 1.0 + 1e-12);
    // Off without a cap or without hessian sums.
    DecisionTree u = stump_with_terms(-2.0, 0.3);
    cap_newton_decrement(u, 1.0, 0.0);
    u.node_h_sum.clear();
    cap_newton_decrement(u, 1.0, 1.0);
    EXPECT_EQ(u.values[1], -2.0);
}
