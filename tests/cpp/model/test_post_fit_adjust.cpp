/*
 * Checks the edits that can be made to a model after fitting: replacing tree weights, adding
 * deltas to leaf values and setting the soft-prediction bandwidth. The first two return an error
 * string that is empty on success, and the tests compare its exact wording. They differ on
 * failure: refused weights leave the model as it was, whereas leaf corrections apply one by one
 * and keep those made before the bad entry. The bandwidth setter refuses nothing and clamps
 * instead. Most cases start from two identical one-split trees, so expected values can be worked
 * out by hand.
 */
#include "model/post_fit_adjust.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using korvane::DecisionTree;
using korvane::KorvaneModel;
using korvane::LEAF_FEATURE;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Root 0 split on feature 0, leaves 1 and 2.
DecisionTree stump() {
    // Both columns are indexed by node. The leaves have magnitude 1, so in the overflow cases a
    // tree's output is simply weight times rate unless a case changes a leaf.
    DecisionTree t;
    t.split_features = {0, LEAF_FEATURE, LEAF_FEATURE};
    t.values = {0.0, -1.0, 1.0};
    return t;
}

KorvaneModel two_stumps() {
    KorvaneModel m;
    m.trees = {stump(), stump()};
    return m;
}

TEST(PostFitTreeWeights, ReplaceClearOrRefuseWithoutChange) {
    KorvaneModel m = two_stumps();
    // Negative zero compares equal to 0 and so meets the non-negative rule.
    EXPECT_EQ(korvane::set_tree_weights(m, {0.5, -0.0}), "");
    EXPECT_EQ(m.dart_tree_weights, (std::vector<double>{0.5, -0.0}));
    struct Case {
        std::vector<double> weights;
        std::string error;
    };
    // The last row shows that the sign rule has no tolerance: even -1e-300 is refused.
    const std::vector<Case> refused = {
        {{1.0}, "tree weight length (1) must equal number of trees (2)"},
        {{1.0, 1.0, 1.0}, "tree weight length (3) must equal number of trees (2)"},
        {{1.0, kNaN}, "tree weights must be finite and non-negative"},
        {{kInf, 1.0}, "tree weights must be finite and non-negative"},
        {{1.0, -1e-300}, "tree weights must be finite and non-negative"},
    };
    for (const Case& c : refused) {
        std::vector<double> w = c.weights;
        EXPECT_EQ(korvane::set_tree_weights(m, std::move(w)), c.error);
        EXPECT_EQ(m.dart_tree_weights, (std::vector<double>{0.5, -0.0}));  // kept
    }
    // Empty clears whatever the tree count, even with no trees at all.
    EXPECT_EQ(korvane::set_tree_weights(m, {}), "");
    EXPECT_TRUE(m.dart_tree_weights.empty());
    KorvaneModel untrained;
    EXPECT_EQ(korvane::set_tree_weights(untrained, {1.0}), "tree weight length (1) must equal number of trees (0)");
}

