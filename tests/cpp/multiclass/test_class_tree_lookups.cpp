/*
 * Builds one three-node tree by hand, gives its two leaves ramp, pair and lookup terms, and runs
 * fresh copies of it through the per-class lookup step, so each outcome can be compared with the
 * same starting tree.
 */
#include <gtest/gtest.h>

#include <vector>

#include "multi_split_fixtures.hpp"
#include "multiclass/class_tree_lookups.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {
namespace {

// A joint table replaces its leaf's lookup and clears that leaf's ramp and
// pair terms; other leaves and other classes keep theirs.
TEST(ClassTreeLookups, JointTablesReplaceLookupsAndClearLeafTerms) {
    const BinnedData data = testing::multi_columns({{0, 1, 0, 1}}, {2}, {false});
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    SplitCandidate split = empty_split_candidate(0);
    apply_split_candidate(a, 0, split, 0.0);
    DecisionTree tree = into_decision_tree(std::move(a));
    // Ramp arrays hold ramp_k slots per node, so node n owns slots 2n and 2n + 1: leaf 1 has 2 and
    // 3, leaf 2 has 4 and 5.
    tree.ramp_k = 2;
    tree.ramp_features = {NO_FEATURE, NO_FEATURE, 0, 0, 0, NO_FEATURE};
    tree.ramp_slopes = {0.0, 0.0, 0.5, 0.25, 0.75, 0.0};
    // Pair features take two entries per node but slopes only one, so leaf 1 owns entries 2 and 3
    // here and slope 1.
    tree.leaf_pair_features = {NO_FEATURE, NO_FEATURE, 0, 0, NO_FEATURE, NO_FEATURE};
    tree.leaf_pair_slopes = {0.0, 1.5, 0.0};
    CatLookup old;
    old.bin_values = {9.0};
    tree.cat_lookups[2] = old;

    CatLookup table;
    table.feature = 0;
    table.bin_values = {0.1, -0.1};
    table.default_value = 0.05;
    StructureLookups lookups;
    // Indexed by class, then by node: class 0 gets a table at leaf 1, class 1 at leaf 2.
    lookups.joint_tables.assign(2, std::vector<std::optional<CatLookup>>(3));
    lookups.joint_tables[0][1] = table;
    lookups.joint_tables[1][2] = table;

    const KorvaneModel m;  // no lookup settings: only the joint tables act
    const std::vector<double> g(4, 0.1), h(4, 0.25);
    const std::vector<uint32_t> rows = testing::every_row(4);
    // The fit edits its tree in place, so each class starts from a copy.
    DecisionTree c0 = tree;
    fit_class_tree_lookups(m, c0, data, g, h, ClassLookupRows{rows, rows, {}, 1.0}, lookups, 0);
    ASSERT_TRUE(c0.cat_lookups[1]);
    EXPECT_EQ(c0.cat_lookups[1]->bin_values, table.bin_values);
    EXPECT_EQ(c0.ramp_features[2], LEAF_FEATURE);
    EXPECT_EQ(c0.ramp_features[3], LEAF_FEATURE);
    EXPECT_EQ(c0.ramp_slopes[2], 0.0);
    EXPECT_EQ(c0.ramp_slopes[3], 0.0);
    EXPECT_EQ(c0.leaf_pair_features[2], LEAF_FEATURE);
    EXPECT_EQ(c0.leaf_pair_slopes[1], 0.0);
    // Leaf 2 of class 0 keeps its lookup and terms.
    EXPECT_EQ(c0.cat_lookups[2]->bin_values, old.bin_values);
    EXPECT_EQ(c0.ramp_slopes[4], 0.75);
    DecisionTree c1 = tree;
    fit_class_tree_lookups(m, c1, data, g, h, ClassLookupRows{rows, rows, {}, 1.0}, lookups, 1);
    EXPECT_EQ(c1.cat_lookups[2]->bin_values, table.bin_values);
    // Slot 4 is leaf 2's first ramp slope, 0.75 before the fit.
    EXPECT_EQ(c1.ramp_slopes[4], 0.0);
    // Leaf 1 began without a lookup, so one here would have come from class 0's table.
    EXPECT_FALSE(c1.cat_lookups[1]);
    EXPECT_EQ(c1.ramp_slopes[2], 0.5);
    // No joint tables at all: nothing changes.
    DecisionTree plain = tree;
    fit_class_tree_lookups(m, plain, data, g, h, ClassLookupRows{rows, rows, {}, 1.0}, StructureLookups{}, 0);
    EXPECT_EQ(plain.ramp_slopes, tree.ramp_slopes);
    EXPECT_FALSE(plain.cat_lookups[1]);
}

}  // namespace
}  // namespace korvane
