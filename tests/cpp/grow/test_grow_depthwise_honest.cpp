/*
 * Checks the depth-wise grower that scores splits on growing rows and on a second, honest set of
 * rows. The synthetic fixture supplies binned columns, gradients and the two disjoint row lists,
 * and the tests grow trees from it under different combination modes, thread counts and bin
 * layouts. Small cases pin the fallbacks, leaf values and the honest veto. The stronger check
 * walks a finished tree from the root, recomputes each node's best split feature by feature and
 * compares it with the stored one. The last test grows trees in sequence inside one
 * histogram-keeping scope and compares them with trees grown outside it.
 */
#include "grow/grow_depthwise_honest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <tuple>
#include <random>
#include <vector>

#include "data/binning.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/kept_histograms.hpp"
#include "platform/parallel.hpp"
#include "split/best_split.hpp"
#include "split/histogram.hpp"
#include "tree/node_arrays.hpp"

using korvane::BinnedData;
using korvane::DecisionTree;
using korvane::GrowParams;

namespace {

// Owns the arrays a grower call works on. The parameters hold the address of `data`, so the
// fixture must stay in place and outlive them.
struct Fixture {
    BinnedData data;
    std::vector<double> grad, hess;
    std::vector<uint32_t> rows, honest;
    std::vector<uint8_t> mask;

    // Fills in only the inputs, depth and seed; other settings keep their defaults until a test
    // changes them. Call it again after replacing `grad`, as the kept-histogram test does.
    GrowParams params(uint64_t depth = 3) const {
        GrowParams p;
        p.data = &data;
        p.grad = grad;
        p.hess = hess;
        p.rows = rows;
        p.feature_mask = mask;
        p.max_depth = depth;
        p.seed = 17;
        return p;
    }
};

// n rows, n_features normal columns; gradients -(target) with unit hessians,
// where the target of growing rows and of honest rows may follow different
// features. Rows [0, n_grow) grow, the rest are honest.
Fixture make_fixture(uint64_t n, uint64_t n_grow, uint64_t n_features, int grow_feature, int honest_feature,
                     uint64_t seed = 1) {
    // One generator serves the columns first and the targets after them, so a changed draw count
    // shifts all later values for the same seed.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    // Row-major: row i, feature j sits at i * n_features + j. The binned copy is indexed the other
    // way, feature * n_rows + row.
    std::vector<double> x(n * n_features);
    for (double& v : x) v = nd(rng);
    Fixture f;
    f.data = korvane::binned_data_new(x, n, n_features, 32, {}, 0);
    f.grad.resize(n);
    f.hess.assign(n, 1.0);
    for (uint64_t i = 0; i < n; ++i) {
        int feat = i < n_grow ? grow_feature : honest_feature;
        // A negative feature gives a pure noise target. Otherwise a value of 0.5 gives about 2 and
        // a value of 0.1 about -1, each with noise of standard deviation 0.1.
        double target = feat < 0 ? nd(rng) : (x[i * n_features + uint64_t(feat)] > 0.3 ? 2.0 : -1.0) + 0.1 * nd(rng);
        // With unit hessians a leaf's -G / H is the mean target, apart from the lambda terms, so
        // tests can compare leaf values with -1 and 2 directly.
        f.grad[i] = -target;
        if (i < n_grow)
            f.rows.push_back(uint32_t(i));
        else
            f.honest.push_back(uint32_t(i));
    }
    f.mask.assign(n_features, 1);
    return f;
}

// Compares values exactly, with no tolerance, so a sum added in another order can fail it. Missing
// directions and node counts are not compared.
bool same_tree(const DecisionTree& a, const DecisionTree& b) {
    return a.split_features == b.split_features && a.split_bins == b.split_bins && a.values == b.values &&
           a.left_children == b.left_children && a.right_children == b.right_children;
}

}  // namespace

