#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "boost/dart.hpp"
#include "tree/traverse_binned.hpp"
#include "tree/tree_fixtures.hpp"

using namespace korvane;

TEST(Dart, NewTreeWeightAndRescaleBalanceAtTheLearningRate) {
    // The new trees fit what the drops took out and enter at lr times their
    // weight; the dropped trees come back at the share they keep. The round
    // gives back what it takes when lr * new + kept = 1, so the new trees
    // weigh 1 / (d + lr) and the dropped keep d / (d + lr) of their weight,
    // whatever that weight was.
    struct Case {
        std::vector<double> weights;
        std::vector<uint64_t> dropped;
        double lr;
        double new_weight;
        std::vector<double> after;
    };
    const Case cases[] = {
        {{1.0, 1.0, 1.0, 1.0}, {0, 1, 3}, 0.1, 1.0 / 3.1, {3.0 / 3.1, 3.0 / 3.1, 1.0, 3.0 / 3.1}},
        {{0.8, 1.0}, {0}, 0.5, 1.0 / 1.5, {0.8 / 1.5, 1.0}},  // d = 1 keeps 1 / (1 + lr)
        {{0.8, 1.0}, {0}, 1.0, 0.5, {0.4, 1.0}},              // at lr = 1, d = 1 halves
        {{1.0, 1.0}, {}, 0.1, 1.0, {1.0, 1.0}},               // no drop: weight 1, nothing scaled
        {{0.5, 0.25}, {0, 1}, 0.0, 0.5, {0.5, 0.25}},          // lr = 0 moves no score: nothing to give back
        {{0.5}, {0, 1}, 0.3, 1.0 / 2.3, {0.5 * 2.0 / 2.3}},    // a tree past the list is left alone
    };
    for (const Case& c : cases) {
        const double d = double(c.dropped.size());
        const double w = dart_new_tree_weight(d, c.lr);
        EXPECT_DOUBLE_EQ(w, c.new_weight);
        std::vector<double> after = c.weights;
        dart_rescale_dropped(after, c.dropped, d, c.lr);
        ASSERT_EQ(after.size(), c.after.size());
        for (std::size_t i = 0; i < after.size(); ++i) EXPECT_DOUBLE_EQ(after[i], c.after[i]) << i;
        if (d > 0) {
            EXPECT_NEAR(c.lr * w + d / (d + c.lr), 1.0, 1e-15);
            for (uint64_t t : c.dropped) {
                if (t < c.weights.size()) {
                    EXPECT_DOUBLE_EQ(after[t] / c.weights[t], d / (d + c.lr));
                }
            }
        }
    }
}

TEST(Dart, DroppedTreesCountAtTheirRoundShare) {
    // Trees of a round of k count 1 / k each: nine dropped trees from
    // rounds of three weigh as three whole trees, for the new trees' weight
    // and for the share the dropped keep. Counted whole, the new trees of
    // such rounds would come in three times too light.
    const double lr = 0.1;
    const std::size_t n_rows = 64;
    const BinnedData data = korvane::testing::random_binned(n_rows, 4, 50, 0.1, 7);
    DartState whole(1.0, lr), thirds(1.0, lr);  // rate 1: every tree dropped
    for (uint64_t t = 0; t < 9; ++t) {
        const DecisionTree tree = korvane::testing::numeric_tree(1 + t % 3, 4, 50, t + 1);
        whole.record_tree(tree, data, nullptr);
        thirds.record_tree(tree, data, nullptr, 1.0 / 3.0);
    }
    std::vector<double> w_whole(9, 1.0), w_thirds(9, 1.0), s_whole(n_rows, 0.0), s_thirds(n_rows, 0.0);
    platform::Rng r1(2), r2(2);
    EXPECT_DOUBLE_EQ(whole.drop(r1, w_whole, s_whole), 1.0 / (9.0 + lr));
    EXPECT_NEAR(thirds.drop(r2, w_thirds, s_thirds), 1.0 / (3.0 + lr), 1e-15);
    EXPECT_EQ(s_whole, s_thirds);  // the share weighs the tree, not what is taken out
    whole.restore(w_whole, s_whole, {});
    thirds.restore(w_thirds, s_thirds, {});
    for (std::size_t t = 0; t < 9; ++t) {
        EXPECT_NEAR(w_whole[t], 9.0 / (9.0 + lr), 1e-15) << t;
        EXPECT_NEAR(w_thirds[t], 3.0 / (3.0 + lr), 1e-15) << t;
    }
}

