#include "grow/grow_leafwise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "grow/grow_fixtures.hpp"
#include "grow/leaf_heap.hpp"
#include "tree/score_update.hpp"
#include "tree/traverse_binned.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

// Rows whose target depends on several features, so that many splits have
// a positive gain. 9000 rows x 5 features of 32 bins take histogram mode,
// smaller samples row mode.
GrowCase mixed_case(uint64_t n_rows, uint64_t n_features = 5, uint32_t seed = 11) {
    BinnedData data = random_columns(n_rows, n_features, 32, seed);
    std::vector<double> y(n_rows);
    const std::vector<double> noise = normal_values(n_rows, seed + 1);
    for (uint64_t r = 0; r < n_rows; ++r) {
        const double a = data.bin_indices[r], b = data.bin_indices[n_rows + r];
        y[r] = (a > 20 ? 2.0 : -1.0) + 0.1 * b + (a < 5 && b > 10 ? 3.0 : 0.0) + 0.3 * noise[r];
    }
    return regression_case(std::move(data), y);
}

uint64_t leaf_count(const DecisionTree& t) {
    return std::count(t.split_features.begin(), t.split_features.end(), LEAF_FEATURE);
}

uint64_t tree_depth(const DecisionTree& t, uint64_t node = 0) {
    if (t.split_features[node] == LEAF_FEATURE) return 0;
    return 1 + std::max(tree_depth(t, t.left_children[node]), tree_depth(t, t.right_children[node]));
}

struct Entry {
    double priority;
    char name;
};

std::string pop_all(LeafHeap<Entry>& h) {
    std::string order;
    while (!h.empty()) order += h.pop().name;
    return order;
}

}  // namespace

// Equal priorities come out in the order the push/pop discipline fixes
// (orders worked through by hand on the array).
TEST(LeafHeap, EqualPrioritiesPopInAFixedOrder) {
    struct Case {
        std::vector<double> priorities;  // pushed as 'a', 'b', ...
        std::string order;
    } cases[] = {
        {{1, 1, 1, 1}, "acbd"},
        {{1, 1, 1, 1, 1, 1, 1}, "acfgebd"},
        {{3, 1, 4, 1, 5, 9, 2, 6, 5, 3}, "fheicajgdb"},
    };
    for (const Case& c : cases) {
        LeafHeap<Entry> h;
        for (std::size_t i = 0; i < c.priorities.size(); ++i) h.push({c.priorities[i], char('a' + i)});
        EXPECT_EQ(pop_all(h), c.order);
    }
}

TEST(LeafHeap, PopsInDescendingPriority) {
    LeafHeap<Entry> h;
    const std::vector<double> v = normal_values(200, 3);
    for (double x : v) h.push({x, 'x'});
    double last = std::numeric_limits<double>::infinity();
    while (!h.empty()) {
        const double p = h.pop().priority;
        EXPECT_LE(p, last);
        last = p;
    }
}

TEST(LeafwiseGrower, Trunk1Priority) {
    EXPECT_DOUBLE_EQ(trunk1_priority(2.0, 10.0, 5.0), 2.0 * 1.25);
    EXPECT_DOUBLE_EQ(trunk1_priority(2.0, 1.0, 1e-7), 2.0 * (0.25 + 1e-4));
    EXPECT_DOUBLE_EQ(trunk1_priority(2.0, 4.0, 1.0), 2.0 * (4.0 * 0.25 * 0.75 + 0.25));
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(trunk1_priority(inf, 4.0, 1.0), inf);     // not finite: the plain gain
    EXPECT_EQ(trunk1_priority(2.0, 4.0, nan), 2.0);     // unknown share
    EXPECT_EQ(trunk1_priority(2.0, 4.0, 4.0), 2.0);     // empty right side
}

TEST(LeafwiseGrower, LevelFeatureLists) {
    const std::vector<uint64_t> cands = {0, 2, 3, 5, 7, 8};
    struct Case {
        double colsample;
        uint64_t k;
    } cases[] = {{0.5, 3}, {0.01, 1}, {-1.0, 1}, {0.99, 5}, {1.0, 6}, {std::nan(""), 6}};
    for (const Case& c : cases) {
        LevelFeatureLists lists(cands, c.colsample, 42);
        for (uint64_t d = 0; d < 4; ++d) {
            const auto l = lists.for_depth(d);
            EXPECT_EQ(l.size(), c.k) << c.colsample;
            for (uint64_t f : l) EXPECT_TRUE(std::count(cands.begin(), cands.end(), f));
        }
    }
    // Lists are drawn in depth order, so asking for depth 3 first gives the
    // same lists; they differ between depths and between seeds.
    LevelFeatureLists a(cands, 0.5, 42), b(cands, 0.5, 42), c(cands, 0.5, 43);
    const std::vector<uint64_t> a3(a.for_depth(3).begin(), a.for_depth(3).end());
    for (uint64_t d = 0; d < 3; ++d) (void)b.for_depth(d);
    EXPECT_EQ(a3, std::vector<uint64_t>(b.for_depth(3).begin(), b.for_depth(3).end()));
    bool differs = false;
    for (uint64_t d = 0; d < 8; ++d) {
        const auto x = a.for_depth(d), y = c.for_depth(d), z = a.for_depth(0);
        differs |= !std::equal(x.begin(), x.end(), y.begin()) || !std::equal(x.begin(), x.end(), z.begin());
    }
    EXPECT_TRUE(differs);
    // A huge depth limit allocates nothing until asked.
    LevelFeatureLists huge(cands, 0.5, 1);
    EXPECT_EQ(huge.for_depth(0).size(), 3u);
}