// Two separate conditions must give the plain tree: mode 0 even with honest rows present, and an
// empty honest list even with mode 2.
TEST(GrowDepthwiseHonest, FallsBackToThePlainGrower) {
    Fixture f = make_fixture(600, 400, 4, 0, 0);
    GrowParams p = f.params();
    DecisionTree plain = korvane::build_tree_depthwise(p);
    EXPECT_TRUE(same_tree(korvane::build_tree_depthwise_honest(p, f.honest, 0), plain));
    EXPECT_TRUE(same_tree(korvane::build_tree_depthwise_honest(p, {}, 2), plain));
}

TEST(GrowDepthwiseHonest, DepthZeroIsOneLeaf) {
    Fixture f = make_fixture(300, 200, 3, 0, 0);
    GrowParams p = f.params(0);
    p.lambda = 2.0;
    DecisionTree t = korvane::build_tree_depthwise_honest(p, f.honest, 2);
    ASSERT_EQ(t.values.size(), 1u);
    // With 200 growing rows of hessian 1 and lambda 2, the denominator is 2 / sqrt(200) + 202,
    // about 202.141. Adding the 100 honest rows would visibly change it.
    double G = 0, H = 0;
    for (uint32_t r : f.rows) G += f.grad[r], H += f.hess[r];
    // -G / (lambda / sqrt(n) + (lambda + H)) over the growing rows only.
    EXPECT_NEAR(t.values[0], -G / (2.0 / std::sqrt(200.0) + (2.0 + H)), 1e-12);
    EXPECT_EQ(t.node_count[0], 200u);
}

TEST(GrowDepthwiseHonest, RecoversAStep) {
    Fixture f = make_fixture(2000, 1400, 4, 2, 2);
    DecisionTree t = korvane::build_tree_depthwise_honest(f.params(1), f.honest, 2);
    ASSERT_EQ(t.values.size(), 3u);
    EXPECT_EQ(t.split_features[0], 2u);
    // The step at 0.3 need not lie on a bin edge, so a child may hold a few rows from the other
    // side; the tolerance leaves room for that and for the lambda shrinkage.
    EXPECT_NEAR(t.values[t.left_children[0]], -1.0, 0.15);
    EXPECT_NEAR(t.values[t.right_children[0]], 2.0, 0.15);
}

// The growing rows follow feature 0, the honest rows feature 1: ranked by
// the minimum of the two gains, the feature-0 split that does not hold on
// the honest rows is not taken; ranked by the training gain alone it is.
TEST(GrowDepthwiseHonest, HonestRowsVetoASplitThatDoesNotHold) {
    Fixture f = make_fixture(3000, 1500, 3, 0, 1);
    DecisionTree plain = korvane::build_tree_depthwise(f.params(1));
    EXPECT_EQ(plain.split_features[0], 0u);
    DecisionTree honest = korvane::build_tree_depthwise_honest(f.params(1), f.honest, 2);
    DecisionTree training_only = korvane::build_tree_depthwise_honest(f.params(1), f.honest, 7);
    EXPECT_EQ(training_only.split_features[0], 0u);
    // Only feature 0 is ruled out. The minimum of the two gains may favour another feature or
    // leave a leaf, and either shows the veto.
    EXPECT_NE(honest.split_features[0], 0u);
}

TEST(GrowDepthwiseHonest, TooFewHonestRowsMakeALeafUnderMinimum) {
    // 499 of 500 rows grow, leaving one honest row, which cannot put honest rows on both sides of
    // any split.
    Fixture f = make_fixture(500, 499, 3, 0, 0);
    ASSERT_EQ(f.honest.size(), 1u);
    DecisionTree t = korvane::build_tree_depthwise_honest(f.params(3), f.honest, 2);
    EXPECT_EQ(t.values.size(), 1u);
    // Mode 3 (mean) still splits on half the training gain.
    DecisionTree mean = korvane::build_tree_depthwise_honest(f.params(3), f.honest, 3);
    EXPECT_GT(mean.values.size(), 1u);
}