TEST(Dart, DrawsOnePerTreeAndNoneForANaNRate) {
    platform::Rng rng(3), copy(3);
    const std::vector<uint64_t> dropped = dart_drop(0.5, rng, 20);
    std::vector<uint64_t> expected;
    for (uint64_t t = 0; t < 20; ++t)
        if (copy.next_f64() < 0.5) expected.push_back(t);
    EXPECT_EQ(dropped, expected);
    EXPECT_EQ(rng.next_u64(), copy.next_u64());  // one draw per tree, dropped or not

    platform::Rng nan_rng(3), untouched(3);
    EXPECT_TRUE(dart_drop(std::numeric_limits<double>::quiet_NaN(), nan_rng, 20).empty());
    EXPECT_EQ(nan_rng.next_u64(), untouched.next_u64());
    EXPECT_TRUE(dart_drop(1.0, nan_rng, 0).empty());
}

TEST(Dart, AddScaledOutputsSerialAndChunked) {
    for (std::size_t n : {10u, 5000u}) {
        std::vector<double> s(n, 1.0), p(n);
        for (std::size_t i = 0; i < n; ++i) p[i] = double(i);
        add_scaled_outputs(s, p, -0.5);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(s[i], 1.0 - 0.5 * double(i));
    }
}

TEST(Dart, FirstRoundDrawsNothing) {
    DartState dart(1.0, 0.1);
    platform::Rng rng(1), copy(1);
    std::vector<double> scores(4, 0.0);
    EXPECT_EQ(dart.drop(rng, {}, scores), 1.0);
    EXPECT_FALSE(dart.dropped_any());
    EXPECT_EQ(rng.next_u64(), copy.next_u64());
}

TEST(Dart, DropAndRestoreMatchEveryTreeFormsOutput) {
    // Trees kept by leaf (a small plain tree) and by value per row (one too
    // large for byte ids, and one with a leaf term): a drop takes each out
    // at lr * weight times its own output, in tree order, and the restore
    // puts back the rescaled share. Serial and chunked row counts.
    using korvane::testing::numeric_tree;
    for (uint64_t n_rows : {10u, 5000u}) {
        const BinnedData data = korvane::testing::random_binned(n_rows, 4, 50, 0.1, 7);
        std::vector<DecisionTree> trees;
        trees.push_back(numeric_tree(3, 4, 50, 1));
        trees.push_back(numeric_tree(8, 4, 50, 2));
        trees.push_back(numeric_tree(2, 4, 50, 3));
        DecisionTree& ramped = trees[2];
        ramped.ramp_k = 1;
        ramped.ramp_features.assign(ramped.values.size(), 1);
        ramped.ramp_slopes.assign(ramped.values.size(), 0.25);
        const double lr = 0.1;
        DartState dart(1.0, lr);  // every tree dropped
        for (const DecisionTree& t : trees) dart.record_tree(t, data, nullptr);

        std::vector<double> weights{1.0, 0.5, 2.0}, scores(n_rows), expected(n_rows);
        for (uint64_t i = 0; i < n_rows; ++i) scores[i] = expected[i] = 0.01 * double(i);
        platform::Rng rng(5);
        EXPECT_DOUBLE_EQ(dart.drop(rng, weights, scores), 1.0 / (3.0 + lr));
        ASSERT_TRUE(dart.dropped_any());
        for (uint64_t i = 0; i < n_rows; ++i) {
            double s = expected[i];
            for (std::size_t t = 0; t < trees.size(); ++t)
                s += -lr * weights[t] * tree_value_binned(trees[t], data, i);
            ASSERT_EQ(scores[i], s) << n_rows << " row " << i;
        }
        const std::vector<double> dropped = scores;
        dart.restore(weights, scores, {});
        EXPECT_DOUBLE_EQ(weights[1], 0.5 * 3.0 / (3.0 + lr));  // d / (d + lr) of 0.5
        for (uint64_t i = 0; i < n_rows; ++i) {
            double s = dropped[i];
            for (std::size_t t = 0; t < trees.size(); ++t) s += lr * weights[t] * tree_value_binned(trees[t], data, i);
            ASSERT_EQ(scores[i], s) << n_rows << " row " << i;
        }
    }
}

