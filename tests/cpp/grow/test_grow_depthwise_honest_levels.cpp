// The honest grower's level-by-level growth must give the very tree its
// node-by-node growth gives (ids, splits, values, sums, lookups), whatever
// the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "data/binned_fixture.hpp"
#include "data/binning.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/grow_depthwise_honest.hpp"
#include "grow/grow_fixtures.hpp"
#include "grow/honest_fixtures.hpp"
#include "grow/kept_histograms.hpp"
#include "grow/lookup_fixtures.hpp"
#include "grow/row_leaf_placement.hpp"
#include "platform/parallel.hpp"
#include "tree/traverse_binned.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

struct SettingCase {
    std::string name;
    std::function<void(GrowParams&)> set;
    uint8_t mode = 2;
    bool by_level = true;
};

// Grows the node-by-node reference on one thread and the default growth on
// 1 and 8 threads; every field must match.
void expect_same_growth(const HonestCase& c, const GrowParams& p, uint8_t mode, const std::string& label) {
    DecisionTree reference, one, many;
    {
        platform::PoolScope pool(1);
        reference = build_tree_depthwise_honest_node_by_node(p, c.honest, mode);
        one = build_tree_depthwise_honest(p, c.honest, mode);
    }
    {
        platform::PoolScope pool(8);
        many = build_tree_depthwise_honest(p, c.honest, mode);
    }
    EXPECT_EQ(first_difference(reference, one), "") << label << " on 1 thread";
    EXPECT_EQ(first_difference(reference, many), "") << label << " on 8 threads";
}

}  // namespace

TEST(GrowDepthwiseHonestLevels, SameTreeAsNodeByNode) {
    const std::vector<ColumnSpec> numeric{{64, false, 0.2}, {40, false, 0.0}, {255, false, 0.05},
                                          {8, false, 0.0},  {32, false, 0.5}, {16, false, 0.0}};
    const std::vector<ColumnSpec> mixed{{64, false, 0.0}, {16, true, 0.0}, {40, false, 0.3},
                                        {8, true, 0.1},   {5, true, 0.0},  {255, false, 0.0}};
    // Large enough that the first levels build chunked histograms and
    // partition on several threads.
    const HonestCase dense = honest_case(60000, numeric, true, 3);
    HonestCase categorical = honest_case(60000, mixed, false, 4);
    make_lookup_columns(categorical.grow.data, {4});
    const std::vector<int8_t> monotone{1, -1, 0, 1, 0, 0};
    std::vector<uint8_t> drop_two(6, 1);
    drop_two[0] = drop_two[3] = 0;
    const std::vector<SettingCase> settings{
        {"geometric_mean", [](GrowParams&) {}, 1},
        {"minimum", [](GrowParams&) {}, 2},
        {"arithmetic_mean", [](GrowParams&) {}, 3},
        {"growing_gain_only", [](GrowParams&) {}, 7},
        {"monotone", [&](GrowParams& p) { p.monotone_constraints = monotone; }},
        {"cat_lookups", [](GrowParams& p) { p.cat_lookup_smooth = 5.0; p.cat_smooth = 2.0; }},
        {"gain_penalty_gamma", [](GrowParams& p) { p.gain_penalty = 0.3; p.gamma = 1.0; }},
        {"random_strength", [](GrowParams& p) { p.random_strength = 0.4; p.seed = 9; }},
        {"large_min_child_weight", [](GrowParams& p) { p.min_child_weight = 900.0; }},
        {"masked_features", [&](GrowParams& p) { p.feature_mask = drop_two; }},
        {"deep", [](GrowParams& p) { p.max_depth = 9; }},
        // The feature sample is seeded by the node id: grown node by node.
        {"colsample_bylevel", [](GrowParams& p) { p.colsample_bylevel = 0.5; p.seed = 4; }, 2, false},
    };
    for (const HonestCase* c : {&dense, static_cast<const HonestCase*>(&categorical)}) {
        const std::string kind = c == &dense ? "numeric " : "categorical ";
        for (const SettingCase& sc : settings) {
            GrowParams p = c->grow.params(6);
            sc.set(p);
            ASSERT_EQ(depthwise_honest_grows_by_level(p), sc.by_level) << kind << sc.name;
            DecisionTree reference = build_tree_depthwise_honest_node_by_node(p, c->honest, sc.mode);
            EXPECT_GT(reference.split_features.size(), 6u) << kind << sc.name;
            if (sc.name == "cat_lookups" && c == &categorical) {
                EXPECT_GT(lookup_count(reference), 0u) << kind << sc.name;
            }
            expect_same_growth(*c, p, sc.mode, kind + sc.name);
        }
    }
}