// Weights under which a tree's output (weight x rate x its largest leaf),
// or the sum of those outputs from the base margin, leaves the finite
// range are refused, naming the tree; the model keeps its weights.
TEST(PostFitTreeWeights, RefuseWeightsThatOverflowTheOutputs) {
    struct Case {
        const char* name;
        std::string task;
        double rate, base, leaf1;  // leaf1: tree 1's right leaf
        std::vector<double> weights;
        std::string error;  // empty: accepted
    };
    // Two separate checks have their own wording: one for a single tree's output, the other for
    // the running sum that starts at the base margin. The sum names the tree at which it
    // overflows.
    const std::string own = "tree weights must keep every tree's output finite; ";
    const std::string sum = "tree weights must keep the model's outputs finite; the bound on its margins overflows at ";
    // The largest double is about 1.797e308. So 1e308 x 2 overflows for one tree, while 1e308 +
    // 1e308 overflows only once tree 1 is added. A base of -1.7e308 already fails at tree 0,
    // because the bound works with magnitudes. For multiclass the rate is 0.5 x 5 = 2.5: 7e307
    // gives 1.75e308 and passes, 1e308 gives 2.5e308 and does not.
    const std::vector<Case> cases = {
        {"huge but finite outputs", "regression", 1.0, 0.0, 1.0, {1e308, 0.5}, ""},
        {"weight x rate overflows", "regression", 2.0, 0.0, 1.0, {1e308, 1.0},
         own + "tree 0 (weight 1e+308) times the learning rate 2.0 and its largest leaf 1.0 overflows"},
        {"weight x leaf overflows", "binary", 1.0, 0.0, 4.0, {1.0, 5e307},
         own + "tree 1 (weight 5e+307) times the learning rate 1.0 and its largest leaf 4.0 overflows"},
        {"the sum overflows", "binary", 1.0, 0.0, 1.0, {1e308, 1e308}, sum + "tree 1 (weight 1e+308)"},
        {"the base margin counts", "regression", 1.0, -1.7e308, 1.0, {1e308, 0.0}, sum + "tree 0 (weight 1e+308)"},
        {"multiclass rate", "multiclass", 0.5, 0.0, 1.0, {1.0, 7e307}, ""},
        {"multiclass rate scaled", "multiclass", 0.5, 0.0, 1.0, {1.0, 1e308},
         own + "tree 1 (weight 1e+308) times the learning rate 2.5 and its largest leaf 1.0 overflows"},
    };
    for (const Case& c : cases) {
        KorvaneModel m = two_stumps();
        m.task = c.task;
        m.learning_rate = c.rate;
        m.base_score = c.base;
        // Set for every case, yet the regression and binary messages show the plain learning rate,
        // so the scale counts for multiclass only.
        m.multiclass_tree_lr_scale = 5.0;
        m.class_base_scores = {};
        m.trees[1].values[2] = c.leaf1;
        m.dart_tree_weights = {0.25, 0.75};
        std::vector<double> w = c.weights;
        EXPECT_EQ(korvane::set_tree_weights(m, std::move(w)), c.error) << c.name;
        const std::vector<double> kept = {0.25, 0.75};
        EXPECT_EQ(m.dart_tree_weights, c.error.empty() ? c.weights : kept) << c.name;
    }
    // A leaf of 0 under an infinite weight x rate would predict NaN.
    KorvaneModel zero = two_stumps();
    // 1e308 x 4 is infinite, and infinity times a leaf of 0 is NaN. Looking only at the size of
    // the leaf would miss this.
    zero.learning_rate = 4.0;
    zero.trees[0].values = {0.0, 0.0, 0.0};
    EXPECT_EQ(korvane::set_tree_weights(zero, {1e308, 1.0}),
              own + "tree 0 (weight 1e+308) times the learning rate 4.0 and its largest leaf 0.0 overflows");
    // A NaN leaf is no weight's doing: that tree is passed over.
    KorvaneModel nan_leaf = two_stumps();
    nan_leaf.learning_rate = 1.0;
    nan_leaf.trees[0].values[1] = kNaN;
    EXPECT_EQ(korvane::set_tree_weights(nan_leaf, {1e308, 1.0}), "");
}

