#include "leaves/stein_leaves.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "../multiclass/multiclass_fixtures.hpp"
#include "numeric/argsort_by_key.hpp"

using korvane::DecisionTree;
using korvane::SteinSettings;
using korvane::testing::chain_tree;
using korvane::testing::one_feature;

namespace {

// Rows of bin b reach the b-th leaf of chain_tree(splits) (the last leaf
// takes every bin past the splits).
struct Fixture {
    korvane::BinnedData data;
    std::vector<double> g, h;
    std::vector<uint32_t> rows;
};

Fixture rows_per_bin(const std::vector<uint16_t>& bins, std::vector<double> g, std::vector<double> h) {
    Fixture f{one_feature(bins, 8), std::move(g), std::move(h), std::vector<uint32_t>(bins.size())};
    std::iota(f.rows.begin(), f.rows.end(), 0u);
    return f;
}

std::vector<double> leaf_values(const DecisionTree& t) {
    std::vector<double> out;
    for (uint64_t v = 0; v < t.values.size(); ++v)
        if (t.split_features[v] == korvane::LEAF_FEATURE) out.push_back(t.values[v]);
    return out;
}

void set_leaves(DecisionTree& t, const std::vector<double>& values) {
    uint64_t j = 0;
    for (uint64_t v = 0; v < t.values.size(); ++v)
        if (t.split_features[v] == korvane::LEAF_FEATURE) t.values[v] = values[j++];
}

}  // namespace

TEST(SteinLeaves, PerLeafNeedsFourLeavesWithHessian) {
    // Three leaves, or four of which one no row reaches: nothing changes.
    for (uint32_t splits : {2u, 3u}) {
        DecisionTree t = chain_tree(splits);
        set_leaves(t, std::vector<double>(splits + 1, 0.0));
        std::vector<double> vals = {1.0, -2.0, 3.0, -4.0};
        vals.resize(splits + 1);
        set_leaves(t, vals);
        Fixture f = rows_per_bin({0, 0, 1, 1, 2, 2}, {1, -1, 2, 0.5, -3, 1}, {1, 1, 1, 1, 1, 1});
        korvane::stein_shrink_leaves(t, f.data, f.g, f.h, f.rows, SteinSettings{1.0, true, false});
        EXPECT_EQ(leaf_values(t), vals) << splits;
    }
}

TEST(SteinLeaves, FourEqualLeavesBecomeThePooledValue) {
    DecisionTree t = chain_tree(3);
    set_leaves(t, {0.3, -0.2, 0.7, 0.1});  // whatever earlier steps made of them
    // Every leaf: G = 1.5, H = 2 (two rows each).
    Fixture f = rows_per_bin({0, 0, 1, 1, 2, 2, 3, 3}, {1, 0.5, 1, 0.5, 1, 0.5, 1, 0.5},
                             std::vector<double>(8, 1.0));
    const double lambda = 0.5;
    korvane::stein_shrink_leaves(t, f.data, f.g, f.h, f.rows, SteinSettings{lambda, false, false});
    const double pooled = -(4 * 1.5) / (4 * (lambda + 2.0));
    for (double v : leaf_values(t)) EXPECT_DOUBLE_EQ(v, pooled);
}

