/*
 * Grows small trees and checks when a leaf carries a table of per-category values instead of being
 * split. One data set lets the categories dominate, so the root itself should take the lookup; the
 * other has a large numeric step, so the lookups belong on the two children. Each grower is
 * wrapped in a function of GrowParams, so the same assertions run over all the wrapped ones, and
 * the expected table is rebuilt from the lookup cell functions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "grow/grow_depthwise.hpp"
#include "grow/grow_depthwise_honest.hpp"
#include "grow/grow_leafwise.hpp"
#include "grow/leaf_lookup_cells.hpp"
#include "grow/node_steps.hpp"
#include "lookup_fixtures.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

// Column 0 numeric with a weak step, column 1 categorical with 20
// categories of distinct effects: every lookup-capable grower prefers a
// lookup leaf at the root to any split.
GrowCase category_effects(uint64_t n) {
    std::vector<uint16_t> num(n), cat(n);
    std::vector<double> y(n);
    for (uint64_t r = 0; r < n; ++r) {
        num[r] = static_cast<uint16_t>(r % 8);
        cat[r] = static_cast<uint16_t>((r * 7) % 20);
        // 7 and 13 share no factor with 20, so each run of 20 rows meets each category once and
        // the effects are 20 distinct values from 0 to 9.5, out of category order: category 1
        // gives 6.5, category 2 gives 3.0.
        y[r] = 0.5 * ((cat[r] * 13) % 20) + (num[r] >= 4 ? 0.2 : 0.0);
    }
    return regression_case(lookup_data({num, cat}, 20, {1}), y);
}

struct Grower {
    std::string name;
    std::function<DecisionTree(const GrowParams&)> grow;
};

// The honest entry captures the list by reference, so the caller's vector must outlive the
// returned functions.
std::vector<Grower> growers(const std::vector<uint32_t>& honest) {
    return {
        {"depthwise", [](const GrowParams& p) { return build_tree_depthwise(p); }},
        {"depthwise, extra trees",
         [](const GrowParams& p) {
             GrowParams q = p;
             q.extra_trees = true;
             return build_tree_depthwise(q);
         }},
        {"leafwise", [](const GrowParams& p) { return build_tree_leafwise(p, 8, false); }},
        {"honest depthwise", [&honest](const GrowParams& p) { return build_tree_depthwise_honest(p, honest, 3); }},
    };
}

TEST(GrowerLookupLeaves, RootLookupBeatsTheSplitInEveryGrower) {
    GrowCase c = category_effects(400);
    // The first 200 entries leave c.rows for the honest list. G and H are summed after the erase,
    // so they cover just the rows the tree is grown on.
    std::vector<uint32_t> honest(c.rows.begin(), c.rows.begin() + 200);
    c.rows.erase(c.rows.begin(), c.rows.begin() + 200);
    double G = 0.0, H = 0.0;
    for (uint32_t r : c.rows) {
        G += c.grad[r];
        H += c.hess[r];
    }
    const auto sums = leaf_cat_lookup_sums(c.data, c.grad, c.hess, c.rows, G, H, 1.0, 0.0, 1.0);
    ASSERT_TRUE(sums);
    for (const Grower& g : growers(honest)) {
        for (uint64_t depth : {0u, 1u, 3u}) {
            GrowParams p = c.params(depth);
            p.cat_lookup_smooth = 2.0;
            const DecisionTree t = g.grow(p);
            ASSERT_EQ(t.split_features.size(), 1u) << g.name << " depth " << depth;
            ASSERT_TRUE(t.cat_lookups[0]) << g.name << " depth " << depth;
            // The leaf's own value is what the cells shrink towards, so the expected table starts
            // from it, with the same 2.0 as cat_lookup_smooth. The tables are compared exactly,
            // without a tolerance.
            const double v = t.values[0];
            const CatLookup want = build_cat_lookup_values(*sums, v, 2.0, 1.0, 1.0);
            EXPECT_EQ(t.cat_lookups[0]->bin_values, want.bin_values) << g.name;
            EXPECT_EQ(t.cat_lookups[0]->feature, 1u);
            // Without the setting the root splits.
            p.cat_lookup_smooth = 0.0;
            const DecisionTree plain = g.grow(p);
            EXPECT_FALSE(plain.cat_lookups[0]) << g.name;
            // Depth 0 leaves a single node with or without the setting; depths 1 and 3 must now
            // split.
            EXPECT_EQ(plain.split_features.size() > 1, depth > 0) << g.name;
        }
    }
}

TEST(GrowerLookupLeaves, LeavesAtTheDepthLimitTakeLookupsWhenTheyGain) {
    // A strong numeric step at the root, category effects below it.
    const uint64_t n = 400;
    std::vector<uint16_t> num(n), cat(n);
    std::vector<double> y(n);
    for (uint64_t r = 0; r < n; ++r) {
        num[r] = static_cast<uint16_t>(r % 8);
        cat[r] = static_cast<uint16_t>(r % 5);
        y[r] = (num[r] >= 4 ? 50.0 : -50.0) + cat[r];
    }
    GrowCase c = regression_case(lookup_data({num, cat}, 8, {1}), y);
    for (const Grower& g : growers({})) {
        // The honest entry refers to the temporary empty list passed to growers, so it is skipped
        // and never called here.
        if (g.name == "honest depthwise") continue;
        GrowParams p = c.params(1);
        p.cat_lookup_smooth = 1.0;
        const DecisionTree t = g.grow(p);
        ASSERT_EQ(t.split_features.size(), 3u) << g.name;
        // The step is 100 wide and the categories span 0 to 4, so the root gains more by
        // splitting; inside each child the step is gone and the categories are what is left to
        // fit.
        EXPECT_FALSE(t.cat_lookups[0]) << g.name;
        EXPECT_TRUE(t.cat_lookups[1] && t.cat_lookups[2]) << g.name;
    }
    // A single row makes a leaf without a lookup.
    GrowParams p = c.params(1);
    p.cat_lookup_smooth = 1.0;
    const std::vector<uint32_t> one = {3};
    p.rows = one;
    for (const Grower& g : growers({})) {
        if (g.name == "honest depthwise") continue;
        EXPECT_FALSE(g.grow(p).cat_lookups[0]) << g.name;
    }
}

}  // namespace