TEST(GrowDepthwiseHonest, ThreadCountDoesNotChangeTheTree) {
    Fixture f = make_fixture(3000, 2000, 8, 3, 3);
    GrowParams p = f.params(4);
    // Feature sampling is on so that the per-node samples, too, must not depend on the thread
    // count.
    p.colsample_bylevel = 0.6;
    DecisionTree one, many;
    {
        korvane::platform::PoolScope pool(1);
        one = korvane::build_tree_depthwise_honest(p, f.honest, 1);
    }
    {
        korvane::platform::PoolScope pool(8);
        many = korvane::build_tree_depthwise_honest(p, f.honest, 1);
    }
    EXPECT_TRUE(same_tree(one, many));
    // Three nodes are a single split; asking for more keeps the comparison from passing on trivial
    // trees.
    EXPECT_GT(one.values.size(), 3u);
}

namespace {

// Replays the grower's bookkeeping (node histograms with the larger child by
// subtraction, rows partitioned by swaps, child sums) and at every node
// takes the per-feature walk's winner (hist_feature_split_honest in list
// order), which must be the split the tree holds.
struct Replay {
    // Held by reference: the data, parameters and tree must outlive the replay.
    const BinnedData& data;
    const GrowParams& p;
    const DecisionTree& tree;
    uint8_t mode;
    std::vector<uint64_t> features;
    std::vector<uint32_t> map;
    korvane::HistogramPool pool;
    // Nodes where a split was expected and found. The caller checks it so that a tree of leaves
    // cannot pass unnoticed.
    int internal = 0;

    // Lists every column and ignores the feature mask, so the replay fits only trees grown with a
    // full mask and no per-node feature sampling.
    Replay(const BinnedData& d, const GrowParams& params, const DecisionTree& t, uint8_t m)
        : data(d), p(params), tree(t), mode(m) {
        for (uint64_t f = 0; f < d.n_features; ++f) features.push_back(f);
        map = korvane::histogram_column_map(features, d.n_features);
        pool.layout = korvane::histogram_layout(d, features);
    }

    korvane::NodeHistogram histogram(std::span<const uint32_t> rows) {
        korvane::NodeHistogram h = korvane::histogram_pool_acquire(pool);
        korvane::build_histograms(data, p.grad, p.hess, rows, features, h);
        return h;
    }

    // Leaves the left rows in `rows` and returns the right ones. If 11 and 13 of {10, 11, 12, 13}
    // go left, the swaps give {11, 13, 12, 10}: left keeps its order, right becomes {12, 10}. That
    // order matters, since later floating-point sums follow it and the replay must match the
    // grower's bits.
    static std::vector<uint32_t> partition(std::vector<uint32_t>& rows, const korvane::SplitCandidate& w,
                                           const BinnedData& data) {
        std::size_t m = 0;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (korvane::split_goes_left(w, data, rows[i])) std::swap(rows[m++], rows[i]);
        std::vector<uint32_t> right(rows.begin() + std::ptrdiff_t(m), rows.end());
        rows.resize(m);
        return right;
    }