TEST(LeafwiseGrower, ModeChoice) {
    EXPECT_TRUE(leafwise_row_mode(8191, 32, 5, false));
    EXPECT_FALSE(leafwise_row_mode(8192, 32, 5, false));
    EXPECT_TRUE(leafwise_row_mode(16383, 256, 5, false));  // 64 x 256 bins
    EXPECT_FALSE(leafwise_row_mode(16384, 256, 5, false));
    EXPECT_TRUE(leafwise_row_mode(100000, 32, 3, false));
    EXPECT_TRUE(leafwise_row_mode(100000, 32, 5, true));
    EXPECT_TRUE(leafwise_row_mode(1u << 20, std::numeric_limits<uint64_t>::max(), 5, false));
}

// Budgets 0 and 1 keep the root a leaf; 2 splits it once and evaluates no
// child; larger budgets are reached and never exceeded; depth stays within
// the limit. Row mode (900 rows) and histogram mode (9000 rows).
TEST(LeafwiseGrower, BudgetAndDepth) {
    for (uint64_t n_rows : {900u, 9000u}) {
        const GrowCase c = mixed_case(n_rows);
        struct Case {
            uint64_t budget, depth, expect_leaves;
        } cases[] = {{0, 6, 1}, {1, 6, 1}, {2, 6, 2}, {7, 12, 7}, {20, 3, 8}, {31, 64, 31}, {5, 0, 1}};
        for (const Case& k : cases) {
            const DecisionTree t = build_tree_leafwise(c.params(k.depth), k.budget, false);
            EXPECT_EQ(leaf_count(t), k.expect_leaves) << n_rows << " " << k.budget << " " << k.depth;
            EXPECT_EQ(t.split_features.size(), 2 * k.expect_leaves - 1);
            EXPECT_LE(tree_depth(t), k.depth);
        }
    }
}

// The best-first order: with a budget of 3 the second split goes to the
// child with the larger gain; under trunk1 an even split can win over a
// larger but lopsided one.
TEST(LeafwiseGrower, SecondSplitFollowsPriority) {
    // Feature 0 splits the root (bin 0: 600 rows, bin 1: 400 rows). On the
    // left, feature 1 separates 10 rows by a large step (uneven); on the
    // right, feature 2 splits 200/200 by a smaller step (even).
    std::vector<uint16_t> f0, f1, f2;
    std::vector<double> y;
    for (int r = 0; r < 1000; ++r) {
        const bool left = r < 600;
        f0.push_back(left ? 0 : 1);
        f1.push_back(left && r < 10 ? 1 : 0);
        f2.push_back(!left && r >= 800 ? 1 : 0);
        double v = left ? -10.0 : 10.0;
        if (left && r < 10) v += 10.0;
        if (!left) v += r >= 800 ? 1.1 : -1.1;
        y.push_back(v);
    }
    GrowCase c = regression_case(binned_from_columns({f0, f1, f2}, 2), y);
    const DecisionTree plain = build_tree_leafwise(c.params(6), 3, false);
    const DecisionTree trunk = build_tree_leafwise(c.params(6), 3, true);
    ASSERT_EQ(plain.split_features[0], 0u);
    ASSERT_EQ(trunk.split_features[0], 0u);
    EXPECT_EQ(plain.split_features[1], 1u);             // the left child split
    EXPECT_EQ(plain.split_features[2], LEAF_FEATURE);
    EXPECT_EQ(trunk.split_features[1], LEAF_FEATURE);
    EXPECT_EQ(trunk.split_features[2], 2u);             // the right child split
}

