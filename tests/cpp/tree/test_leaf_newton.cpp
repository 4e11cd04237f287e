/*
 * Checks the passes that rescale a finished tree in place, by row count, towards the parent or by
 * a constant, and the table of features split on above each node. Every test starts from the same
 * five-node tree and overwrites the columns it needs. The rescaling tests look at ramp slopes and
 * lookup values besides node values, because a leaf's output terms have to change together.
 */
#include "tree/leaf_newton.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace korvane;

namespace {

// Root 0 splits into 1 and 2; node 1 splits into 3 and 4. Every column is
// sized for five nodes; leaves have values and counts set by the caller.
DecisionTree depth2_tree() {
    DecisionTree t;
    const size_t n = 5;
    t.split_features = {0, 1, LEAF_FEATURE, LEAF_FEATURE, LEAF_FEATURE};
    t.split_bins.assign(n, 0);
    t.values = {0.0, 0.0, 0.0, 0.0, 0.0};
    // The zeros of nodes 2 to 4 are fillers, not links to the root: LEAF_FEATURE above marks those
    // nodes as leaves.
    t.left_children = {1, 3, 0, 0, 0};
    t.right_children = {2, 4, 0, 0, 0};
    t.missing_goes_left.assign(n, true);
    t.is_oblique_split.assign(n, false);
    t.is_cat_split.assign(n, false);
    t.cat_left_masks.assign(n, {});
    t.oblique_features.assign(2 * n, NO_FEATURE);
    t.oblique_weights.assign(2 * n, 0.0f);
    t.oblique_thresholds.assign(n, 0.0f);
    t.cat_lookups.assign(n, std::nullopt);
    t.node_h_sum.assign(n, 0.0);
    t.node_count.assign(n, 0);
    t.cat_pair_feat2.assign(n, NO_FEATURE);
    t.cat_pair_bucket_map_a.assign(n, {});
    t.cat_pair_bucket_map_b.assign(n, {});
    t.cat_pair_cell_mask.assign(n, 0);
    t.cat_pair_k_buckets.assign(n, 0);
    return t;
}

}  // namespace

// A leaf's factor is n / (n + k). With k = 1, node 3 has 3 / 4, which takes its value from 4 to 3
// and its lookup default from 8 to 6.
TEST(ShrinkLeavesByCount, ScalesLeavesTermsAndLookups) {
    DecisionTree t = depth2_tree();
    t.values = {9, 9, 2.0, 4.0, 6.0};
    t.node_count = {30, 10, 1, 3, 0};
    t.ramp_slopes = {0, 0, 1.0, 1.0, 1.0};  // ramp_k 1
    t.ramp_features = {NO_FEATURE, NO_FEATURE, 0, 0, 0};
    t.cat_lookups[3] = CatLookup{};
    t.cat_lookups[3]->bin_values = {1.0, -2.0};
    t.cat_lookups[3]->default_value = 8.0;

    shrink_leaves_by_count(t, 1.0);
    EXPECT_EQ(t.values[0], 9) << "internal nodes untouched";
    EXPECT_EQ(t.values[1], 9);
    EXPECT_EQ(t.values[2], 1.0) << "a one-row leaf is halved with k = 1";
    EXPECT_EQ(t.ramp_slopes[2], 0.5);
    EXPECT_EQ(t.values[3], 3.0);
    EXPECT_EQ(t.cat_lookups[3]->bin_values[1], -1.5);
    EXPECT_EQ(t.cat_lookups[3]->default_value, 6.0);
    EXPECT_EQ(t.values[4], 6.0) << "a leaf without rows is left alone";

    DecisionTree u = depth2_tree();
    u.values = {0, 0, 2.0, 4.0, 6.0};
    u.node_count = {3, 2, 1, 1, 1};
    shrink_leaves_by_count(u, 1e-7);  // w = 1 / (1 + 1e-7) >= 0.999999
    EXPECT_EQ(u.values[2], 2.0);
    // A k of zero or less changes nothing; with k = -1 the formula would divide by zero for these
    // one-row leaves.
    shrink_leaves_by_count(u, 0.0);
    shrink_leaves_by_count(u, -1.0);
    EXPECT_EQ(u.values[3], 4.0);
}