TEST(SteinLeaves, NoiseFloorDependsOnTheTask) {
    // Inside every leaf each gradient is the leaf mean times its hessian:
    // no residual noise. Regression keeps sigma^2 at 1e-12 (the leaves stay
    // put); classification floors it at 0.02.
    const std::vector<double> means = {-1.0, -0.2, 0.4, 1.2};
    std::vector<uint16_t> bins;
    std::vector<double> g, h;
    for (uint16_t b = 0; b < 4; ++b)
        for (double hh : {0.5, 1.5}) {
            bins.push_back(b);
            g.push_back(means[b] * hh);
            h.push_back(hh);
        }
    Fixture f = rows_per_bin(bins, g, h);
    const double lambda = 1.0;
    std::vector<double> newton;
    for (double m : means) newton.push_back(-(2.0 * m) / (lambda + 2.0));
    for (bool clamp : {false, true}) {
        DecisionTree t = chain_tree(3);
        set_leaves(t, newton);
        korvane::stein_shrink_leaves(t, f.data, f.g, f.h, f.rows, SteinSettings{lambda, clamp, false});
        double S = 0.0, SG = 0.0, SH = 0.0;
        for (double m : means) {
            S += (2 * m) * (2 * m) / (lambda + 2);
            SG += 2 * m;
            SH += lambda + 2;
        }
        const double B = S - SG * SG / SH;
        const double c = 1.0 - (4 - 3) * (clamp ? 0.02 : 1e-12) / B;
        const std::vector<double> got = leaf_values(t);
        for (uint64_t j = 0; j < 4; ++j)
            EXPECT_NEAR(got[j], c * newton[j] + (1 - c) * (-SG / SH), 1e-12) << clamp << " leaf " << j;
        if (clamp) {
            EXPECT_GT(std::fabs(got[0] - newton[0]), 1e-4);
        } else {
            EXPECT_NEAR(got[0], newton[0], 1e-11);
        }
    }
}

TEST(SteinLeaves, PerLevelLeavesSmallTreesAlone) {
    DecisionTree t = korvane::testing::stump(0, 0.4, -0.6);
    Fixture f = rows_per_bin({0, 0, 1, 1}, {1, 2, -1, -3}, {1, 1, 1, 1});
    korvane::stein_shrink_leaves(t, f.data, f.g, f.h, f.rows, SteinSettings{1.0, true, true});
    EXPECT_EQ(leaf_values(t), (std::vector<double>{0.4, -0.6}));
}

TEST(SteinLeaves, PerLevelPoolsShallowLevelsIntoOneGroup) {
    // Root, a leaf, and an internal node with two leaves: level 1 alone has
    // two nodes, so levels 1 and 2 form one group of four sharing a factor.
    DecisionTree t = chain_tree(2);  // leaves 1, 3, 4
    Fixture f = rows_per_bin({0, 0, 0, 1, 1, 1, 2, 2, 2}, {2.0, 1.5, 2.5, -0.5, 0.3, -1.0, -2.0, -2.5, -1.0},
                             std::vector<double>(9, 1.0));
    const double lambda = 1.0;
    korvane::stein_shrink_leaves(t, f.data, f.g, f.h, f.rows, SteinSettings{lambda, true, true});
    auto v = [&](double G, double H) { return -G / (lambda + H); };
    // Leaf sums: node 1 G = 6.0, node 3 G = -1.2, node 4 G = -5.5 (H = 3 each);
    // node 2 holds 3 + 4 (G = -6.7, H = 6), the root all rows (G = -0.7, H = 9).
    const double v0 = v(-0.7, 9), v1 = v(6.0, 3), v2 = v(-6.7, 6), v3 = v(-1.2, 3), v4 = v(-5.5, 3);
    const double f1 = (t.values[1] - v0) / (v1 - v0);
    EXPECT_GT(f1, 0.0);
    EXPECT_LT(f1, 1.0);
    // The level-2 leaves use the same factor on both steps of their path.
    EXPECT_NEAR(t.values[3], v0 + f1 * (v2 - v0) + f1 * (v3 - v2), 1e-12);
    EXPECT_NEAR(t.values[4], v0 + f1 * (v2 - v0) + f1 * (v4 - v2), 1e-12);
}

TEST(ArgsortByKey, StableAscending) {
    std::vector<uint32_t> idx = {0, 1, 2, 3, 4, 5};
    const std::vector<uint64_t> keys = {2, 0, 1, 0, 2, 1};
    korvane::argsort_by_u64_key(idx, keys);
    EXPECT_EQ(idx, (std::vector<uint32_t>{1, 3, 2, 5, 0, 4}));
}
