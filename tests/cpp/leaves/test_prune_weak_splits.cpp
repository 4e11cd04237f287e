#include "leaves/prune_weak_splits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../multiclass/multiclass_fixtures.hpp"

using korvane::DecisionTree;
using korvane::LEAF_FEATURE;

namespace {

DecisionTree stump_with_sums(double vl, double vr, double hl, double hr) {
    DecisionTree t = korvane::testing::stump(3, vl, vr);
    t.node_h_sum = {hl + hr, hl, hr};
    t.node_count = {9, 5, 4};
    return t;
}

}  // namespace

TEST(PruneWeakSplits, CollapsesOnlyWeakSplitsOfTwoLeaves) {
    struct Case {
        const char* name;
        double vl, vr, hl, hr, lambda, threshold;
        bool collapsed;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"equal values", 0.5, 0.5, 2.0, 3.0, 1.0, 0.75, true},
        // F = 1 / (1/3 + 1/4) = 1.714...
        {"difference 1 above 0.75", 0.0, 1.0, 2.0, 3.0, 1.0, 0.75, false},
        {"difference 1 below 4", 0.0, 1.0, 2.0, 3.0, 1.0, 4.0, true},
        {"NaN value keeps it", nan, 0.5, 2.0, 3.0, 1.0, 4.0, false},
        {"zero hessian keeps it", 0.5, 0.5, 0.0, 3.0, 1.0, 4.0, false},
        {"NaN hessian counts as 0", 0.5, 0.5, nan, 3.0, 1.0, 4.0, false},
    };
    for (const Case& c : cases) {
        DecisionTree t = stump_with_sums(c.vl, c.vr, c.hl, c.hr);
        t.ramp_slopes = {0.3, 0.1, 0.2};
        EXPECT_EQ(korvane::prune_weak_splits(t, 0, c.lambda, c.threshold), c.collapsed) << c.name;
        EXPECT_EQ(t.split_features[0] == LEAF_FEATURE, c.collapsed) << c.name;
        if (!c.collapsed) continue;
        EXPECT_DOUBLE_EQ(t.values[0], (c.hl * c.vl + c.hr * c.vr) / (c.hl + c.hr)) << c.name;
        EXPECT_EQ(t.node_h_sum[0], c.hl + c.hr);
        EXPECT_EQ(t.node_count[0], 9u);
        EXPECT_EQ(t.left_children[0], 0u);
        EXPECT_EQ(t.ramp_slopes[0], 0.0);
    }
}

TEST(PruneWeakSplits, ParentCollapsesOnlyAfterBothChildrenDid) {
    // Root splits into node 1 (a stump of equal leaves) and node 2, whose
    // children differ strongly: only node 1 collapses, the root stays.
    DecisionTree t = korvane::testing::chain_tree(0);
    auto split = [&](uint64_t v) {
        const uint64_t l = korvane::push_leaf_node(t), r = korvane::push_leaf_node(t);
        t.split_features[v] = 0;
        t.left_children[v] = uint32_t(l);
        t.right_children[v] = uint32_t(r);
    };
    split(0);
    split(1);
    split(2);
    t.values = {0, 0, 0, 0.2, 0.2, -5.0, 5.0};
    t.node_h_sum = {12, 6, 6, 3, 3, 3, 3};
    t.node_count = {12, 6, 6, 3, 3, 3, 3};
    EXPECT_FALSE(korvane::prune_weak_splits(t, 0, 1.0, 0.75));
    EXPECT_EQ(t.split_features[1], LEAF_FEATURE);
    EXPECT_NE(t.split_features[2], LEAF_FEATURE);
    EXPECT_NE(t.split_features[0], LEAF_FEATURE);
}

TEST(PruneWeakSplits, DeepChainsDoNotNeedAStackFrameEach) {
    // 200,000 nested splits whose leaves all hold equal values collapse from
    // the bottom up to a single leaf.
    DecisionTree t = korvane::testing::chain_tree(200000);
    std::fill(t.values.begin(), t.values.end(), 0.25);
    t.node_h_sum.assign(t.values.size(), 1.0);
    EXPECT_TRUE(korvane::prune_weak_splits(t, 0, 1.0, 0.75));
    EXPECT_EQ(t.split_features[0], LEAF_FEATURE);
    EXPECT_DOUBLE_EQ(t.values[0], 0.25);
}

TEST(PruneWeakSplits, TheLoopSettings) {
    EXPECT_EQ(korvane::prune_lambda(0.0), 1e-12);
    EXPECT_EQ(korvane::prune_lambda(std::nan("")), 1e-12);
    EXPECT_EQ(korvane::prune_lambda(2.0), 2.0);
    EXPECT_EQ(korvane::prune_threshold(0.0, 0.0), 0.75);
    EXPECT_EQ(korvane::prune_threshold(0.25, -3.0), 1.75);
    EXPECT_EQ(korvane::prune_threshold(1.0, 0.0), 4.0);
    EXPECT_EQ(korvane::prune_threshold(std::nan(""), 0.0), 4.0);
    EXPECT_EQ(korvane::prune_threshold(0.0, std::nan("")), 0.75);
}

TEST(PruneWeakSplits, ReadsValuesAsWholeStepsThroughTheTreeShare) {
    // A tree of a round of four trees holds a quarter of each Newton step:
    // its split is judged as the whole steps would be, and collapses to the
    // mean of its own values. Difference 1: F = 1.714 against 0.75.
    for (const bool scaled : {false, true}) {
        const double share = scaled ? 0.25 : 1.0;
        DecisionTree t = stump_with_sums(0.0, share * 1.0, 2.0, 3.0);
        EXPECT_FALSE(korvane::prune_weak_splits(t, 0, 1.0, 0.75, share)) << scaled;
        EXPECT_TRUE(korvane::prune_weak_splits(t, 0, 1.0, 4.0, share)) << scaled;
        EXPECT_DOUBLE_EQ(t.values[0], 3.0 * share / 5.0) << scaled;
    }
    // Without the share the quarter steps look sixteen times weaker.
    DecisionTree t = stump_with_sums(0.0, 0.25, 2.0, 3.0);
    EXPECT_TRUE(korvane::prune_weak_splits(t, 0, 1.0, 0.75));
}

TEST(PruneWeakSplits, ReadsASmallShareAtTheWholeModelsStepAcrossTheSplit) {
    // A tree that holds a small part of the fit (values 0 and 0.1) where
    // the whole model steps by 1 across the same split: read at the
    // model's step, F = 1.714 keeps it at 0.75 and it collapses at 4 to the
    // mean of its own values. Where the model steps less than the tree,
    // the tree's own step decides.
    struct Case {
        const char* name;
        std::vector<double> means;
        double threshold;
        bool collapsed;
    };
    const Case cases[] = {
        {"no model means", {}, 0.75, true},
        {"model steps by 1", {0.4, 0.0, 1.0}, 0.75, false},
        {"model steps by 1, threshold 4", {0.4, 0.0, 1.0}, 4.0, true},
        {"model steps less than the tree", {0.0, 0.0, 0.05}, 0.75, true},
        {"means that miss a child are not read", {0.4, 0.0}, 0.75, true},
    };
    for (const Case& c : cases) {
        DecisionTree t = stump_with_sums(0.0, 0.1, 2.0, 3.0);
        EXPECT_EQ(korvane::prune_weak_splits(t, 0, 1.0, c.threshold, 1.0, c.means), c.collapsed) << c.name;
        if (c.collapsed) {
            EXPECT_DOUBLE_EQ(t.values[0], 0.3 / 5.0) << c.name;
        }
    }
}
