#include "multiclass/refine_trees_multiclass.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "multiclass/multiclass_fixtures.hpp"
#include "multiclass/multiclass_round.hpp"

using korvane::DecisionTree;
using korvane::KorvaneModel;

namespace {

KorvaneModel refine_model(std::vector<DecisionTree> trees, uint64_t per_class) {
    KorvaneModel m;
    m.task = "multiclass";
    m.learning_rate = 0.5;
    m.lambda_reg = 1.0;
    m.trees = std::move(trees);
    m.multiclass_trees_per_class = per_class;
    m.multiclass_tree_lr_scale = 1.0;
    return m;
}

std::vector<double> softmax_row(std::vector<double> s) {
    double mx = s[0], sum = 0;
    for (double v : s) mx = std::max(mx, v);
    for (double& v : s) sum += (v = std::exp(v - mx));
    for (double& v : s) v /= sum;
    return s;
}

}  // namespace

TEST(RefineTreesMulticlass, TreeClassesFollowTheBlocks) {
    korvane::MulticlassConstants k;
    k.n_classes = 3;
    k.trees_per_round = 2;
    const uint64_t expected[] = {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2};
    for (uint64_t i = 0; i < 12; ++i) EXPECT_EQ(k.class_of_tree(i), expected[i]) << i;
}

TEST(RefineTreesMulticlass, OnePassOfOneLeafTreesMovesTowardTheNewtonSteps) {
    // Six one-leaf trees, K = 3, two per class: tree 4 and 5 belong to
    // class 2. Labels -1 and NaN count as class 0.
    const std::vector<double> labels = {0, 1, 2, 2, -1, std::nan(""), 1};
    const uint64_t n = labels.size();
    korvane::BinnedData d = korvane::testing::one_feature(std::vector<uint16_t>(n, 0), 2);
    std::vector<DecisionTree> trees;
    const double start[] = {0.1, -0.2, 0.3, 0.05, -0.1, 0.2};
    for (double v : start) trees.push_back(korvane::testing::single_leaf(v));
    KorvaneModel m = refine_model(trees, 2);
    m.class_base_scores = {0.5, 0.5};  // not K entries: every class starts at 0
    korvane::refine_trees_multiclass(m, d, labels, n, 3, 1);

    // The same pass written out: all rows share one margin vector.
    std::vector<double> values(start, start + 6), margin = {0, 0, 0};
    for (int t = 0; t < 6; ++t) margin[(t / 2) % 3] += 0.5 * values[t];
    for (int t = 0; t < 6; ++t) {
        const int c = (t / 2) % 3;
        // Gradients with the tree in place, each carried back to the margin
        // without it along its own curvature.
        const double p = softmax_row(margin)[c];
        margin[c] -= 0.5 * values[t];
        double G = 0, H = 0;
        for (double y : labels) {
            const int cls = std::isnan(y) || y < 0 ? 0 : int(y);
            const double h = std::max(p * (1 - p), 1e-16);
            G += p - (cls == c ? 1.0 : 0.0) - h * (0.5 * values[t]);
            H += h;
        }
        // The Newton step is in margin units; the tree's contribution 0.5 x
        // value moves 0.5 of the way toward it.
        values[t] = -G / (1.0 + H) + (1.0 - 0.5) * values[t];
        margin[c] += 0.5 * values[t];
        EXPECT_NEAR(m.trees[t].values[0], values[t], 1e-14) << t;
    }
}

TEST(RefineTreesMulticlass, AlphaZeroKeepsTheTreesButInstallsSlopes) {
    korvane::BinnedData d = korvane::testing::random_columns(50, 3, 8, 2);
    std::vector<double> labels(50);
    for (int i = 0; i < 50; ++i) labels[i] = i % 3;
    KorvaneModel m = refine_model({korvane::testing::stump(3, 0.2, -0.1), korvane::testing::stump(5, 0.1, 0.3),
                                   korvane::testing::stump(2, -0.3, 0.4)},
                                  1);
    m.leaf_linear = true;
    m.refine_alpha = 0.0;
    const std::vector<DecisionTree> before = m.trees;
    korvane::refine_trees_multiclass(m, d, labels, 50, 3, 2);
    for (std::size_t t = 0; t < 3; ++t) {
        EXPECT_EQ(m.trees[t].values, before[t].values);
        EXPECT_EQ(m.trees[t].ramp_k, 3u);
        EXPECT_EQ(m.trees[t].ramp_slopes, std::vector<double>(9, 0.0));
    }
    // With alpha 1 the slopes are fitted.
    m.refine_alpha = 1.0;
    korvane::refine_trees_multiclass(m, d, labels, 50, 3, 1);
    bool any = false;
    for (const DecisionTree& t : m.trees)
        for (double s : t.ramp_slopes) any = any || s != 0.0;
    EXPECT_TRUE(any);
}

TEST(RefineTreesMulticlass, ASingleNumericFeatureFitsNoSlope) {
    korvane::BinnedData d = korvane::testing::random_columns(40, 1, 8, 3);
    std::vector<double> labels(40);
    for (int i = 0; i < 40; ++i) labels[i] = i % 2;
    KorvaneModel m = refine_model({korvane::testing::stump(3, 0.2, -0.1), korvane::testing::stump(4, 0.1, 0.3)}, 1);
    m.leaf_linear = true;
    korvane::refine_trees_multiclass(m, d, labels, 40, 2, 1);
    EXPECT_EQ(m.trees[0].ramp_slopes, std::vector<double>(3, 0.0));
    EXPECT_NE(m.trees[0].values[1], 0.2);
}

TEST(RefineTreesMulticlass, InSampleRowsTakeNoPartInTheirTreesRefit) {
    korvane::BinnedData d = korvane::testing::one_feature({0, 0, 5, 5}, 8);
    const std::vector<double> labels = {0, 1, 1, 0};
    KorvaneModel m = refine_model({korvane::testing::stump(2, 0.4, 0.4), korvane::testing::single_leaf(0.0)}, 1);
    m.tree_in_sample = {{0b0011}};  // rows 0 and 1: the whole left leaf
    korvane::refine_trees_multiclass(m, d, labels, 4, 2, 1);
    EXPECT_EQ(m.trees[0].values[1], 0.0);  // no refit rows: value 0
    EXPECT_NE(m.trees[0].values[2], 0.4);
}

TEST(RefineTreesMulticlass, TreesOverSixtyFiveThousandNodes) {
    // 40,000 chained splits: 80,001 nodes. Row r has bin 32,000 + r and
    // reaches leaf 2 (32,000 + r) + 1, past the 16-bit range.
    const uint32_t splits = 40000;
    std::vector<uint16_t> bins;
    std::vector<double> labels;
    for (int r = 0; r < 6; ++r) {
        bins.push_back(static_cast<uint16_t>(32000 + r));
        labels.push_back(r % 2);
    }
    korvane::BinnedData d = korvane::testing::one_feature(bins, 40001);
    KorvaneModel m = refine_model({korvane::testing::chain_tree(splits), korvane::testing::single_leaf(0.0)}, 1);
    m.class_base_scores = {0.0, 0.0};
    korvane::refine_trees_multiclass(m, d, labels, 6, 2, 1);
    for (int r = 0; r < 6; ++r) {
        // Margins 0: p = 1/2, g = 1/2 - [label 0], h = 1/4, one row per leaf.
        const double g = 0.5 - (r % 2 == 0 ? 1.0 : 0.0);
        EXPECT_DOUBLE_EQ(m.trees[0].values[2 * (32000 + r) + 1], -g / 1.25) << r;
    }
}