// Nodes of one to a few rows, a level whose children have fewer than two
// rows, few honest rows, and depths 0 and 1.
TEST(GrowDepthwiseHonestLevels, TinyDataSameTreeAsNodeByNode) {
    const std::vector<ColumnSpec> cols{{4, false, 0.2}, {3, true, 0.0}, {6, false, 0.0}};
    for (uint64_t n : {3u, 5u, 9u, 40u}) {
        const HonestCase c = honest_case(n, cols, false, n);
        for (uint64_t depth : {0u, 1u, 4u}) {
            for (double mcw : {0.0, 1.0}) {
                GrowParams p = c.grow.params(depth);
                p.min_child_weight = mcw;
                const std::string label =
                    "n=" + std::to_string(n) + " depth=" + std::to_string(depth) + " mcw=" + std::to_string(mcw);
                ASSERT_TRUE(depthwise_honest_grows_by_level(p)) << label;
                expect_same_growth(c, p, 2, label);
                expect_same_growth(c, p, 3, label + " mean");
            }
        }
    }
}

// Where the widest level's histograms would not fit the budget, the tree
// grows node by node; without a mask long enough there is no level growth.
TEST(GrowDepthwiseHonestLevels, NodeByNodeWhereLevelsDoNotFit) {
    const HonestCase c = honest_case(30000, std::vector<ColumnSpec>(3, ColumnSpec{255, false, 0.0}), false, 1);
    GrowParams p = c.grow.params(6);
    EXPECT_TRUE(depthwise_honest_grows_by_level(p));
    p.max_depth = 40;
    EXPECT_FALSE(depthwise_honest_grows_by_level(p));
    p.max_depth = 6;
    const std::vector<uint8_t> short_mask{1};
    p.feature_mask = short_mask;
    EXPECT_FALSE(depthwise_honest_grows_by_level(p));
}

// A category of 50,000 levels beside narrow columns: each histogram column
// takes its own slot count (some 0.8 MB a node, where five columns as wide
// as the category would take 4 MB and a depth-6 level 190 MB), so the tree
// grows by level, and gives the node-by-node tree.
TEST(GrowDepthwiseHonestLevels, WideCategoryBesideNarrowColumnsGrowsByLevel) {
    const std::vector<ColumnSpec> cols{{16, false, 0.1}, {50000, true, 0.0}, {8, false, 0.0}, {32, false, 0.2},
                                       {4, false, 0.0}};
    const HonestCase c = honest_case(60000, cols, false, 6);
    GrowParams p = c.grow.params(6);
    ASSERT_TRUE(depthwise_honest_grows_by_level(p));
    expect_same_growth(c, p, 2, "wide category");
    // 2048 nodes of 0.8 MB do not fit.
    p.max_depth = 12;
    EXPECT_FALSE(depthwise_honest_grows_by_level(p));
}

// A tree grown from the one-byte row-major copy equals the one grown from
// the two-byte copy in every field, on 1 and 8 threads: the plain depth-wise
// grower (row-major histograms) and the honest one (its row pass reads the
// copy too, categorical splits and missing rows included). Columns at the
// copy's edges: 256 bins without missing, 255 with, 254 categories with.
TEST(GrowDepthwiseHonestLevels, OneByteCopyGrowsTheTwoByteTree) {
    const std::vector<ColumnSpec> dense{{256, false, 0.0}, {200, false, 0.0}, {256, false, 0.0},
                                        {64, false, 0.0},  {255, false, 0.0}, {9, false, 0.0}};
    const std::vector<ColumnSpec> mixed{{256, false, 0.0}, {255, true, 0.1}, {255, false, 0.2},
                                        {8, true, 0.0},    {5, true, 0.0},   {40, false, 0.3}};
    for (const auto* cols : {&dense, &mixed}) {
        const std::string kind = cols == &dense ? "dense " : "mixed ";
        HonestCase narrow = honest_case(60000, *cols, true, 8);
        HonestCase wide = narrow;
        wide.grow.data.row_major_bins.clear();
        ensure_row_major_bins(wide.grow.data, false);
        ASSERT_TRUE(narrow.grow.data.row_major_bins.narrow()) << kind;
        ASSERT_FALSE(wide.grow.data.row_major_bins.narrow()) << kind;
        for (size_t threads : {size_t{1}, size_t{8}}) {
            platform::PoolScope pool(threads);
            const std::string label = kind + std::to_string(threads) + " threads";
            for (uint64_t depth : {6u, 9u}) {
                const DecisionTree a = build_tree_depthwise(narrow.grow.params(depth));
                const DecisionTree b = build_tree_depthwise(wide.grow.params(depth));
                EXPECT_GT(a.split_features.size(), 6u) << label;
                EXPECT_EQ(first_difference(a, b), "") << label << " plain, depth " << depth;
            }
            for (uint8_t mode : {1, 2, 3}) {
                const DecisionTree a = build_tree_depthwise_honest(narrow.grow.params(6), narrow.honest, mode);
                const DecisionTree b = build_tree_depthwise_honest(wide.grow.params(6), wide.honest, mode);
                EXPECT_GT(a.split_features.size(), 6u) << label;
                EXPECT_EQ(first_difference(a, b), "") << label << " honest, mode " << int(mode);
            }
        }
    }
}

