#include "multiclass/split_leaves_multiclass.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "multiclass/multiclass_fixtures.hpp"

using korvane::DecisionTree;
using korvane::KorvaneModel;

namespace {

constexpr uint64_t K = 3;
// Two groups of three rows: bin 0 (rows 0-2) and bin 1 (rows 3-5). The
// one feature has a single threshold, so a leaf holding both groups can
// only split between them, and a leaf of one group cannot split at all.
const std::vector<uint16_t> kBins = {0, 0, 0, 1, 1, 1};
const std::vector<double> kLabels = {0, 0, 1, 2, 2, 2};
const std::array<double, 3> kStart = {0.2, -0.1, 0.4};

KorvaneModel one_leaf_per_class(std::vector<double> base) {
    KorvaneModel m;
    m.task = "multiclass";
    m.learning_rate = 0.5;
    m.lambda_reg = 1.0;
    m.min_child_weight = 1e-3;
    m.refine_alpha = 0.0;  // the closing refinement pass keeps every value
    m.multiclass_trees_per_class = 1;
    m.multiclass_tree_lr_scale = 1.0;
    m.class_base_scores = std::move(base);
    for (double v : kStart) m.trees.push_back(korvane::testing::single_leaf(v));
    return m;
}

std::array<double, K> softmax(std::array<double, K> s) {
    double mx = std::max({s[0], s[1], s[2]}), sum = 0;
    for (double& v : s) sum += (v = std::exp(v - mx));
    for (double& v : s) v /= sum;
    return s;
}

// The pass written out per group: both groups' rows share their margins,
// so each class tree's gradient sums are three times a group's softmax.
// Returns the expected (left, right) child values of every tree.
std::array<std::array<double, 2>, K> expected_children(const std::vector<double>& base) {
    std::array<std::array<double, K>, 2> margin{};
    for (auto& g : margin)
        for (uint64_t c = 0; c < K; ++c) g[c] = (base.size() == K ? base[c] : 0.0) + 0.5 * kStart[c];
    std::array<std::array<double, 2>, K> out{};
    for (uint64_t c = 0; c < K; ++c) {
        for (int g = 0; g < 2; ++g) {
            // Gradients with the tree in place; a child adds its step to
            // the parent's value.
            const double p = softmax(margin[g])[c];
            double G = 0, H = 0;
            for (int r = 3 * g; r < 3 * g + 3; ++r) {
                G += p - (kLabels[r] == double(c) ? 1.0 : 0.0);
                H += p * (1 - p);
            }
            out[c][g] = kStart[c] - G / ((1.0 + H) + 1.0 / std::sqrt(3.0));
            margin[g][c] += 0.5 * (out[c][g] - kStart[c]);
        }
    }
    return out;
}

}  // namespace

TEST(SplitLeavesMulticlass, EveryClassTreeSplitsOnTheGradientsOfTheEnsemble) {
    const korvane::BinnedData d = korvane::testing::one_feature(kBins, 2);
    // Base scores with K entries start every row's margins; any other
    // length leaves them at 0.
    const std::vector<std::vector<double>> bases = {{}, {0.3, -0.2, 0.1}, {0.3, -0.2}};
    for (const std::vector<double>& base : bases) {
        KorvaneModel m = one_leaf_per_class(base);
        EXPECT_EQ(korvane::split_leaves_multiclass(m, d, kLabels, kBins.size(), K), 3u);
        const auto expected = expected_children(base);
        for (uint64_t c = 0; c < K; ++c) {
            const DecisionTree& t = m.trees[c];
            ASSERT_EQ(t.split_features.size(), 3u) << c;
            EXPECT_EQ(t.split_features[0], 0u);
            EXPECT_EQ(t.split_bins[0], 0u);
            EXPECT_EQ(t.values[0], kStart[c]);  // the old leaf value stays on the node
            EXPECT_NEAR(t.values[1], expected[c][0], 1e-14) << c << " base " << base.size();
            EXPECT_NEAR(t.values[2], expected[c][1], 1e-14) << c << " base " << base.size();
            EXPECT_EQ(t.node_count[1], 3u);
            EXPECT_EQ(t.node_count[2], 3u);
        }
    }
}

TEST(SplitLeavesMulticlass, ASecondPassFindsNoSplitAndTheRefinementStillRuns) {
    const korvane::BinnedData d = korvane::testing::one_feature(kBins, 2);
    KorvaneModel m = one_leaf_per_class({});
    korvane::split_leaves_multiclass(m, d, kLabels, kBins.size(), K);
    const std::vector<DecisionTree> once = m.trees;
    // Every leaf now holds one bin: nothing left to split, and with
    // refine_alpha 0 the closing refinement keeps the values.
    EXPECT_EQ(korvane::split_leaves_multiclass(m, d, kLabels, kBins.size(), K), 0u);
    for (uint64_t c = 0; c < K; ++c) EXPECT_EQ(m.trees[c].values, once[c].values);
    // With refine_alpha 1 the same pass refits the leaves.
    m.refine_alpha = 1.0;
    EXPECT_EQ(korvane::split_leaves_multiclass(m, d, kLabels, kBins.size(), K), 0u);
    EXPECT_NE(m.trees[0].values, once[0].values);
    EXPECT_EQ(m.trees[0].split_features.size(), 3u);
}

TEST(SplitLeavesMulticlass, OnlyLeavesWithRowsToSplitChange) {
    // Two trees per class, K = 3: the stumps are the trees of class 0, and
    // their leaves hold one bin each, so they cannot split; the single
    // leaves of classes 1 and 2 split. A leaf of one row is no candidate.
    const korvane::BinnedData d = korvane::testing::one_feature(kBins, 2);
    KorvaneModel m = one_leaf_per_class({});
    m.trees = {korvane::testing::stump(0, 0.1, -0.1), korvane::testing::stump(0, 0.2, 0.0),
               korvane::testing::single_leaf(0.1), korvane::testing::single_leaf(0.0),
               korvane::testing::single_leaf(-0.1), korvane::testing::single_leaf(0.3)};
    m.multiclass_trees_per_class = 2;
    EXPECT_EQ(korvane::split_leaves_multiclass(m, d, kLabels, kBins.size(), K), 4u);
    EXPECT_EQ(m.trees[0].split_features.size(), 3u);
    EXPECT_EQ(m.trees[1].split_features.size(), 3u);
    for (int i = 2; i < 6; ++i) EXPECT_EQ(m.trees[i].split_features.size(), 3u) << i;

    KorvaneModel one_row = one_leaf_per_class({});
    const korvane::BinnedData single = korvane::testing::one_feature({1}, 2);
    EXPECT_EQ(korvane::split_leaves_multiclass(one_row, single, std::vector<double>{2}, 1, K), 0u);
    for (const DecisionTree& t : one_row.trees) EXPECT_EQ(t.split_features.size(), 1u);
}

TEST(SplitLeavesMulticlass, LabelsShorterThanTheRowsAreRefused) {
    const korvane::BinnedData d = korvane::testing::one_feature(kBins, 2);
    KorvaneModel m = one_leaf_per_class({});
    EXPECT_THROW(korvane::split_leaves_multiclass(m, d, std::vector<double>{0, 1}, kBins.size(), K),
                 std::out_of_range);
}
