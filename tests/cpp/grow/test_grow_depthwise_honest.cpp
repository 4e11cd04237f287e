#include "grow/grow_depthwise_honest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "data/binning.hpp"
#include "grow/grow_depthwise.hpp"
#include "platform/parallel.hpp"

using korvane::BinnedData;
using korvane::DecisionTree;
using korvane::GrowParams;

namespace {

struct Fixture {
    BinnedData data;
    std::vector<double> grad, hess;
    std::vector<uint32_t> rows, honest;
    std::vector<uint8_t> mask;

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
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    std::vector<double> x(n * n_features);
    for (double& v : x) v = nd(rng);
    Fixture f;
    f.data = korvane::binned_data_new(x, n, n_features, 32, {}, 0);
    f.grad.resize(n);
    f.hess.assign(n, 1.0);
    for (uint64_t i = 0; i < n; ++i) {
        int feat = i < n_grow ? grow_feature : honest_feature;
        double target = feat < 0 ? nd(rng) : (x[i * n_features + uint64_t(feat)] > 0.3 ? 2.0 : -1.0) + 0.1 * nd(rng);
        f.grad[i] = -target;
        if (i < n_grow)
            f.rows.push_back(uint32_t(i));
        else
            f.honest.push_back(uint32_t(i));
    }
    f.mask.assign(n_features, 1);
    return f;
}

bool same_tree(const DecisionTree& a, const DecisionTree& b) {
    return a.split_features == b.split_features && a.split_bins == b.split_bins && a.values == b.values &&
           a.left_children == b.left_children && a.right_children == b.right_children;
}

}  // namespace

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
    EXPECT_NE(honest.split_features[0], 0u);
}

TEST(GrowDepthwiseHonest, TooFewHonestRowsMakeALeafUnderMinimum) {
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
    EXPECT_GT(one.values.size(), 3u);
}
