/*
 * Tests fit_leaf_experts, which picks for each leaf either linear terms or a categorical lookup,
 * whichever suits its rows. The fixture gives the two leaves targets of different kinds, so the
 * right choice is known for both. The fit must also size the term columns for the whole tree, even
 * when no leaf gets an expert. Its result must be the same for any of the tested thread counts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "../grow/lookup_fixtures.hpp"
#include "leaves/leaf_experts.hpp"
#include "platform/parallel.hpp"
#include "tree/node_arrays.hpp"
#include "tree/traverse_binned.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

// Left leaf (column 0 bin 0): target linear in column 1; right leaf: the
// target is the category of column 2.
struct ExpertCase {
    GrowCase c;
    DecisionTree tree;
    ExpertCase() {
        const uint64_t n = 160;
        std::vector<uint16_t> side(n), x(n), cat(n);
        std::vector<double> y(n);
        for (uint64_t r = 0; r < n; ++r) {
            side[r] = static_cast<uint16_t>(r % 2);
            x[r] = static_cast<uint16_t>((r / 2) % 16);
            // Dividing by 3 instead of 2 keeps the category out of step with side and x, so
            // neither can stand in for it.
            cat[r] = static_cast<uint16_t>((r / 3) % 4);
            y[r] = side[r] == 0 ? 0.25 * x[r] : 3.0 * cat[r];
        }
        c = regression_case(lookup_data({side, x, cat}, 16, {2}), y);
        SplitCandidate split = empty_split_candidate(0);
        split.bin = 0;
        split.gain = 1.0;
        NodeArrays a = node_arrays_with_capacity(3);
        push_leaf_node(a);
        apply_split_candidate(a, 0, split, 0.0);
        tree = into_decision_tree(std::move(a));
    }
};

TEST(LeafExperts, EachLeafTakesItsExpertAndTheColumnsAreSized) {
    ExpertCase e;
    LeafExpertSettings s;
    // A tiny lambda barely pulls the slope towards 0, so the ramp can follow the target within
    // 0.05.
    s.lambda = 1e-3;
    s.cat_lookup_smooth = 1.0;
    fit_leaf_experts(e.tree, e.c.data, e.c.grad, e.c.hess, e.c.rows, s);
    // Three nodes with two ramp slots each need 6 entries. The pair columns hold two features and
    // one slope per node, hence 6 and 3.
    EXPECT_EQ(e.tree.ramp_k, 2u);
    EXPECT_EQ(e.tree.ramp_features.size(), 6u);
    EXPECT_EQ(e.tree.ramp_slopes.size(), 6u);
    EXPECT_EQ(e.tree.leaf_pair_features.size(), 6u);
    EXPECT_EQ(e.tree.leaf_pair_slopes.size(), 3u);
    // The linear leaf gets a ramp on column 1 whose output is the target.
    EXPECT_FALSE(e.tree.cat_lookups[1]);
    // Index 2 is the first slot of node 1, and 4 and 5 are the slots of node 2.
    EXPECT_EQ(e.tree.ramp_features[2], 1u);
    // Even rows are in the left leaf, and the negative gradient is the target. These 20 rows cover
    // all 16 bins of column 1.
    for (uint32_t r = 0; r < 40; r += 2) EXPECT_NEAR(tree_value_binned(e.tree, e.c.data, r), -e.c.grad[r], 0.05);
    // The categorical leaf gets a lookup on column 2 and no terms.
    ASSERT_TRUE(e.tree.cat_lookups[2]);
    EXPECT_EQ(e.tree.cat_lookups[2]->feature, 2u);
    EXPECT_EQ(e.tree.ramp_features[4], NO_FEATURE);
    EXPECT_EQ(e.tree.ramp_features[5], NO_FEATURE);
}

TEST(LeafExperts, ColumnsAreSizedWithoutAnyExpertAndSmallLeavesKeepTheirs) {
    ExpertCase e;
    e.tree.ramp_features = {7};  // a shorter column is extended, its entry kept
    e.tree.ramp_slopes = {0.5};
    const std::vector<uint32_t> rows = {0};  // leaf 1 gets one row, leaf 2 none
    fit_leaf_experts(e.tree, e.c.data, e.c.grad, e.c.hess, rows, LeafExpertSettings{});
    EXPECT_EQ(e.tree.ramp_k, 2u);
    EXPECT_EQ(e.tree.ramp_features, (std::vector<uint32_t>{7, NO_FEATURE, NO_FEATURE, NO_FEATURE, NO_FEATURE, NO_FEATURE}));
    EXPECT_EQ(e.tree.ramp_slopes, (std::vector<double>{0.5, 0, 0, 0, 0, 0}));
    EXPECT_EQ(e.tree.leaf_pair_features.size(), 6u);
    EXPECT_EQ(e.tree.leaf_pair_slopes.size(), 3u);
}

TEST(LeafExperts, ResultDoesNotDependOnTheThreadCount) {
    std::vector<DecisionTree> trees;
    for (std::size_t threads : {1u, 8u}) {
        // The pool scope must be alive while the case is built and fitted, and it ends before the
        // next thread count starts.
        platform::PoolScope pool(threads);
        ExpertCase e;
        LeafExpertSettings s;
        s.cat_lookup_smooth = 2.0;
        s.adaptive = true;
        fit_leaf_experts(e.tree, e.c.data, e.c.grad, e.c.hess, e.c.rows, s);
        trees.push_back(e.tree);
    }
    // Exact equality is intended: sums added in a thread-dependent order could differ in their
    // last bits.
    EXPECT_EQ(trees[0].values, trees[1].values);
    EXPECT_EQ(trees[0].ramp_slopes, trees[1].ramp_slopes);
    ASSERT_TRUE(trees[0].cat_lookups[2] && trees[1].cat_lookups[2]);
    EXPECT_EQ(trees[0].cat_lookups[2]->bin_values, trees[1].cat_lookups[2]->bin_values);
}

}  // namespace