TEST(HierarchicalShrink, PullsTowardsShrunkParents) {
    DecisionTree t = depth2_tree();
    t.values = {1.0, 3.0, -1.0, 5.0, 7.0};
    t.node_count = {10, 6, 4, 2, 0};
    t.node_h_sum = {10, 6, 4, 2, 0};
    t.ramp_slopes = {0, 0, 0, 2.0, 2.0};
    t.ramp_features = {NO_FEATURE, NO_FEATURE, NO_FEATURE, 0, 0};
    t.cat_lookups[3] = CatLookup{};
    t.cat_lookups[3]->bin_values = {5.0, 6.0};
    t.cat_lookups[3]->default_value = 4.0;
    const double s = 2.0;
    hierarchical_shrink(t, 0, t.values[0], s);

    // The factor kept of a node's distance d from its parent. A large d on much hessian weakens
    // the pull, but the cap of 12 keeps at least s / 13 in the denominator.
    auto f_of = [&](double n, double d, double hn) {
        return n / (n + s / (1 + std::min(std::abs(d) * std::sqrt(std::max(hn, 0.25 * n)), 12.0)));
    };
    EXPECT_EQ(t.values[0], 1.0) << "the root keeps its value";
    double f1 = f_of(6, 2.0, 6);
    double v1 = 1.0 + f1 * 2.0;
    EXPECT_DOUBLE_EQ(t.values[1], v1);
    // The distance is taken from v1, the parent's new value, not its old 3.0, so parents have to
    // be shrunk before their children.
    double f3 = f_of(2, 5.0 - v1, 2);
    double v3 = v1 + f3 * (5.0 - v1);
    EXPECT_DOUBLE_EQ(t.values[3], v3);
    // Lookup values keep their offset from the leaf's old value 5.0, scaled by f3 and added to the
    // new value.
    EXPECT_DOUBLE_EQ(t.cat_lookups[3]->bin_values[1], v3 + f3 * (6.0 - 5.0));
    EXPECT_DOUBLE_EQ(t.cat_lookups[3]->default_value, v3 + f3 * (4.0 - 5.0));
    EXPECT_DOUBLE_EQ(t.ramp_slopes[3], 2.0 * f3);
    EXPECT_EQ(t.values[4], v1) << "a node without rows takes its parent's value";
    EXPECT_EQ(t.ramp_slopes[4], 0.0) << "and its leaf terms vanish";
    // Here d = -2, so the factor is 4 / (4 + 2 / (1 + 2 * 2)) = 0.909 and the value is about
    // -0.818.
    EXPECT_DOUBLE_EQ(t.values[2], 1.0 + f_of(4, -2.0, 4) * -2.0);
}

TEST(HierarchicalShrink, SingleLeafTreeUnchanged) {
    DecisionTree t = depth2_tree();
    t.split_features = {LEAF_FEATURE};
    t.values = {2.5};
    t.node_count = {4};
    t.node_h_sum = {4};
    t.ramp_slopes = {3.0};
    // The root's d is 0, so its value would hold under any factor. The slope is the real check: a
    // factor of 4 / (4 + 5) would turn 3.0 into 1.33.
    hierarchical_shrink(t, 0, 2.5, 5.0);
    EXPECT_EQ(t.values[0], 2.5);
    EXPECT_EQ(t.ramp_slopes[0], 3.0);
}

// Internal nodes are scaled too, unlike in shrink_leaves_by_count.
TEST(ScaleTree, MultipliesEveryOutput) {
    DecisionTree t = depth2_tree();
    t.values = {1, 2, 3, 4, 5};
    t.ramp_slopes = {1, 1, 1, 1, 1};
    t.leaf_pair_slopes = {0, 0, 2, 0, 0};
    t.quad_slopes = {0, 0, 0, 0, 3};
    t.cat_lookups[4] = CatLookup{};
    t.cat_lookups[4]->bin_values = {1.5};
    t.cat_lookups[4]->default_value = -1.0;
    scale_tree(t, 2.0);
    EXPECT_EQ(t.values, (std::vector<double>{2, 4, 6, 8, 10}));
    EXPECT_EQ(t.ramp_slopes[0], 2.0);
    EXPECT_EQ(t.leaf_pair_slopes[2], 4.0);
    EXPECT_EQ(t.quad_slopes[4], 6.0);
    EXPECT_EQ(t.cat_lookups[4]->bin_values[0], 3.0);
    EXPECT_EQ(t.cat_lookups[4]->default_value, -2.0);
}

TEST(NodeRowTable, NearestAncestorsFirst) {
    DecisionTree t = depth2_tree();
    t.split_features = {7, 9, LEAF_FEATURE, LEAF_FEATURE, LEAF_FEATURE};
    const uint32_t X = NO_FEATURE;
    // One row per node, three entries wide: node 3 reads 9, 7, X, its parent's feature and then
    // the root's, padded with NO_FEATURE.
    EXPECT_EQ(node_row_table(t, 3), (std::vector<uint32_t>{X, X, X, 7, X, X, 7, X, X, 9, 7, X, 9, 7, X}));
    // At width 1 only the parent's feature fits, so nodes 3 and 4 lose the root's 7.
    EXPECT_EQ(node_row_table(t, 1), (std::vector<uint32_t>{X, 7, 7, 9, 9}));
}