    // Row lists come by value because each node reorders and shrinks its own. `hist` is empty only
    // for a node at max_depth, where the depth test returns before it is read. G and H cover the
    // growing rows, Gh and Hh the honest ones.
    void visit(uint32_t id, std::vector<uint32_t> rows, std::vector<uint32_t> honest,
               std::optional<korvane::NodeHistogram> hist, double G, double H, double Gh, double Hh,
               uint64_t depth) {
        const bool is_leaf = tree.split_features[id] == korvane::LEAF_FEATURE;
        if (rows.size() < 2 || depth >= p.max_depth || H < p.min_child_weight) {
            EXPECT_TRUE(is_leaf) << "node " << id;
            return;
        }
        korvane::SplitCandidate w = korvane::empty_split_candidate();
        for (uint64_t f : features) {
            korvane::SplitCandidate c = korvane::hist_feature_split_honest(
                f, map, *hist, data, p.monotone_constraints, G, H, p.lambda, p.gamma, p.min_child_weight,
                p.random_strength, p.seed + depth, p.cat_smooth, p.gain_penalty, p.grad, p.hess, honest, Gh, Hh,
                mode);
            // The strict comparison keeps the earliest feature in list order on equal gains.
            if (c.gain > w.gain) w = std::move(c);
        }
        // Partitioning comes before the leaf test because a split that leaves either side without
        // growing rows also makes a leaf.
        std::vector<uint32_t> right_rows = partition(rows, w, data);
        if (!(std::isfinite(w.gain) && w.gain > 0.0) || rows.empty() || right_rows.empty()) {
            EXPECT_TRUE(is_leaf) << "node " << id;
            return;
        }
        // Fatal for this node, since a leaf has no children to descend into.
        ASSERT_FALSE(is_leaf) << "node " << id;
        ++internal;
        EXPECT_EQ(tree.split_features[id], w.feature) << "node " << id;
        EXPECT_EQ(tree.split_bins[id], w.bin) << "node " << id;
        EXPECT_EQ(tree.missing_goes_left[id], w.missing_goes_left) << "node " << id;
        // Honest rows follow the same split but do not decide whether it stands; one side may end
        // up with none.
        std::vector<uint32_t> right_honest = partition(honest, w, data);
        double GL = w.left_grad_sum, HL = w.left_hess_sum;
        // The candidate's own left sums are used when finite; otherwise they are added up again
        // from the left rows. The right child always gets parent minus left, never a fresh sum.
        if (!std::isfinite(GL) || !std::isfinite(HL)) std::tie(GL, HL) = korvane::node_sums(p.grad, p.hess, rows);
        const auto [GLh, HLh] = korvane::node_sums(p.grad, p.hess, honest);
        std::optional<korvane::NodeHistogram> left_hist, right_hist;
        // Children at max_depth are not searched, so they get no histogram. Otherwise the smaller
        // side is built and its sibling is parent minus built; at 300 rows each the left one is
        // built.
        if (depth + 1 < p.max_depth) {
            const bool left_small = rows.size() <= right_rows.size();
            korvane::NodeHistogram built = histogram(left_small ? rows : right_rows);
            korvane::NodeHistogram other = korvane::histogram_pool_acquire(pool);
            korvane::subtract_histogram(*hist, built, other);
            (left_small ? left_hist : right_hist) = std::move(built);
            (left_small ? right_hist : left_hist) = std::move(other);
        }
        visit(tree.left_children[id], std::move(rows), std::move(honest), std::move(left_hist), GL, HL, GLh, HLh,
              depth + 1);
        visit(tree.right_children[id], std::move(right_rows), std::move(right_honest), std::move(right_hist),
              G - GL, H - HL, Gh - GLh, Hh - HLh, depth + 1);
    }

    // Starts at node 0 with a histogram of the growing rows alone; honest rows enter through their
    // row list and sums.
    void run(const std::vector<uint32_t>& rows, const std::vector<uint32_t>& honest) {
        auto [G, H] = korvane::node_sums(p.grad, p.hess, rows);
        auto [Gh, Hh] = korvane::node_sums(p.grad, p.hess, honest);
        visit(0, rows, honest, histogram(rows), G, H, Gh, Hh, 0);
    }
};

}  // namespace

// Every split of the grown tree is the one the per-feature walk picks from
// the same node, on numeric data with missing values, with and without the
// row-major bins, for each combination mode, on one thread and on eight.
TEST(GrowDepthwiseHonest, EachSplitIsThePerFeatureWalksWinner) {
    Fixture f = make_fixture(6000, 4200, 21, 3, 5, 4);
    // Missing values in two features, steering the gradients.
    std::mt19937_64 rng(9);
    for (uint64_t r = 0; r < f.data.n_rows; ++r)
        for (uint64_t feat : {1u, 7u})
            if (rng() % 5 == 0) {
                // Column-major index. About one row in five is marked, and its gradient drops by
                // 0.8, which raises its target, so the direction missing rows take affects the
                // gain.
                f.data.bin_indices[feat * f.data.n_rows + r] = korvane::MISSING_BIN;
                f.grad[r] -= 0.8;
            }
    // The columns were binned without missing values, so the flags must be set by hand to agree
    // with the marks written above.
    f.data.feature_has_missing[1] = f.data.feature_has_missing[7] = true;
    // The pass without row-major bins has to come first, as the copy stays in the fixture once
    // made. It is made after the missing marks are written.
    for (bool row_major : {false, true}) {
        if (row_major) korvane::ensure_row_major_bins(f.data);
        for (uint8_t mode : {1, 2, 3}) {
            for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
                korvane::platform::PoolScope pool(threads);
                GrowParams p = f.params(4);
                // Only mode 3 runs with a penalty, so the replay also covers a nonzero
                // gain_penalty.
                p.gain_penalty = mode == 3 ? 0.5 : 0.0;
                const DecisionTree t = korvane::build_tree_depthwise_honest(p, f.honest, mode);
                Replay replay(f.data, p, t, mode);
                replay.run(f.rows, f.honest);
                EXPECT_GT(replay.internal, 3) << "mode " << int(mode);
            }
        }
    }
}