// row_leaf names every sampled row's leaf (the leaf a walk reaches) and
// NO_LEAF for the rest; the cached score update equals the walked one.
TEST(LeafwiseGrower, RowLeafAndCachedUpdate) {
    for (uint64_t n_rows : {900u, 9000u}) {
        GrowCase c = mixed_case(n_rows);
        std::vector<uint32_t> sample;
        for (uint32_t r = 0; r < n_rows; r += 1 + r % 3) sample.push_back(r);
        c.rows = sample;
        std::vector<uint32_t> row_leaf = {7, 7};
        const DecisionTree t = build_tree_leafwise(c.params(8), 24, false, &row_leaf);
        ASSERT_EQ(row_leaf.size(), n_rows);
        std::vector<bool> in_sample(n_rows, false);
        for (uint32_t r : sample) in_sample[r] = true;
        for (uint64_t r = 0; r < n_rows; ++r) {
            if (!in_sample[r]) {
                EXPECT_EQ(row_leaf[r], NO_LEAF);
                continue;
            }
            ASSERT_LT(row_leaf[r], t.split_features.size());
            EXPECT_EQ(t.split_features[row_leaf[r]], LEAF_FEATURE);
            EXPECT_EQ(row_leaf[r], find_leaf_binned(t, c.data, r));
        }
        std::vector<double> walked(n_rows, 0.5), cached(n_rows, 0.5);
        add_tree_predictions_binned(t, c.data, walked, 0.1);
        add_tree_predictions_cached(t, c.data, row_leaf, cached, 0.1);
        EXPECT_EQ(walked, cached);
    }
}

// Node statistics and values of every node; the same inputs give the same
// tree; a sample too small or too light for a split is one leaf.
TEST(LeafwiseGrower, NodeValuesAndEdgeSamples) {
    const GrowCase c = mixed_case(900);
    const DecisionTree t = build_tree_leafwise(c.params(5), 12, false);
    EXPECT_TRUE(same_tree(t, build_tree_leafwise(c.params(5), 12, false)));
    // Every leaf's count, hessian sum and value from the rows that reach it.
    for (uint64_t v = 0; v < t.split_features.size(); ++v) {
        if (t.split_features[v] != LEAF_FEATURE) continue;
        double G = 0.0, H = 0.0;
        uint32_t n = 0;
        for (uint32_t r : c.rows)
            if (find_leaf_binned(t, c.data, r) == v) G += c.grad[r], H += c.hess[r], ++n;
        EXPECT_EQ(t.node_count[v], n);
        EXPECT_NEAR(t.node_h_sum[v], H, 1e-9);
        EXPECT_NEAR(t.values[v], -G / (H + (1.0 + 1.0 / std::sqrt(double(n)))), 1e-9);
    }
    GrowCase one = c;
    one.rows = {3};
    EXPECT_EQ(build_tree_leafwise(one.params(5), 12, false).split_features.size(), 1u);
    GrowCase light = c;
    std::fill(light.hess.begin(), light.hess.end(), 1e-4);
    EXPECT_EQ(build_tree_leafwise(light.params(5), 12, false).split_features.size(), 1u);
}

TEST(LeafwiseGrower, ServesItsSearchesAndIgnoresTheOthers) {
    const GrowCase c = mixed_case(200);
    // Served, or not used by this grower.
    GrowParams q = c.params(4);
    q.sparse_oblique = true;
    q.interval_splits = true;
    q.lookahead_alpha = 0.5;
    q.thermal = 1.0;
    q.root_feature = 1;
    EXPECT_GE(build_tree_leafwise(q, 8, false).split_features.size(), 3u);
}

// Histogram mode (pooled histograms, the smaller child built, its sibling by
// subtraction) grows the tree the row mode grows. Integer gradients keep
// every sum exact; a fourth, constant feature switches histogram mode on
// without ever being chosen.
TEST(LeafwiseGrower, HistogramModeGrowsTheRowModeTree) {
    const uint64_t n = 9000;
    BinnedData three = random_columns(n, 3, 32, 21);
    std::vector<std::vector<uint16_t>> cols(4, std::vector<uint16_t>(n, 0));
    for (uint64_t f = 0; f < 3; ++f)
        for (uint64_t r = 0; r < n; ++r) cols[f][r] = three.bin_indices[f * n + r];
    std::vector<double> y(n);
    const std::vector<double> noise = normal_values(n, 22);
    for (uint64_t r = 0; r < n; ++r)
        y[r] = std::round(4.0 * noise[r]) + (cols[0][r] > 20 ? 6.0 : 0.0) + (cols[1][r] % 7 == 0 ? 3.0 : 0.0);
    GrowCase rows3 = regression_case(binned_from_columns({cols[0], cols[1], cols[2]}, 32), y);
    GrowCase hist4 = regression_case(binned_from_columns(cols, 32), y);
    for (uint64_t r = 0; r < n; ++r) rows3.hess[r] = hist4.hess[r] = double(1 + r % 3);
    ASSERT_TRUE(leafwise_row_mode(n, 32, 3, false));
    ASSERT_FALSE(leafwise_row_mode(n, 32, 4, false));
    for (uint64_t budget : {2u, 17u, 64u}) {
        for (bool trunk1 : {false, true}) {
            const DecisionTree a = build_tree_leafwise(rows3.params(12), budget, trunk1);
            const DecisionTree b = build_tree_leafwise(hist4.params(12), budget, trunk1);
            EXPECT_TRUE(same_tree(a, b)) << budget << " " << trunk1;
            EXPECT_EQ(leaf_count(b), budget);
        }
    }
}
