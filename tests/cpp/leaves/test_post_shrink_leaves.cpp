#include "leaves/post_shrink_leaves.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "../multiclass/multiclass_fixtures.hpp"
#include "leaves/leaf_newton.hpp"

using korvane::DecisionTree;
using korvane::PostShrinkSettings;

namespace {

// A stump whose leaves carry a ramp slope each, so that the whole-tree
// scaling and the value-only clamp can be told apart.
DecisionTree stump_with_slopes() {
    DecisionTree t = korvane::testing::stump(3, -0.7, 0.2);
    t.ramp_k = 1;
    t.ramp_features = {korvane::NO_FEATURE, 0, 0};
    t.ramp_slopes = {0.0, 0.1, -0.4};
    t.node_count = {10, 6, 4};
    return t;
}

}  // namespace

TEST(PostShrinkLeaves, StepsInTheirOrder) {
    struct Case {
        const char* name;
        PostShrinkSettings s;
        uint64_t round, n_rounds, trees;
        double tree_scale, count_shrink;
        double left, right, left_slope;
    };
    const Case cases[] = {
        {"nothing on", {}, 3, 10, 1, 1.0, 0.0, -0.7, 0.2, 0.1},
        {"one round never decays", {0.5, 0.0, 0.0}, 0, 1, 1, 1.0, 0.0, -0.7, 0.2, 0.1},
        {"round 9 of 10 at decay 0.5", {0.5, 0.0, 0.0}, 9, 10, 1, 1.0, 0.0, -0.35, 0.1, 0.05},
        {"round 0 keeps the tree", {0.5, 0.0, 0.0}, 0, 10, 1, 1.0, 0.0, -0.7, 0.2, 0.1},
        {"clamp leaves slopes alone", {1.0, 0.3, 0.0}, 0, 10, 1, 1.0, 0.0, -0.3, 0.2, 0.1},
        {"scale only with two trees", {}, 0, 10, 1, 0.5, 0.0, -0.7, 0.2, 0.1},
        {"two trees scale", {}, 0, 10, 2, 0.5, 0.0, -0.35, 0.1, 0.05},
        // Count shrink n / (k + n): 6 / 10 and 4 / 8.
        {"count shrink", {}, 0, 10, 1, 1.0, 4.0, -0.7 * 0.6, 0.2 * 0.5, 0.1 * 0.6},
        // The clamp comes after the decay: -0.7 * 0.5 = -0.35, clamped to -0.3.
        {"decay then clamp", {0.5, 0.3, 0.0}, 9, 10, 1, 1.0, 0.0, -0.3, 0.1, 0.05},
    };
    for (const Case& c : cases) {
        DecisionTree t = stump_with_slopes();
        korvane::post_shrink_leaves(t, c.s, c.round, c.n_rounds, c.trees, c.tree_scale, c.count_shrink);
        EXPECT_NEAR(t.values[1], c.left, 1e-15) << c.name;
        EXPECT_NEAR(t.values[2], c.right, 1e-15) << c.name;
        EXPECT_NEAR(t.ramp_slopes[1], c.left_slope, 1e-15) << c.name;
    }
}

TEST(PostShrinkLeaves, CountShrinkComesBeforeHierarchicalShrinkage) {
    // Hierarchical shrinkage pulls children toward the parent's value, so
    // running it after the count shrink differs from running it before.
    DecisionTree a = stump_with_slopes(), b = stump_with_slopes();
    a.values[0] = 1.0;
    b.values[0] = 1.0;
    korvane::post_shrink_leaves(a, {1.0, 0.0, 2.0}, 0, 10, 1, 1.0, 4.0);
    korvane::shrink_leaves_by_count(b, 4.0);
    korvane::hierarchical_shrink(b, 0, b.values[0], 2.0);
    EXPECT_EQ(a.values, b.values);
}

TEST(PostShrinkLeaves, ClampKeepsNaN) {
    DecisionTree t = korvane::testing::stump(3, NAN, -5.0);
    korvane::clamp_node_values(t, 1.0);
    EXPECT_TRUE(std::isnan(t.values[1]));
    EXPECT_EQ(t.values[2], -1.0);
}
