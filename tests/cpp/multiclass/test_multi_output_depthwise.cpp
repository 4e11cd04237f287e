/*
 * Checks the trees grown by build_multi_output_tree_depthwise, where one structure serves several
 * classes: node contents, node numbering, split choice, the permutation gate, adaptive pruning and
 * argument checks. Seeded fixtures supply per-class gradients and hessians, numeric_columns
 * supplies the binned features, and settings gives a baseline that single tests alter before they
 * build. Expected results are worked out apart from the builder, by summing fixture rows again,
 * walking rows down the finished tree, calling best_split_multi directly or computing the penalty
 * by hand. Fixture, columns and row list must agree on the row count, because row numbers index
 * all three.
 */
#include "multiclass/multi_output_depthwise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "multi_split_fixtures.hpp"
#include "multiclass/multi_node_split.hpp"
#include "platform/rng.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {
namespace {

using testing::ClassRowsFixture;
using testing::every_row;
using testing::multi_columns;

// n rows of `n_features` numeric columns with 8 bins, pseudo-random.
BinnedData numeric_columns(uint64_t n, uint64_t n_features, uint32_t seed) {
    std::vector<std::vector<uint16_t>> cols(n_features, std::vector<uint16_t>(n));
    // One generator state runs on through the columns, so a seed fixes the whole table and adding
    // a feature leaves the earlier columns unchanged.
    uint64_t state = seed;
    for (auto& col : cols)
        for (auto& b : col) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The low bits of a generator modulo 2^64 repeat after a few steps (the lowest just
            // alternates), so the bin is taken from bit 33 upward. It lies in 0..7, which fits the
            // 8 bins declared for each column below.
            b = static_cast<uint16_t>((state >> 33) % 8);
        }
    return multi_columns(cols, std::vector<uint16_t>(n_features, 8), std::vector<bool>(n_features, false));
}

MultiOutputGrowSettings settings(uint64_t depth) {
    MultiOutputGrowSettings s;
    s.split = MultiSplitSettings{1.0, 0.0, 1e-6, 0.0, 1.0, 0.0};
    s.max_depth = depth;
    return s;
}

// Newton value of class 0 with a penalty that shrinks as the node grows: lambda + lambda /
// sqrt(n). With lambda 1, one row adds 2.0 to the hessian, 4 rows add 1.5 and 100 rows add 1.1.
// The row count is floored at 1 so that an empty node does not divide by zero.
double class0_value(const ClassRowsFixture& fx, std::span<const uint32_t> rows, double lambda) {
    std::vector<double> g, h;
    fx.node_sums(rows, g, h);
    const double n = std::max<double>(double(rows.size()), 1.0);
    return -g[0] / (h[0] + lambda + lambda / std::sqrt(n));
}

// Each case stops the root for a different reason, yet the lone leaf must still carry the full
// statistics of its rows: class 0's value, the hessian summed over the three classes and the row
// count.
TEST(MultiOutputDepthwise, OneLeafCases) {
    const ClassRowsFixture fx(3, 40, 5);
    const BinnedData d = numeric_columns(40, 3, 9);
    const std::vector<uint32_t> all = every_row(40);
    const std::vector<uint8_t> mask(3, 1), none(3, 0);
    struct Case {
        const char* name;
        uint64_t depth;
        std::vector<uint32_t> rows;
        double mcw;
        bool extra_trees;
        // Points at one of the two masks above, which outlive the case table.
        const std::vector<uint8_t>* mask;
    };
    const Case cases[] = {
        {"depth 0", 0, all, 1e-6, false, &mask},
        {"one row", 3, {7}, 1e-6, false, &mask},
        {"root hessian below the minimum", 3, all, 1e9, false, &mask},
        {"random search without features", 3, all, 1e-6, true, &none},
    };
    for (const Case& c : cases) {
        MultiOutputGrowSettings s = settings(c.depth);
        s.split.min_child_weight = c.mcw;
        s.extra_trees = c.extra_trees;
        const DecisionTree t = build_multi_output_tree_depthwise(d, fx.view(), s, c.rows, *c.mask, 3);
        // Asserted rather than expected, since the checks below index node 0 and describe a tree
        // with no other node.
        ASSERT_EQ(t.split_features.size(), 1u) << c.name;
        EXPECT_EQ(t.split_features[0], LEAF_FEATURE) << c.name;
        std::vector<double> g, h;
        fx.node_sums(c.rows, g, h);
        EXPECT_DOUBLE_EQ(t.values[0], class0_value(fx, c.rows, 1.0)) << c.name;
        EXPECT_DOUBLE_EQ(t.node_h_sum[0], h[0] + h[1] + h[2]) << c.name;
        EXPECT_EQ(t.node_count[0], c.rows.size()) << c.name;
    }
}

TEST(MultiOutputDepthwise, EmptyRowsGiveNegativeZero) {
    const ClassRowsFixture fx(3, 10, 2);
    const BinnedData d = numeric_columns(10, 2, 4);
    const std::vector<uint8_t> mask(2, 1);
    // With no rows the sums are zero, so the value is -0.0 / (lambda + lambda), which is negative
    // zero.
    const DecisionTree t = build_multi_output_tree_depthwise(d, fx.view(), settings(4), {}, mask, 1);
    ASSERT_EQ(t.values.size(), 1u);
    EXPECT_EQ(t.values[0], 0.0);
    // -0.0 compares equal to 0.0, so the check above cannot see the sign; signbit can.
    EXPECT_TRUE(std::signbit(t.values[0]));
    EXPECT_EQ(t.node_count[0], 0u);
}

// The ids a depth-first expansion (left subtree before right) gives.
void expect_depth_first_ids(const DecisionTree& t) {
    // Replays the numbering on the finished tree: node 0 is the root and next is the id the
    // following split must hand to its left child.
    std::vector<uint64_t> stack{0};
    uint64_t next = 1;
    while (!stack.empty()) {
        const uint64_t v = stack.back();
        stack.pop_back();
        if (t.split_features[v] == LEAF_FEATURE) continue;
        EXPECT_EQ(t.left_children[v], next) << "node " << v;
        EXPECT_EQ(t.right_children[v], next + 1) << "node " << v;
        // A split takes two consecutive ids at once, so siblings are always neighbours.
        next += 2;
        // The stack is last in, first out: the right child goes in first so that the whole left
        // subtree is numbered before it.
        stack.push_back(t.right_children[v]);
        stack.push_back(t.left_children[v]);
    }
    // Also rules out nodes that no parent links to, since the walk must have handed out exactly as
    // many ids as the tree has nodes.
    EXPECT_EQ(next, t.split_features.size());
}

TEST(MultiOutputDepthwise, NodeIdsFollowTheDepthFirstExpansion) {
    const ClassRowsFixture fx(3, 400, 11);
    const BinnedData d = numeric_columns(400, 4, 3);
    const std::vector<uint8_t> mask(4, 1);
    const DecisionTree t2 = build_multi_output_tree_depthwise(d, fx.view(), settings(2), every_row(400), mask, 5);
    // A full tree of depth 2 has 1 + 2 + 4 = 7 nodes. At this depth breadth-first and depth-first
    // numbering agree, so the depth 3 tree below is needed to tell them apart.
    ASSERT_EQ(t2.split_features.size(), 7u);
    EXPECT_EQ(t2.left_children[0], 1u);
    EXPECT_EQ(t2.right_children[0], 2u);
    EXPECT_EQ(t2.left_children[1], 3u);
    EXPECT_EQ(t2.right_children[1], 4u);
    EXPECT_EQ(t2.left_children[2], 5u);
    EXPECT_EQ(t2.right_children[2], 6u);
    const DecisionTree t3 = build_multi_output_tree_depthwise(d, fx.view(), settings(3), every_row(400), mask, 5);
    ASSERT_EQ(t3.split_features.size(), 15u);
    // Node 1's subtree takes ids 3..8 before the root's right child splits.
    EXPECT_EQ(t3.left_children[3], 5u);
    EXPECT_EQ(t3.left_children[4], 7u);
    // Breadth-first numbering would give node 2 the children 5 and 6. Here those ids belong to
    // node 3 and ids 7 and 8 to node 4, so node 2 starts at 9.
    EXPECT_EQ(t3.left_children[2], 9u);
    expect_depth_first_ids(t3);
}

// Every node: class 0's value of the rows reaching it, the all-class
// hessian sum and the row count.
TEST(MultiOutputDepthwise, NodesHoldClassZeroValuesAndAllClassSums) {
    const ClassRowsFixture fx(4, 300, 21);
    const BinnedData d = numeric_columns(300, 3, 8);
    const std::vector<uint8_t> mask(3, 1);
    MultiOutputGrowSettings s = settings(3);
    s.split.lambda = 2.0;
    const DecisionTree t = build_multi_output_tree_depthwise(d, fx.view(), s, every_row(300), mask, 9);
    // Requires a split below the root, so that inner nodes other than the root are compared too.
    ASSERT_GT(t.split_features.size(), 3u);
    std::vector<std::vector<uint32_t>> node_rows(t.split_features.size());
    for (uint32_t r = 0; r < 300; ++r) {
        uint64_t v = 0;
        for (;;) {
            // The row is recorded before the leaf test, so it counts for each node on its path and
            // inner nodes get their row lists as well as leaves.
            node_rows[v].push_back(r);
            if (t.split_features[v] == LEAF_FEATURE) break;
            // Bins are stored column after column: row r of feature f sits at f * 300 + r.
            const uint16_t b = d.bin_indices[t.split_features[v] * 300 + r];
            // A bin equal to the split bin goes left. The plain comparison is enough because the
            // columns are numeric and hold just bins 0..7.
            v = b <= t.split_bins[v] ? t.left_children[v] : t.right_children[v];
        }
    }
    for (uint64_t v = 0; v < node_rows.size(); ++v) {
        std::vector<double> g, h;
        fx.node_sums(node_rows[v], g, h);
        // The rows are summed here in ascending order, which need not be the order used while
        // growing, so rounding may differ and a small tolerance is allowed.
        EXPECT_NEAR(t.values[v], class0_value(fx, node_rows[v], 2.0), 1e-12) << v;
        EXPECT_NEAR(t.node_h_sum[v], h[0] + h[1] + h[2] + h[3], 1e-9) << v;
        EXPECT_EQ(t.node_count[v], node_rows[v].size()) << v;
    }
}

// The tree's root must equal what best_split_multi finds when it is given the same rows, sums,
// seed and feature list. The cases vary how that list comes about.
TEST(MultiOutputDepthwise, RootSplitIsTheSearchWinnerOverTheNodeFeatures) {
    const ClassRowsFixture fx(3, 200, 8);
    const BinnedData d = numeric_columns(200, 5, 12);
    const std::vector<uint32_t> rows = every_row(200);
    std::vector<double> g, h;
    fx.node_sums(rows, g, h);
    const uint64_t seed = 41;
    auto root_split = [&](std::span<const uint64_t> features) {
        // Each search gets a fresh histogram, so no case sees counts left by an earlier one.
        testing::HistFixture hist(3, 8);
        return best_split_multi(d, fx.view(), MultiSplitSettings{1.0, 0.0, 1e-6, 0.0, 1.0, 0.0}, rows, features, g,
                                h, hist.view(), seed, false, JitCatPairConfig{}, 0);
    };
    struct Case {
        double colsample;
        std::vector<uint8_t> mask;
        std::vector<uint64_t> features;  // empty: the first 2 of the seeded shuffle of the allowed list
    };
    // A NaN column rate behaves like 1.0 and keeps all five features. A rate of 0.5 keeps two of
    // five, but with one allowed feature it still keeps that one.
    const Case cases[] = {
        {1.0, {1, 1, 1, 1, 1}, {0, 1, 2, 3, 4}},
        {std::nan(""), {1, 1, 1, 1, 1}, {0, 1, 2, 3, 4}},
        {0.5, {1, 1, 1, 1, 1}, {}},
        {0.5, {0, 0, 1, 0, 0}, {2}},
    };
    for (const Case& c : cases) {
        MultiOutputGrowSettings s = settings(1);
        s.colsample_bylevel = c.colsample;
        std::vector<uint64_t> features = c.features;
        if (features.empty()) {
            features = {0, 1, 2, 3, 4};
            // Must repeat the builder's seeding for the root exactly, and shuffle the allowed
            // features from ascending order; another seed or starting order would pick a different
            // pair.
            platform::Rng rng(0 * 1000003ull + seed * 0x9E3779B1ull + 0);
            rng.shuffle(std::span<uint64_t>(features));
            features.resize(2);
        }
        const DecisionTree t = build_multi_output_tree_depthwise(d, fx.view(), s, rows, c.mask, seed);
        const SplitCandidate want = root_split(features);
        ASSERT_EQ(t.split_features.size(), 3u) << c.colsample;
        EXPECT_EQ(t.split_features[0], want.feature) << c.colsample;
        EXPECT_EQ(t.split_bins[0], want.bin) << c.colsample;
        EXPECT_EQ(t.missing_goes_left[0], want.missing_goes_left) << c.colsample;
    }
}

// A gate far above any gain refuses every tested split: nodes of 16 rows
// are tested, nodes of 15 are not.
TEST(MultiOutputDepthwise, PermutationTestStartsAtSixteenRows) {
    for (const uint64_t n : {15u, 16u}) {
        const ClassRowsFixture fx(3, n, 4);
        // Not const, because the gate is changed between builds while the data stays the same.
        BinnedData d = numeric_columns(n, 2, 6);
        const std::vector<uint8_t> mask(2, 1);
        const DecisionTree open = build_multi_output_tree_depthwise(d, fx.view(), settings(1), every_row(n), mask, 2);
        ASSERT_EQ(open.split_features.size(), 3u) << n;
        d.signal_gate = 1e12;
        const DecisionTree gated = build_multi_output_tree_depthwise(d, fx.view(), settings(1), every_row(n), mask, 2);
        // At 15 rows the huge gate is not consulted and the root still splits into 3 nodes; at 16
        // it is, and the root stays a leaf.
        EXPECT_EQ(gated.split_features.size(), n == 15 ? 3u : 1u) << n;
        d.signal_gate = 1e-12;
        const DecisionTree loose = build_multi_output_tree_depthwise(d, fx.view(), settings(1), every_row(n), mask, 2);
        // A tiny gate lets the same split through at both sizes, which shows that the refusal
        // above came from the height of the gate.
        EXPECT_EQ(loose.split_features, open.split_features) << n;
    }
}

TEST(MultiOutputDepthwise, AdaptiveThresholdByKindSizeAndBalance) {
    SplitCandidate plain, cat, oblique, pair;
    cat.is_cat_split = true;
    oblique.is_oblique_split = true;
    pair.is_cat_pair_split = true;
    // A pair split carries the categorical flag too, so its own cost applies only if the pair flag
    // is tested before the categorical one.
    pair.is_cat_split = true;
    struct Case {
        const SplitCandidate* c;
        double cost;
    };
    const Case cases[] = {
        {&pair, 0.044000000000000004}, {&oblique, 0.036000000000000004}, {&cat, 0.027000000000000003}, {&plain, 0.02}};
    for (const Case& c : cases) {
        // Compared exactly: the literals are the rounded products, for example 0.02 * 2.2 gives
        // 0.044000000000000004.
        EXPECT_EQ(c.cost, 0.02 * (c.c == &pair ? 2.2 : c.c == &oblique ? 1.8 : c.c == &cat ? 1.35 : 1.0));
        // Root of depth limit 2, 100 rows, 5 features, balanced children: b = 1.
        const double r = 0.5;
        // r is (depth + 1) / limit = 1/2, so the depth factor is 1.375. For a plain split this
        // gives 0.02 * (2.3026 + 0.5633) * 1.375, about 0.0788. Gains a hair below and above that
        // must fall on opposite sides.
        const double p = c.cost * (0.5 * std::log(100.0) + 0.35 * std::log(5.0)) * (1.0 + 1.5 * r * r);
        EXPECT_FALSE(passes_adaptive_check(p * (1 - 1e-12), *c.c, 0, 2, 100, 5, 50.0, 50.0, 25.0, 25.0));
        EXPECT_TRUE(passes_adaptive_check(p * (1 + 1e-12), *c.c, 0, 2, 100, 5, 50.0, 50.0, 25.0, 25.0));
        // A node with a quarter of the root's hessian and a 1:3 split.
        const double b = 1.0 + 0.25 * (1.0 / std::sqrt(4 * 0.25 * 0.75) - 1.0);
        // Depth 1 of 2 makes r = 1 and the depth factor 2.5. The single feature counts as 2 inside
        // the logarithm, the hessian share 12.5 / 50 doubles the penalty, and the 1:3 split gives
        // b of about 1.0387. A plain split then needs a gain of about 0.2168.
        const double q = c.cost * (0.5 * std::log(40.0) + 0.35 * std::log(2.0)) * 2.5 / std::sqrt(0.25) * b;
        EXPECT_FALSE(passes_adaptive_check(q * (1 - 1e-9), *c.c, 1, 2, 40, 1, 12.5, 50.0, 3.125, 9.375));
        EXPECT_TRUE(passes_adaptive_check(q * (1 + 1e-9), *c.c, 1, 2, 40, 1, 12.5, 50.0, 3.125, 9.375));
    }
    // Two rows: no penalty; an empty side: infinite balance factor; 0 x inf keeps the split.
    EXPECT_TRUE(passes_adaptive_check(1e-300, plain, 0, 2, 2, 5, 1.0, 1.0, 0.0, 1.0));
    // With ten rows the penalty is above zero, so the infinite factor makes it infinite and no
    // finite gain can pass.
    EXPECT_FALSE(passes_adaptive_check(1e300, plain, 0, 2, 10, 5, 1.0, 1.0, 0.0, 1.0));
}

TEST(MultiOutputDepthwise, AdaptiveTreesArePrunedCopies) {
    const ClassRowsFixture fx(3, 300, 13);
    const BinnedData d = numeric_columns(300, 4, 7);
    const std::vector<uint8_t> mask(4, 1);
    // Strong L2 keeps the noise gains of the small nodes below the penalty.
    MultiOutputGrowSettings s = settings(6);
    s.split.lambda = 20.0;
    const DecisionTree full = build_multi_output_tree_depthwise(d, fx.view(), s, every_row(300), mask, 3);
    s.adaptive = true;
    const DecisionTree pruned = build_multi_output_tree_depthwise(d, fx.view(), s, every_row(300), mask, 3);
    // Strictly smaller, so the walk below cannot succeed merely because nothing was pruned.
    EXPECT_LT(pruned.split_features.size(), full.split_features.size());
    // Every split kept is the full tree's split at the same path.
    std::vector<std::pair<uint64_t, uint64_t>> stack{{0, 0}};
    while (!stack.empty()) {
        // a is a node of the pruned tree and b its counterpart in the full one. The ids drift
        // apart once a subtree is missing, so the trees are walked in pairs rather than compared
        // index by index.
        const auto [a, b] = stack.back();
        stack.pop_back();
        EXPECT_EQ(pruned.values[a], full.values[b]);
        // The full tree may go on splitting here; what lies below a pruned leaf is not compared.
        if (pruned.split_features[a] == LEAF_FEATURE) continue;
        EXPECT_EQ(pruned.split_features[a], full.split_features[b]);
        EXPECT_EQ(pruned.split_bins[a], full.split_bins[b]);
        stack.push_back({pruned.left_children[a], full.left_children[b]});
        stack.push_back({pruned.right_children[a], full.right_children[b]});
    }
}

TEST(MultiOutputDepthwise, SameSeedSameTreeAndFaults) {
    const ClassRowsFixture fx(3, 120, 17);
    const BinnedData d = numeric_columns(120, 3, 2);
    const std::vector<uint8_t> mask(3, 1);
    MultiOutputGrowSettings s = settings(3);
    // Random thresholds and per-level column sampling both draw numbers, so equal trees show that
    // the seed alone decides those draws.
    s.extra_trees = true;
    s.colsample_bylevel = 0.7;
    const DecisionTree a = build_multi_output_tree_depthwise(d, fx.view(), s, every_row(120), mask, 8);
    const DecisionTree b = build_multi_output_tree_depthwise(d, fx.view(), s, every_row(120), mask, 8);
    EXPECT_EQ(a.split_features, b.split_features);
    EXPECT_EQ(a.values, b.values);
    // Two entries for three features: the length mismatch must be reported by an exception.
    const std::vector<uint8_t> short_mask(2, 1);
    EXPECT_THROW(build_multi_output_tree_depthwise(d, fx.view(), s, every_row(120), short_mask, 8), std::logic_error);
    // Row 3 exists but row 500 is beyond the 120 rows, so a single bad index is enough to reject
    // the list.
    const std::vector<uint32_t> bad{3, 500};
    EXPECT_THROW(build_multi_output_tree_depthwise(d, fx.view(), s, bad, mask, 8), std::logic_error);
}

}  // namespace
}  // namespace korvane
