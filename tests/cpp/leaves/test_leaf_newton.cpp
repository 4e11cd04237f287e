/*
 * Tests the steps that adjust a grown tree's outputs: shrinking by row count, towards parents or
 * by gradient variance, scaling, and refitting leaf values with Newton steps. It also checks the
 * table of ancestor features for each node. Small hand-built trees make each expected number
 * traceable, and a deeper random tree compares two ways of refitting. Leaf terms and lookups have
 * to move with the leaf value wherever a step rescales a leaf, or the leaf's parts would no longer
 * fit together.
 */
#include "leaves/leaf_newton.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tree/traverse_binned.hpp"
#include "tree/tree_fixtures.hpp"

using namespace korvane;

namespace {

// Root 0 splits into 1 and 2; node 1 splits into 3 and 4. Every column is
// sized for five nodes; leaves have values and counts set by the caller.
DecisionTree depth2_tree() {
    DecisionTree t;
    const size_t n = 5;
    // LEAF_FEATURE is what marks nodes 2, 3 and 4 as leaves; their child entries of 0 are only
    // filler.
    t.split_features = {0, 1, LEAF_FEATURE, LEAF_FEATURE, LEAF_FEATURE};
    t.split_bins.assign(n, 0);
    t.values = {0.0, 0.0, 0.0, 0.0, 0.0};
    t.left_children = {1, 3, 0, 0, 0};
    t.right_children = {2, 4, 0, 0, 0};
    t.missing_goes_left.assign(n, true);
    t.is_oblique_split.assign(n, false);
    t.is_cat_split.assign(n, false);
    t.cat_left_masks.assign(n, {});
    // Oblique features and weights take two slots per node, unlike the other columns.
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

TEST(ShrinkLeavesByCount, ScalesLeavesTermsAndLookups) {
    DecisionTree t = depth2_tree();
    // The internal values 9 are markers that have to survive the call.
    t.values = {9, 9, 2.0, 4.0, 6.0};
    t.node_count = {30, 10, 1, 3, 0};
    t.ramp_slopes = {0, 0, 1.0, 1.0, 1.0};  // ramp_k 1
    t.ramp_features = {NO_FEATURE, NO_FEATURE, 0, 0, 0};
    t.cat_lookups[3] = CatLookup{};
    t.cat_lookups[3]->bin_values = {1.0, -2.0};
    t.cat_lookups[3]->default_value = 8.0;

    // The factor is n / (n + k). With k = 1, node 2 has 1/2 and node 3 has 3/4, which takes 4 to
    // 3, the cell -2 to -1.5 and the default 8 to 6. Node 4 would get factor 0, so a leaf without
    // rows is skipped.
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
    // Shrinking would give about 1.9999998, so the exact 2.0 below shows that factors this close
    // to 1 are not applied.
    shrink_leaves_by_count(u, 1e-7);  // w = 1 / (1 + 1e-7) >= 0.999999
    EXPECT_EQ(u.values[2], 2.0);
    // A strength of zero or less is a no-op.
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
    // The walk goes from the root down, because each child is pulled towards its parent's already
    // shrunk value, not the raw one.
    hierarchical_shrink(t, 0, t.values[0], s);

    // The factor f grows with the row count n and with the distance d from the shrunk parent,
    // measured against sqrt(hn). The hessian sum is taken as at least a quarter of n, and the
    // distance term stops at 12. For node 2, d = -2 and n = 4 give 2 * 2 = 4, so f = 4 / (4 + 2 /
    // 5), about 0.909, and the value becomes about -0.818.
    auto f_of = [&](double n, double d, double hn) {
        return n / (n + s / (1 + std::min(std::abs(d) * std::sqrt(std::max(hn, 0.25 * n)), 12.0)));
    };
    EXPECT_EQ(t.values[0], 1.0) << "the root keeps its value";
    double f1 = f_of(6, 2.0, 6);
    // Here f1 is about 0.947 and v1 about 2.893.
    double v1 = 1.0 + f1 * 2.0;
    EXPECT_DOUBLE_EQ(t.values[1], v1);
    // Node 3 measures its distance from v1, about 2.107, not from the raw parent value 3, which
    // would give 2.
    double f3 = f_of(2, 5.0 - v1, 2);
    double v3 = v1 + f3 * (5.0 - v1);
    EXPECT_DOUBLE_EQ(t.values[3], v3);
    // A cell keeps its offset from the raw leaf value 5, shrunk by the same factor and placed
    // around the new value. Scaling the cell itself would also shrink the parent's share.
    EXPECT_DOUBLE_EQ(t.cat_lookups[3]->bin_values[1], v3 + f3 * (6.0 - 5.0));
    EXPECT_DOUBLE_EQ(t.cat_lookups[3]->default_value, v3 + f3 * (4.0 - 5.0));
    EXPECT_DOUBLE_EQ(t.ramp_slopes[3], 2.0 * f3);
    EXPECT_EQ(t.values[4], v1) << "a node without rows takes its parent's value";
    EXPECT_EQ(t.ramp_slopes[4], 0.0) << "and its leaf terms vanish";
    EXPECT_DOUBLE_EQ(t.values[2], 1.0 + f_of(4, -2.0, 4) * -2.0);
}

TEST(HierarchicalShrink, SingleLeafTreeUnchanged) {
    DecisionTree t = depth2_tree();
    t.split_features = {LEAF_FEATURE};
    t.values = {2.5};
    t.node_count = {4};
    t.node_h_sum = {4};
    t.ramp_slopes = {3.0};
    // The root has no parent to move towards, so even a large strength changes nothing, its slope
    // included.
    hierarchical_shrink(t, 0, 2.5, 5.0);
    EXPECT_EQ(t.values[0], 2.5);
    EXPECT_EQ(t.ramp_slopes[0], 3.0);
}

TEST(ScaleTree, MultipliesEveryOutput) {
    DecisionTree t = depth2_tree();
    t.values = {1, 2, 3, 4, 5};
    t.ramp_slopes = {1, 1, 1, 1, 1};
    // One nonzero entry per column is enough to show that pair and quadratic slopes are scaled
    // too.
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
    // With three slots per node, each row of the table lists ancestors from the parent upwards:
    // nodes 3 and 4 have 9, then 7, then an empty slot. The root's row is empty.
    EXPECT_EQ(node_row_table(t, 3), (std::vector<uint32_t>{X, X, X, 7, X, X, 7, X, X, 9, 7, X, 9, 7, X}));
    // With one slot only the parent's feature is left, so 7 drops out for nodes 3 and 4.
    EXPECT_EQ(node_row_table(t, 1), (std::vector<uint32_t>{X, 7, 7, 9, 9}));
}

// ---- Refits over rows ------------------------------------------------------

#include "grow/grow_fixtures.hpp"
#include "tree/node_arrays.hpp"

namespace {

// Root splits feature 0 at bin 3: leaf 1 takes bins 0..3, leaf 2 the rest.
DecisionTree stump(double left_value, double right_value) {
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    SplitCandidate c = empty_split_candidate(0);
    c.bin = 3;
    apply_split_candidate(a, 0, c, 0.0);
    // The values must be set before the arrays are moved into the tree.
    a.values[1] = left_value;
    a.values[2] = right_value;
    return into_decision_tree(std::move(a));
}

}  // namespace

TEST(RefitLeafValuesNewton, GivenLeavesMatchTheWalk) {
    // A deep tree with missing bins, rows listed with repeats and out of
    // order: the refit from precomputed leaves equals the walking one bit
    // for bit (same sums in the same order), with and without blend and l1.
    const uint64_t n = 3000;
    DecisionTree base = korvane::testing::numeric_tree(6, 4, 64, 5);
    BinnedData d = korvane::testing::random_binned(n, 4, 64, 0.1, 11);
    std::vector<double> g(n), h(n);
    std::vector<uint32_t> rows;
    for (uint64_t i = 0; i < n; ++i) {
        g[i] = std::sin(double(i)) * 2.0;
        h[i] = 0.1 + std::fabs(std::cos(double(i) * 0.7));
        // The product modulo n scatters the row numbers, and a quarter of the steps are skipped,
        // so the list has 2250 entries out of order.
        if (i % 4 != 2) rows.push_back(uint32_t((i * 7919) % n));
    }
    std::vector<uint32_t> leaf_of(n);
    // The table is indexed by row number, not by position in rows. It stays valid for both refits,
    // since they change values and sums but no split.
    for (uint64_t i = 0; i < n; ++i) leaf_of[i] = uint32_t(find_leaf_binned(base, d, i));
    for (double blend : {0.0, 3.0})
        for (double l1 : {0.0, 0.4}) {
            // Both start from fresh copies, so no refit builds on the result of an earlier
            // setting.
            DecisionTree walked = base, given = base;
            refit_leaf_values_newton(walked, d, g, h, rows, 1.5, blend, l1);
            refit_leaf_values_newton_at(given, leaf_of, g, h, rows, 1.5, blend, l1);
            EXPECT_EQ(given.values, walked.values) << blend << " " << l1;
            EXPECT_EQ(given.node_h_sum, walked.node_h_sum);
            EXPECT_EQ(given.node_count, walked.node_count);
            // Without this check, two refits that did nothing would also agree.
            EXPECT_NE(given.values, base.values);
        }
}

TEST(RefitLeafValuesNewton, Examples) {
    // Rows 0..3 go left (bins 0..3), rows 4..15 go right.
    std::vector<uint16_t> col;
    for (uint16_t b = 0; b < 16; ++b) col.push_back(b);
    BinnedData d = korvane::testing::binned_from_columns({col}, 16);
    std::vector<double> g(16, -1.0), h(16, 0.5);
    std::vector<uint32_t> rows = korvane::testing::all_rows(16);

    struct Case {
        const char* name;
        double lambda, blend, l1;
        double left, right;  // expected values
    } cases[] = {
        // Left: 4 rows, G = -4, H = 2, lambda x 2.5; right: 12 rows, plain lambda.
        {"plain", 2.0, 0.0, 0.0, 4.0 / (2.0 + 2.0 * 2.5), 12.0 / (6.0 + 2.0)},
        {"l1 threshold", 2.0, 0.0, 1.0, 3.0 / (2.0 + 5.0), 11.0 / 8.0},
        // Blend 4: w = C / (4 + C) of the new value, the rest of the old (10).
        {"blend", 2.0, 4.0, 0.0, 0.5 * (4.0 / 7.0) + 0.5 * 10.0, 0.75 * 1.5 + 0.25 * 10.0},
    };
    // The expected numbers fit a lambda multiplied by 10 / C for leaves under 10 rows: 2.5 for 4
    // rows here, and 5 for 2 rows further down. Each l1 unit is taken off |G|, so 4 becomes 3. For
    // the blend, the right leaf has w = 12 / 16 and gets 0.75 * 1.5 + 2.5 = 3.625.
    for (const auto& k : cases) {
        DecisionTree t = stump(10.0, 10.0);
        refit_leaf_values_newton(t, d, g, h, rows, k.lambda, k.blend, k.l1);
        EXPECT_DOUBLE_EQ(t.values[1], k.left) << k.name;
        EXPECT_DOUBLE_EQ(t.values[2], k.right) << k.name;
        EXPECT_EQ(t.values[0], 0.0) << "internal node untouched: " << k.name;
        EXPECT_EQ(t.node_count[1], 4u);
        EXPECT_EQ(t.node_h_sum[2], 6.0);
    }

    // l1 0.5 with |G| = 0.3: value 0, sums still written.
    std::vector<double> small(16, 0.0);
    small[0] = 0.3;
    DecisionTree t = stump(10.0, 10.0);
    refit_leaf_values_newton(t, d, small, h, rows, 1.0, 0.0, 0.5);
    // The old value 10 does not remain: a gradient sum under the threshold means value 0, while
    // the hessian sum 4 * 0.5 is still recorded.
    EXPECT_EQ(t.values[1], 0.0);
    EXPECT_EQ(t.node_h_sum[1], 2.0);

    // An empty row list, or rows reaching only one leaf, leave the rest.
    DecisionTree u = stump(10.0, 20.0);
    refit_leaf_values_newton(u, d, g, h, {}, 1.0, 0.0, 0.0);
    EXPECT_EQ(u.values[1], 10.0);
    EXPECT_EQ(u.node_count[1], 0u);
    // Two rows give G = -2 and H = 1, so the value is 2 / (1 + 5).
    std::vector<uint32_t> right_only = {5, 6};
    refit_leaf_values_newton(u, d, g, h, right_only, 1.0, 0.0, 0.0);
    EXPECT_EQ(u.values[1], 10.0);
    EXPECT_DOUBLE_EQ(u.values[2], 2.0 / (1.0 + 1.0 * 5.0));
    // A leaf whose hessian sum is not positive keeps its value.
    std::vector<double> zero_h(16, 0.0);
    refit_leaf_values_newton(u, d, g, zero_h, rows, 1.0, 0.0, 0.0);
    // This is still the value from the right_only refit above, so the order of these calls
    // matters.
    EXPECT_DOUBLE_EQ(u.values[2], 2.0 / 6.0);
}

TEST(ShrinkLeavesByVariance, Examples) {
    std::vector<uint16_t> col;
    for (uint16_t b = 0; b < 8; ++b) col.push_back(b);
    BinnedData d = korvane::testing::binned_from_columns({col}, 8);
    // Left rows 0..3: gradients 1, 3, 1, 3 (mean 2, var 1); right: equal.
    std::vector<double> g = {1, 3, 1, 3, 5, 5, 5, 5};
    std::vector<uint32_t> rows = korvane::testing::all_rows(8);
    DecisionTree t = stump(1.0, 1.0);
    shrink_leaves_by_variance(t, d, g, rows, 2.0);
    // The factor is mean squared over mean squared plus variance / n, here 4 / 4.25, about 0.941.
    // The variance divides by n, not n - 1. Raised to the power 2 it takes the value 1 to about
    // 0.886.
    const double factor = 4.0 / (4.0 + 1.0 / 4.0);
    EXPECT_DOUBLE_EQ(t.values[1], std::pow(factor, 2.0));
    EXPECT_EQ(t.values[2], 1.0) << "no variance: factor 1";
    // A leaf with one row is left alone; power 0 does nothing.
    std::vector<uint32_t> one_left = {0, 4, 5};
    // Only row 0 goes left, and a single row has no spread to judge.
    DecisionTree u = stump(1.0, 1.0);
    shrink_leaves_by_variance(u, d, g, one_left, 2.0);
    EXPECT_EQ(u.values[1], 1.0);
    // All rows are passed this time, so only the power 0 keeps the left value at 1.
    shrink_leaves_by_variance(u, d, g, rows, 0.0);
    EXPECT_EQ(u.values[1], 1.0);
}