// Within a fit the growers hand their free histograms to the next tree with
// their stale sums: every tree of a sequence (honest and plain growers in
// turn, each on other gradients, one with fewer columns) must equal the
// tree grown from fresh histograms, on 1 and 8 threads.
TEST(GrowDepthwiseHonestLevels, TreesFromKeptHistogramsEqualTreesFromFreshOnes) {
    const std::vector<ColumnSpec> cols{{64, false, 0.2}, {40, false, 0.0}, {255, false, 0.05},
                                       {8, true, 0.0},   {32, false, 0.5}, {16, false, 0.0}};
    const HonestCase base = honest_case(20000, cols, true, 11);
    std::vector<HonestCase> rounds;
    for (uint64_t k = 0; k < 4; ++k) {
        HonestCase c = base;
        std::mt19937_64 rng(100 + k);
        std::normal_distribution<double> shift(0.0, 1.0 + double(k));
        for (double& g : c.grow.grad) g += shift(rng);
        rounds.push_back(std::move(c));
    }
    std::vector<uint8_t> drop_one(cols.size(), 1);
    drop_one[2] = 0;
    // (round, honest grower, masked)
    const std::vector<std::tuple<size_t, bool, bool>> sequence{
        {0, true, false}, {1, true, false}, {2, false, false}, {3, true, false},
        {0, true, true},  {1, true, false}, {2, false, false}, {3, false, false}};
    for (size_t threads : {size_t{1}, size_t{8}}) {
        platform::PoolScope pool(threads);
        const KeptHistogramScope kept;
        for (size_t i = 0; i < sequence.size(); ++i) {
            const auto [r, honest, masked] = sequence[i];
            const HonestCase& c = rounds[r];
            GrowParams p = c.grow.params(6);
            if (masked) p.feature_mask = drop_one;
            const std::string label =
                std::to_string(threads) + " threads, tree " + std::to_string(i) + (honest ? " honest" : " plain");
            DecisionTree fresh, reused;
            {
                const KeptHistogramScope own;  // nothing kept: fresh histograms
                fresh = honest ? build_tree_depthwise_honest(p, c.honest, 2) : build_tree_depthwise(p);
            }
            reused = honest ? build_tree_depthwise_honest(p, c.honest, 2) : build_tree_depthwise(p);
            EXPECT_GT(fresh.split_features.size(), 6u) << label;
            EXPECT_EQ(first_difference(fresh, reused), "") << label;
        }
    }
}

// The leaves handed over with a tree grown level by level: every growing
// and honest row in one leaf's range, at the leaf its walk down the tree
// reaches (missing rows and categorical splits included); rows in neither
// list (left out by sampling) nowhere; the tree as grown without them. A
// tree grown node by node hands over its leaves the same way; the fallback
// hands over nothing.
TEST(GrowDepthwiseHonestLevels, HandsOverTheLeavesOfBothRowLists) {
    const std::vector<ColumnSpec> mixed{{64, false, 0.1}, {16, true, 0.0}, {40, false, 0.3},
                                        {8, true, 0.1},   {255, false, 0.0}};
    for (uint64_t n : {40u, 30000u}) {
        HonestCase c = honest_case(n, mixed, true, 6);
        // Every fifth row of each list left out, as a row sample would.
        auto thin = [](std::vector<uint32_t>& rows) {
            std::vector<uint32_t> kept;
            for (size_t i = 0; i < rows.size(); ++i)
                if (i % 5 != 4) kept.push_back(rows[i]);
            rows = kept;
        };
        thin(c.grow.rows);
        thin(c.honest);
        struct Setting {
            const char* name;
            double colsample_bylevel;
            uint8_t mode;
            bool hands_over;
        };
        for (const Setting s : {Setting{"by_level", 1.0, 2, true}, Setting{"node_by_node", 0.5, 2, true},
                                Setting{"fallback", 1.0, 0, false}}) {
            const std::string label = std::to_string(n) + " rows " + s.name;
            GrowParams p = c.grow.params(5);
            p.colsample_bylevel = s.colsample_bylevel;
            GrownLeafRanges ranges;
            const DecisionTree tree = build_tree_depthwise_honest(p, c.honest, s.mode, nullptr, &ranges);
            EXPECT_EQ(first_difference(tree, build_tree_depthwise_honest(p, c.honest, s.mode)), "") << label;
            if (!s.hands_over) {
                EXPECT_TRUE(ranges.leaves.empty()) << label;
                EXPECT_TRUE(ranges.rows.empty()) << label;
                continue;
            }
            ASSERT_EQ(ranges.rows.size(), c.grow.rows.size() + c.honest.size()) << label;
            std::vector<uint32_t> leaf_of(n);
            place_leaf_rows(ranges.rows, ranges.leaves, leaf_of);
            std::vector<uint8_t> listed(n, 0);
            for (uint32_t r : c.grow.rows) listed[r] = 1;
            for (uint32_t r : c.honest) listed[r] = 1;
            uint64_t held = 0;
            for (const LeafRowRange& leaf : ranges.leaves) held += leaf.end - leaf.start;
            EXPECT_EQ(held, ranges.rows.size()) << label;
            for (uint64_t r = 0; r < n; ++r) {
                const uint32_t expected = listed[r] ? uint32_t(find_leaf_binned(tree, c.grow.data, r)) : NOT_PLACED;
                ASSERT_EQ(leaf_of[r], expected) << label << " row " << r;
            }
        }
    }
}
