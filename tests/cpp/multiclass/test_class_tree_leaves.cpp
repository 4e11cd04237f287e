// A class tree's row leaves come from its grower's placement wherever the
// tree still routes as grown, with only the rows the grower never saw
// walked. The guard and the leave-one-out margins read nothing else of the
// tree's rows, so the leaves must be the walk's, row for row, for every
// grower and row list a class tree can be grown on, whatever the thread
// count.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "boost/grower_dispatch.hpp"
#include "data/binned_fixture.hpp"
#include "grow/honest_fixtures.hpp"
#include "multiclass/class_tree_leaves.hpp"
#include "platform/parallel.hpp"
#include "tree/score_update.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

// Every fifth row left out, as a row sample would.
std::vector<uint32_t> thinned(uint64_t n) {
    std::vector<uint32_t> kept;
    for (uint32_t r = 0; r < n; ++r)
        if (r % 5 != 4) kept.push_back(r);
    return kept;
}

// Every third row twice and the row after it not at all, as a bootstrap.
std::vector<uint32_t> with_repeats(uint64_t n) {
    std::vector<uint32_t> drawn;
    for (uint32_t r = 0; r < n; ++r) {
        if (r % 3 == 1) continue;
        drawn.push_back(r);
        if (r % 3 == 0) drawn.push_back(r);
    }
    return drawn;
}

struct Setting {
    std::string name;
    std::string policy;
    double colsample_bylevel;  // below 1: node by node
    std::vector<uint32_t> (*rows)(uint64_t n);
    double cat_lookup_smooth;  // > 0: leaves with lookup tables, routed alike
};

}  // namespace

TEST(ClassTreeLeaves, GrowerPlacementGivesTheWalkedLeaves) {
    const std::vector<ColumnSpec> mixed{{64, false, 0.1}, {16, true, 0.05}, {40, false, 0.3},
                                        {300, true, 0.1}, {255, false, 0.0}};
    const std::vector<Setting> settings{
        {"depthwise", "depthwise", 1.0, all_rows, 0.0},
        {"depthwise node by node", "depthwise", 0.5, all_rows, 0.0},
        {"depthwise sampled", "depthwise", 1.0, thinned, 0.0},
        {"depthwise bootstrap", "depthwise", 1.0, with_repeats, 0.0},
        {"depthwise lookups", "depthwise", 1.0, all_rows, 4.0},
        {"adaptive", "adaptive", 1.0, all_rows, 0.0},
        {"oblivious", "oblivious", 1.0, all_rows, 0.0},
        {"oblivious sampled", "oblivious", 1.0, thinned, 0.0},
        {"leafwise", "leafwise", 1.0, all_rows, 0.0},
        {"leafwise sampled", "leafwise", 1.0, thinned, 0.0},
        {"trunk1_balanced bootstrap", "trunk1_balanced", 1.0, with_repeats, 0.0},
    };
    for (uint64_t n : {300u, 20000u}) {
        const HonestCase c = honest_case(n, mixed, true, 11);
        for (const Setting& s : settings) {
            const std::string label = std::to_string(n) + " rows, " + s.name;
            GrowCase g = c.grow;
            g.rows = s.rows(n);
            GrowParams p = g.params(6);
            p.colsample_bylevel = s.colsample_bylevel;
            p.cat_lookup_smooth = s.cat_lookup_smooth;
            p.seed = 5;
            std::vector<uint32_t> walked(n);
            for (std::size_t threads : {1u, 8u}) {
                platform::PoolScope pool(threads);
                ClassTreeLeaves placed;
                DecisionTree tree = grow_tree(p, s.policy, 31, {}, &placed.row_leaf, &placed.grown);
                keep_grown_routing(placed.grown, tree);
                ASSERT_GT(tree.split_features.size(), 7u) << label;
                ASSERT_TRUE(routes_as_grown(placed.grown, tree)) << label;
                find_leaves_binned(tree, g.data, walked);
                // Stale entries must be overwritten.
                std::vector<uint32_t> leaf_of(n, 12345u);
                class_tree_leaves(placed, tree, g.data, leaf_of);
                EXPECT_EQ(leaf_of, walked) << label << " on " << threads << " threads";

                // A tree that no longer routes as grown is walked.
                DecisionTree moved = tree;
                moved.split_bins[0] = uint16_t(moved.split_bins[0] + 1);
                std::vector<uint32_t> moved_walk(n), moved_leaves(n, 12345u);
                find_leaves_binned(moved, g.data, moved_walk);
                class_tree_leaves(placed, moved, g.data, moved_leaves);
                EXPECT_EQ(moved_leaves, moved_walk) << label << ", moved split";
            }
        }
    }
    // Nothing kept: every row is walked.
    const HonestCase c = honest_case(300, mixed, true, 11);
    GrowParams p = c.grow.params(4);
    const DecisionTree tree = grow_tree(p, "depthwise", 15, {});
    std::vector<uint32_t> walked(300), leaf_of(300, 12345u);
    find_leaves_binned(tree, c.grow.data, walked);
    ClassTreeLeaves none;
    class_tree_leaves(none, tree, c.grow.data, leaf_of);
    EXPECT_EQ(leaf_of, walked);
}