// Within a fit's scope the grower leaves its histograms for the next tree
// and starts from the previous tree's, whose slots hold that tree's sums
// (past a few-valued column's slot count too): each tree must come out as
// it does from fresh histograms, level by level and node by node.
TEST(GrowDepthwiseHonest, TreesFromTheKeptHistogramsOfThePreviousTree) {
    constexpr uint64_t n = 3000, n_features = 6;
    std::mt19937_64 rng(5);
    std::normal_distribution<double> nd;
    std::vector<double> x(n * n_features);
    for (double& v : x) v = nd(rng);
    // Rounding to whole numbers leaves column 2 a handful of distinct values, for instance 1.4
    // becomes 1; the assertion below confirms it has fewer slots than column 0.
    for (uint64_t i = 0; i < n; ++i) x[i * n_features + 2] = std::round(x[i * n_features + 2]);  // few bins
    Fixture f;
    f.data = korvane::binned_data_new(x, n, n_features, 32, {}, 0);
    ASSERT_LT(korvane::feature_slot_count(f.data, 2), korvane::feature_slot_count(f.data, 0));
    f.hess.assign(n, 1.0);
    for (uint64_t i = 0; i < n; ++i) (i < 2000 ? f.rows : f.honest).push_back(uint32_t(i));
    f.mask.assign(n_features, 1);
    // Two trees' gradients: the second follows the few-valued column.
    std::vector<std::vector<double>> grads(2, std::vector<double>(n));
    for (uint64_t i = 0; i < n; ++i) {
        grads[0][i] = -(x[i * n_features] > 0.2 ? 2.0 : -1.0) + 0.1 * nd(rng);
        grads[1][i] = -x[i * n_features + 2] + 0.3 * nd(rng);
    }
    for (bool by_level : {true, false}) {
        // Reference trees, grown before the scope below opens so that they cannot start from
        // histograms it keeps.
        std::vector<DecisionTree> fresh;
        for (const auto& g : grads) {
            f.grad = g;
            GrowParams p = f.params(4);
            fresh.push_back(by_level ? korvane::build_tree_depthwise_honest(p, f.honest, 1)
                                     : korvane::build_tree_depthwise_honest_node_by_node(p, f.honest, 1));
        }
        const korvane::KeptHistogramScope scope;
        // The trees run in the order 0, 1, 0, 1, so the second round also grows tree 0 after tree
        // 1's sums, which the first round cannot show.
        for (int round = 0; round < 2; ++round)
            for (size_t t = 0; t < grads.size(); ++t) {
                f.grad = grads[t];
                GrowParams p = f.params(4);
                ASSERT_EQ(korvane::depthwise_honest_grows_by_level(p), true);
                const DecisionTree tree = by_level
                                              ? korvane::build_tree_depthwise_honest(p, f.honest, 1)
                                              : korvane::build_tree_depthwise_honest_node_by_node(p, f.honest, 1);
                EXPECT_TRUE(same_tree(tree, fresh[t])) << "by level " << by_level << " tree " << t;
                EXPECT_GT(tree.values.size(), 3u);
            }
        // The last tree left its histograms to the scope.
        korvane::HistogramPool pool;
        std::vector<uint64_t> all(n_features);
        std::iota(all.begin(), all.end(), uint64_t{0});
        pool.layout = korvane::histogram_layout(f.data, all);
        korvane::take_kept_histograms(pool);
        // The pool is new and has acquired nothing itself, so a free histogram here can only have
        // come from the scope.
        EXPECT_FALSE(pool.free_histograms.empty()) << "by level " << by_level;
    }
}
