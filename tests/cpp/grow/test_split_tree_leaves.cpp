#include "grow/split_tree_leaves.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "grow/grow_depthwise.hpp"
#include "grow/grow_fixtures.hpp"
#include "tree/node_arrays.hpp"
#include "tree/traverse_binned.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

// The rows of every node of a tree, by walking each row down it.
std::vector<std::vector<uint32_t>> rows_by_leaf(const DecisionTree& t, const BinnedData& d,
                                                std::span<const uint32_t> rows) {
    std::vector<std::vector<uint32_t>> out(t.split_features.size());
    for (uint32_t r : rows) out[find_leaf_binned(t, d, r)].push_back(r);
    return out;
}

DecisionTree single_leaf() {
    NodeArrays a;
    push_leaf_node(a);
    return into_decision_tree(std::move(a));
}

}  // namespace

// A single leaf with a positive split becomes three nodes; the new leaves
// get the Newton step with the row-count term, and their statistics.
TEST(SplitTreeLeaves, SingleLeafBecomesThreeNodes) {
    // Feature 0: bin 0 holds 4 rows of hessian 0.75 (HL = 3), bin 1 six rows.
    std::vector<uint16_t> col = {0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
    GrowCase c = regression_case(binned_from_columns({col}, 2), {3, 3, 3, 3, -2, -2, -2, -2, -2, -2});
    for (int r = 0; r < 4; ++r) c.hess[r] = 0.75;
    DecisionTree t = single_leaf();
    t.cat_lookups[0] = CatLookup{};
    const std::vector<std::vector<uint32_t>> rows = {c.rows};
    EXPECT_EQ(split_tree_leaves(t, c.data, c.grad, c.hess, rows, 1.0, 1.0, 0.0), 1u);
    ASSERT_EQ(t.split_features.size(), 3u);
    EXPECT_EQ(t.split_features[0], 0u);
    EXPECT_EQ(t.split_bins[0], 0u);
    EXPECT_FALSE(t.cat_lookups[0].has_value());  // the lookup is removed
    EXPECT_EQ(t.left_children[0], 1u);
    EXPECT_EQ(t.right_children[0], 2u);
    const double GL = -12.0;  // grad = -y
    EXPECT_DOUBLE_EQ(t.values[1], -GL / 4.5);  // lambda 1, HL 3, nL 4
    EXPECT_DOUBLE_EQ(t.values[2], -12.0 / ((1.0 + 6.0) + 1.0 / std::sqrt(6.0)));
    EXPECT_EQ(t.node_count[0], 10u);
    EXPECT_EQ(t.node_count[1], 4u);
    EXPECT_DOUBLE_EQ(t.node_h_sum[1], 3.0);
    EXPECT_DOUBLE_EQ(t.node_h_sum[0], 9.0);
    EXPECT_EQ(t.split_features[1], LEAF_FEATURE);
    EXPECT_EQ(t.split_features[2], LEAF_FEATURE);
}

// Only leaves present before the call, listed in leaf_rows and holding >= 2
// rows with enough hessian, are split; internal nodes are never touched.
TEST(SplitTreeLeaves, CandidatesAndSkips) {
    GrowCase c = regression_case(random_columns(400, 3, 16, 4), normal_values(400, 5));
    for (uint64_t r = 0; r < 400; ++r) c.grad[r] += c.data.bin_indices[r] > 7 ? 1.0 : -1.0;
    const DecisionTree grown = build_tree_depthwise(c.params(2));
    ASSERT_EQ(grown.split_features.size(), 7u);
    auto rows = rows_by_leaf(grown, c.data, c.rows);
    DecisionTree t = grown;
    const uint64_t n = split_tree_leaves(t, c.data, c.grad, c.hess, rows, 1.0, 1.0, 0.0);
    EXPECT_GE(n, 1u);
    EXPECT_EQ(t.split_features.size(), 7u + 2 * n);
    for (uint64_t v = 0; v < 3; ++v) EXPECT_EQ(t.split_features[v], grown.split_features[v]);
    // Truncated leaf_rows, a one-row leaf and a light leaf are skipped.
    DecisionTree u = grown;
    auto few = rows;
    few.resize(4);          // nodes 4..6 are beyond the list
    few[3].resize(1);       // node 3 has one row
    EXPECT_EQ(split_tree_leaves(u, c.data, c.grad, c.hess, few, 1.0, 1.0, 0.0), 0u);
    EXPECT_EQ(u.split_features.size(), 7u);
    EXPECT_EQ(split_tree_leaves(u, c.data, c.grad, c.hess, rows, 1.0, 1e9, 0.0), 0u);
    // A second call may split the leaves made by the first.
    auto again = rows_by_leaf(t, c.data, c.rows);
    const uint64_t before = t.split_features.size();
    const uint64_t m = split_tree_leaves(t, c.data, c.grad, c.hess, again, 1.0, 1.0, 0.0);
    EXPECT_EQ(t.split_features.size(), before + 2 * m);
}

// Present leaf-term columns gain empty entries for the new nodes, so the
// tree keeps the per-node layout the model file checks.
TEST(SplitTreeLeaves, LeafTermColumnsAreExtended) {
    std::vector<uint16_t> col = {0, 0, 0, 1, 1, 1};
    GrowCase c = regression_case(binned_from_columns({col}, 2), {1, 1, 1, -1, -1, -1});
    DecisionTree t = single_leaf();
    t.ramp_k = 2;
    t.ramp_slopes = {0.5, 0.25};
    t.ramp_features = {0, NO_FEATURE};
    t.leaf_pair_slopes = {0.1};
    t.leaf_pair_features = {0, 0};
    t.quad_n_interactions = 1;
    t.quad_pairs = {{0, 0}};
    t.quad_slopes = {0.3};
    const std::vector<std::vector<uint32_t>> rows = {c.rows};
    ASSERT_EQ(split_tree_leaves(t, c.data, c.grad, c.hess, rows, 1.0, 1.0, 0.0), 1u);
    EXPECT_EQ(t.ramp_slopes, (std::vector<double>{0.5, 0.25, 0, 0, 0, 0}));
    EXPECT_EQ(t.ramp_features, (std::vector<uint32_t>{0, NO_FEATURE, NO_FEATURE, NO_FEATURE, NO_FEATURE, NO_FEATURE}));
    EXPECT_EQ(t.leaf_pair_slopes, (std::vector<double>{0.1, 0, 0}));
    EXPECT_EQ(t.leaf_pair_features.size(), 6u);
    EXPECT_EQ(t.quad_slopes, (std::vector<double>{0.3, 0, 0}));
    // A tree whose columns do not match its node count is refused.
    DecisionTree bad = single_leaf();
    bad.node_h_sum.clear();
    EXPECT_THROW(split_tree_leaves(bad, c.data, c.grad, c.hess, rows, 1.0, 1.0, 0.0), std::logic_error);
}
