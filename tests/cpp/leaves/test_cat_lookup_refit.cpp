/*
 * Checks refit_leaf_cat_lookups, which recomputes existing categorical lookups from rows, and
 * fit_oblivious_cat_lookups, which gives leaves new ones. Both run on a fixture tree with one
 * split and two leaves, nodes 1 and 2, whose target is known for each side and category. Expected
 * sums can therefore be worked out by hand. The refit moves the leaf value together with its
 * lookup, while the oblivious fit leaves the leaf values as they are.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../grow/lookup_fixtures.hpp"
#include "grow/leaf_lookup_cells.hpp"
#include "leaves/cat_lookup_refit.hpp"
#include "tree/node_arrays.hpp"
#include "tree/traverse_binned.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

// Column 0 numeric (bin 0 = left, 1 = right), column 1 categorical with 4
// categories; the target is the category.
struct TwoLeafCase {
    GrowCase c;
    DecisionTree tree;
    explicit TwoLeafCase(uint64_t n = 80) {
        std::vector<uint16_t> side(n), cat(n);
        std::vector<double> y(n);
        for (uint64_t r = 0; r < n; ++r) {
            side[r] = static_cast<uint16_t>(r % 2);
            // Eight consecutive rows cover each pair of side and category once, so 80 rows put
            // exactly 10 in each category of each leaf.
            cat[r] = static_cast<uint16_t>((r / 2) % 4);
            y[r] = 2.0 * cat[r] + side[r];
        }
        c = regression_case(lookup_data({side, cat}, 4, {1}), y);
        SplitCandidate split = empty_split_candidate(0);
        split.bin = 0;
        split.gain = 1.0;
        NodeArrays a = node_arrays_with_capacity(3);
        push_leaf_node(a);
        apply_split_candidate(a, 0, split, 0.0);
        tree = into_decision_tree(std::move(a));
        // Node 0 is the split; 0.5 and -0.5 are the leaf values that the tests compare with after
        // a fit.
        tree.values = {0.0, 0.5, -0.5};
    }
};

TEST(CatLookupRefit, RefitsValueAndCellsOnTheRows) {
    TwoLeafCase t;
    CatLookup lk;
    lk.feature = 1;
    // Four categories use five lookup bins. The filler 9.0 is far from the fitted results, so a
    // cell that was not rewritten shows up.
    lk.bin_values.assign(5, 9.0);
    lk.default_value = 9.0;
    t.tree.cat_lookups[1] = lk;
    CatLookup numeric;
    numeric.is_numeric = true;
    numeric.n_coarse_bins = 2;
    numeric.bin_values = {7.0, 8.0};
    numeric.default_value = 7.5;
    t.tree.cat_lookups[2] = numeric;
    const double lambda = 1.0, s = 2.0, mcw = 1.0;
    refit_leaf_cat_lookups(t.tree, t.c.data, t.c.grad, t.c.hess, t.c.rows, lambda, s, mcw);
    // Leaf 1: the 40 rows with side 0; G = -sum 2 c = -120, H = 40.
    const double K = 120.0 / ((lambda + 40.0) + lambda / std::sqrt(40.0));
    // K is 120 / 41.158, about 2.916: the regularisation is lambda plus lambda / sqrt(rows), not
    // lambda alone.
    EXPECT_DOUBLE_EQ(t.tree.values[1], K);
    const CatLookup& got = *t.tree.cat_lookups[1];
    EXPECT_DOUBLE_EQ(got.default_value, K);
    // Each category has 10 rows in leaf 1 with gradient -2 * cat, hence G = -20 * cat and H = 10.
    // The cell formula also takes K, so the leaf value has to be refitted before its cells.
    for (uint16_t cat = 0; cat < 4; ++cat)
        EXPECT_DOUBLE_EQ(got.bin_values[cat], lookup_cell_value(-20.0 * cat, 10.0, K, s, lambda, mcw));
    EXPECT_DOUBLE_EQ(got.bin_values[4], K);  // no row in the fifth lookup bin
    // The numeric lookup and its leaf's value stay as they were.
    EXPECT_EQ(t.tree.cat_lookups[2]->bin_values, numeric.bin_values);
    EXPECT_DOUBLE_EQ(t.tree.cat_lookups[2]->default_value, 7.5);
    EXPECT_DOUBLE_EQ(t.tree.values[2], -0.5);
}

TEST(CatLookupRefit, LeafWithoutRowsTakesItsValueEverywhere) {
    TwoLeafCase t;
    CatLookup lk;
    lk.feature = 1;
    lk.bin_values = {1.0, 2.0, 3.0, 4.0, 5.0};
    lk.default_value = 3.0;
    t.tree.cat_lookups[2] = lk;
    std::vector<uint32_t> left_only;
    // Even rows have side 0, so leaf 2 receives none and its old cells 1 to 5 must all give way to
    // -0.5.
    for (uint32_t r = 0; r < 80; r += 2) left_only.push_back(r);
    refit_leaf_cat_lookups(t.tree, t.c.data, t.c.grad, t.c.hess, left_only, 1.0, 2.0, 1.0);
    EXPECT_DOUBLE_EQ(t.tree.values[2], -0.5);
    EXPECT_DOUBLE_EQ(t.tree.cat_lookups[2]->default_value, -0.5);
    for (double v : t.tree.cat_lookups[2]->bin_values) EXPECT_DOUBLE_EQ(v, -0.5);
}

TEST(ObliviousLookups, LeavesGetTheBestCategoricalLookup) {
    TwoLeafCase t;
    // Rows 7 and 1 both reach leaf 2, with categories 3 and 0 and targets 7 and 1. The leaf value
    // alone would give them equal outputs, so the last check needs the lookup.
    fit_oblivious_cat_lookups(t.tree, t.c.data, t.c.grad, t.c.hess, t.c.rows, 1.0, 0.0, 1.0, 3.0);
    for (uint64_t leaf : {1u, 2u}) {
        ASSERT_TRUE(t.tree.cat_lookups[leaf]) << leaf;
        const CatLookup& lk = *t.tree.cat_lookups[leaf];
        EXPECT_EQ(lk.feature, 1u);
        EXPECT_DOUBLE_EQ(lk.default_value, t.tree.values[leaf]);
        EXPECT_EQ(lk.bin_values.size(), 5u);
    }
    EXPECT_DOUBLE_EQ(t.tree.values[1], 0.5);  // values stay
    // Rows of category 3 in the right leaf: the lookup pulls them up.
    EXPECT_GT(tree_value_binned(t.tree, t.c.data, 7), tree_value_binned(t.tree, t.c.data, 1));
}

TEST(ObliviousLookups, NothingWithoutLookupBinsOrRows) {
    // A categorical column appended after binning has no lookup bins.
    TwoLeafCase appended;
    appended.c.data.cll_is_categorical[1] = false;
    appended.c.data.cll_n_bins[1] = 0;
    fit_oblivious_cat_lookups(appended.tree, appended.c.data, appended.c.grad, appended.c.hess, appended.c.rows,
                              1.0, 0.0, 1.0, 3.0);
    EXPECT_FALSE(appended.tree.cat_lookups[1]);
    EXPECT_FALSE(appended.tree.cat_lookups[2]);
    // Leaves with fewer than 2 rows keep what they had.
    TwoLeafCase few;
    // Rows 0 and 1 have sides 0 and 1, which gives each leaf a single row.
    const std::vector<uint32_t> rows = {0, 1};
    fit_oblivious_cat_lookups(few.tree, few.c.data, few.c.grad, few.c.hess, rows, 1.0, 0.0, 1.0, 3.0);
    EXPECT_FALSE(few.tree.cat_lookups[1]);
    EXPECT_FALSE(few.tree.cat_lookups[2]);
}

}  // namespace