TEST(Dart, RefreshedTreesDropAtTheirNewOutputs) {
    // After a refit of the leaves in place, a drop takes each tree out at its
    // new output, in both cached forms (by leaf, and by value per row).
    using korvane::testing::numeric_tree;
    const uint64_t n_rows = 300;
    const BinnedData data = korvane::testing::random_binned(n_rows, 4, 50, 0.1, 9);
    std::vector<DecisionTree> trees;
    trees.push_back(numeric_tree(3, 4, 50, 1));
    trees.push_back(numeric_tree(2, 4, 50, 3));
    DecisionTree& ramped = trees[1];
    ramped.ramp_k = 1;
    ramped.ramp_features.assign(ramped.values.size(), 1);
    ramped.ramp_slopes.assign(ramped.values.size(), 0.25);
    const double lr = 0.1;
    DartState dart(1.0, lr);  // every tree dropped
    for (const DecisionTree& t : trees) dart.record_tree(t, data, nullptr);
    for (DecisionTree& t : trees)
        for (double& v : t.values) v = 2.0 - 3.0 * v;
    dart.refresh_trees(trees, data, nullptr);

    const std::vector<double> weights{0.5, 0.25};
    std::vector<double> scores(n_rows, 1.0);
    platform::Rng rng(5);
    dart.drop(rng, weights, scores);
    ASSERT_TRUE(dart.dropped_any());
    for (uint64_t i = 0; i < n_rows; ++i) {
        double s = 1.0;
        for (std::size_t t = 0; t < trees.size(); ++t) s += -lr * weights[t] * tree_value_binned(trees[t], data, i);
        ASSERT_DOUBLE_EQ(scores[i], s) << "row " << i;
    }
}

TEST(Dart, ARoundThatRefitsWhatItDroppedGivesBackWhatItTook) {
    // A new tree that reaches for the dropped share whole (what a Newton step
    // does when the rest of the fit is in place) and enters at lr times the
    // new weight, with the dropped trees back at their kept share, leaves
    // every score where it was: a fit at its target stays there.
    using korvane::testing::numeric_tree;
    const uint64_t n_rows = 200;
    const BinnedData data = korvane::testing::random_binned(n_rows, 4, 50, 0.1, 11);
    for (double lr : {0.1, 0.5, 1.0}) {
        DartState dart(1.0, lr);  // every tree dropped
        for (uint64_t seed : {1u, 2u, 3u}) dart.record_tree(numeric_tree(3, 4, 50, seed), data, nullptr);
        std::vector<double> weights{1.0, 0.6, 0.3}, scores(n_rows);
        for (uint64_t i = 0; i < n_rows; ++i) scores[i] = 0.05 * double(i % 17);
        const std::vector<double> before = scores;
        platform::Rng rng(8);
        const double w = dart.drop(rng, weights, scores);
        for (uint64_t i = 0; i < n_rows; ++i) scores[i] += lr * w * (before[i] - scores[i]);
        dart.restore(weights, scores, {});
        for (uint64_t i = 0; i < n_rows; ++i) ASSERT_NEAR(scores[i], before[i], 1e-12) << lr << " row " << i;
    }
}