TEST(PostFitLeafCorrections, AddUpInOrderAndStopAtTheFirstInvalidEntry) {
    KorvaneModel m = two_stumps();
    std::vector<uint32_t> t = {1, 1, 0}, n = {2, 2, 1};
    std::vector<double> d = {0.5, 0.25, -3.0};
    EXPECT_EQ(korvane::add_leaf_corrections(m, t, n, d), "");
    EXPECT_EQ(m.trees[1].values, (std::vector<double>{0.0, -1.0, 1.75}));
    EXPECT_EQ(m.trees[0].values[1], -4.0);

    struct Case {
        uint32_t tree, node;
        std::string error;
    };
    // One row per way to miss a leaf: no such tree, no such node, and an existing node that is a
    // split.
    const std::vector<Case> refused = {
        {2, 1, "tree_idx 2 out of range (2 trees)"},
        {0, 3, "node_idx 3 out of range for tree 0"},
        {1, 0, "node 0 of tree 1 is not a leaf"},
    };
    for (const Case& c : refused) {
        KorvaneModel k = two_stumps();
        // The bad entry sits between two good ones for leaf 1 of tree 1. That leaf goes from -1.0
        // to 1.0 with the first delta; 5.0 would mean that the loop carried on after the error.
        std::vector<uint32_t> tt = {1, c.tree, 1}, nn = {1, c.node, 1};
        std::vector<double> dd = {2.0, 1.0, 4.0};
        EXPECT_EQ(korvane::add_leaf_corrections(k, tt, nn, dd), c.error);
        // The entry before the invalid one stays applied, the one after is not.
        EXPECT_EQ(k.trees[1].values, (std::vector<double>{0.0, 1.0, 1.0}));
        EXPECT_EQ(k.trees[0].values, stump().values);
    }
    std::vector<uint32_t> one = {0};
    std::vector<double> none;
    EXPECT_EQ(korvane::add_leaf_corrections(m, one, one, none), "tree_idx, node_idx and delta must have equal lengths");
    EXPECT_EQ(korvane::add_leaf_corrections(m, {}, {}, {}), "");
}

// The leaf starts at the largest double, so adding that same finite value overflows to infinity.
// This shows that the sum is checked as well as the delta, and the leaf must keep its old value
// after the refusal.
TEST(PostFitLeafCorrections, RefuseADeltaThatLeavesTheFiniteRange) {
    constexpr const char* kError = "leaf corrections must be finite and keep the leaf value finite";
    for (double bad : {kNaN, kInf, -kInf, std::numeric_limits<double>::max()}) {
        KorvaneModel k = two_stumps();
        k.trees[0].values[2] = std::numeric_limits<double>::max();
        std::vector<uint32_t> tt = {1, 0, 1}, nn = {1, 2, 1};
        std::vector<double> dd = {2.0, bad, 4.0};
        EXPECT_EQ(korvane::add_leaf_corrections(k, tt, nn, dd), kError) << bad;
        EXPECT_EQ(k.trees[1].values, (std::vector<double>{0.0, 1.0, 1.0}));
        EXPECT_EQ(k.trees[0].values[2], std::numeric_limits<double>::max());
    }
}

TEST(PostFitLeafCorrections, NodeWithoutSplitEntryIsNotALeaf) {
    // A values column longer than the split column must not be read past it.
    KorvaneModel m = two_stumps();
    // Tree 0 now has four values but three split entries. Node 3 passes the range check on values,
    // so the refusal has to come from the leaf check.
    m.trees[0].values.push_back(7.0);
    std::vector<uint32_t> t = {0}, n = {3};
    std::vector<double> d = {1.0};
    EXPECT_EQ(korvane::add_leaf_corrections(m, t, n, d), "node 3 of tree 0 is not a leaf");
    EXPECT_EQ(m.trees[0].values[3], 7.0);
}

// Values inside 0 to 10 are stored as given, and the infinities land on the nearer bound like
// other outliers.
TEST(PostFitSoftBandwidth, ClampsToZeroTenAndKeepsNaN) {
    KorvaneModel m;
    for (auto [given, stored] : std::vector<std::pair<double, double>>{
             {-1.0, 0.0}, {0.0, 0.0}, {2.5, 2.5}, {10.0, 10.0}, {25.0, 10.0}, {kInf, 10.0}, {-kInf, 0.0}}) {
        korvane::set_soft_predict_bandwidth(m, given);
        EXPECT_EQ(m.soft_predict_bandwidth, stored) << given;
    }
    // NaN is neither below 0 nor above 10, so no bound replaces it. It needs isnan because an
    // equality check on NaN fails.
    korvane::set_soft_predict_bandwidth(m, kNaN);
    EXPECT_TRUE(std::isnan(m.soft_predict_bandwidth));
}

}  // namespace
