#include "tree/traverse_binned.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "tree/tree_fixtures.hpp"

using namespace korvane;
using namespace korvane::testing;

namespace {

// Reference walk, written from the routing rules node by node (recursive,
// for the tests only).
uint64_t reference_leaf(const DecisionTree& t, const BinnedData& d, uint64_t n, uint64_t row) {
    if (t.split_features[n] == LEAF_FEATURE) return n;
    auto bin = [&](uint32_t f) { return d.bin_indices[row + d.n_rows * f]; };
    auto go = [&](bool left) {
        return reference_leaf(t, d, left ? t.left_children[n] : t.right_children[n], row);
    };
    const bool ml = t.missing_goes_left[n];
    if (t.is_oblique_split[n]) {
        uint32_t f0 = t.oblique_features[2 * n], f1 = t.oblique_features[2 * n + 1];
        if (f0 == NO_FEATURE || bin(f0) == MISSING_BIN) return go(ml);
        if (f1 != NO_FEATURE && bin(f1) == MISSING_BIN) return go(ml);
        double s = double(bin(f0)) * double(t.oblique_weights[2 * n]);
        if (f1 != NO_FEATURE) s += double(bin(f1)) * double(t.oblique_weights[2 * n + 1]);
        return go(s <= double(t.oblique_thresholds[n]));
    }
    if (t.cat_pair_feat2[n] != NO_FEATURE) {
        uint16_t a = bin(t.split_features[n]), b = bin(t.cat_pair_feat2[n]);
        const auto& ma = t.cat_pair_bucket_map_a[n];
        const auto& mb = t.cat_pair_bucket_map_b[n];
        uint64_t k = t.cat_pair_k_buckets[n];
        if (a == MISSING_BIN || b == MISSING_BIN || a >= ma.size() || b >= mb.size() || k == 0)
            return go(ml);
        uint64_t cell = k * ma[a] + mb[b];
        if (cell >= 64) return go(ml);
        return go((t.cat_pair_cell_mask[n] >> cell) & 1);
    }
    uint16_t b = bin(t.split_features[n]);
    if (b == MISSING_BIN) return go(ml);
    if (t.is_cat_split[n]) {
        const auto& m = t.cat_left_masks[n];
        return go(b / 64 < m.size() && ((m[b / 64] >> (b % 64)) & 1));
    }
    return go(b <= t.split_bins[n]);
}

// A random tree mixing every split kind, grown to `depth`.
DecisionTree mixed_tree(uint32_t depth, uint32_t seed, bool plain) {
    std::mt19937 rng(seed);
    NodeArrays a = node_arrays_with_capacity(2u << depth);
    push_leaf_node(a);
    std::vector<std::pair<uint64_t, uint32_t>> frontier{{0, 0}};
    for (std::size_t i = 0; i < frontier.size(); ++i) {
        auto [node, level] = frontier[i];
        if (level == depth) continue;
        bool ml = rng() % 2;
        uint32_t f = rng() % 4, g = (f + 1 + rng() % 3) % 4;
        SplitCandidate c;
        switch (rng() % (plain ? 2 : 5)) {
            case 0: c = numeric_candidate(f, rng() % 100, ml); break;
            case 1: c = categorical_candidate(f, {rng() * 0x9E3779B97F4A7C15ull, rng()}, ml); break;
            case 2:
                c = oblique_candidate(f, rng() % 3 ? g : NO_FEATURE, 0.5f + float(rng() % 4),
                                      -1.0f + float(rng() % 3), float(rng() % 200), ml);
                break;
            case 3:
                c = cat_pair_candidate(f, g, uint8_t(rng() % 9), cycling_buckets(rng() % 120, 8),
                                       cycling_buckets(100, 8), rng() * 0x9E3779B97F4A7C15ull, ml);
                break;
            default: c = categorical_candidate(f, {~0ull}, ml); break;  // short mask
        }
        auto [l, r] = apply_split_candidate(a, node, c, 0.0);
        frontier.push_back({l, level + 1});
        frontier.push_back({r, level + 1});
    }
    DecisionTree t = into_decision_tree(std::move(a));
    for (std::size_t n = 0; n < t.values.size(); ++n) t.values[n] = 0.25 * double(n);
    return t;
}

}  // namespace

TEST(TraverseBinned, WalkMatchesReferenceOnMixedTrees) {
    BinnedData d = random_binned(400, 4, 100, 0.1, 3);
    for (uint32_t seed = 0; seed < 12; ++seed) {
        SCOPED_TRACE(seed);
        DecisionTree t = mixed_tree(6, seed, false);
        EXPECT_FALSE(tree_is_plain(t));
        for (uint64_t r = 0; r < d.n_rows; ++r) {
            uint64_t want = reference_leaf(t, d, 0, r);
            ASSERT_EQ(find_leaf_binned(t, d, r), want);
            ASSERT_EQ(tree_value_binned(t, d, r), t.values[want]);
            ASSERT_EQ(tree_value_bin_matrix(t, d.bin_indices, d.n_rows, r, {}), t.values[want]);
            // A scored walk on a tree without score splits changes nothing.
            ASSERT_EQ(find_leaf_bin_matrix_scored(t, d.bin_indices, d.n_rows, r, 1.0), want);
        }
    }
}

TEST(TraverseBinned, PlainWalkEqualsFullWalkOnPlainTrees) {
    BinnedData d = random_binned(400, 4, 100, 0.1, 4);
    for (uint32_t seed = 0; seed < 8; ++seed) {
        DecisionTree t = mixed_tree(7, 100 + seed, true);
        ASSERT_TRUE(tree_is_plain(t));
        for (uint64_t r = 0; r < d.n_rows; ++r)
            ASSERT_EQ(tree_value_bin_matrix_plain(t, d.bin_indices, d.n_rows, r),
                      tree_value_bin_matrix(t, d.bin_indices, d.n_rows, r, {}));
    }
}

TEST(TraverseBinned, CatPairUndecidedFollowsMissingDirection) {
    BinnedData d = random_binned(1, 2, 1, 0.0, 1);
    set_bin(d, 0, 0, 3);
    set_bin(d, 0, 1, 4);
    for (bool ml : {true, false}) {
        // k = 0, then a cell of 64 or more (8 * 7 + 7 = 63 is the last valid).
        for (uint8_t k : {uint8_t(0), uint8_t(9)}) {
            NodeArrays a = node_arrays_with_capacity(3);
            push_leaf_node(a);
            apply_split_candidate(a, 0, cat_pair_candidate(0, 1, k, {0, 0, 0, 7}, {0, 0, 0, 0, 8}, ~0ull, ml), 0.0);
            DecisionTree t = into_decision_tree(std::move(a));
            EXPECT_EQ(cat_pair_route_binned(t, 0, d, 0), CAT_PAIR_UNDECIDED);
            EXPECT_EQ(find_leaf_binned(t, d, 0), ml ? 1u : 2u);
        }
    }
}

TEST(TraverseBinned, CatPairRouteRaw) {
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    // Cell = 2 * A[a] + B[b]; cells 1 and 2 go left.
    apply_split_candidate(a, 0, cat_pair_candidate(0, 1, 2, {0, 1, 1}, {0, 1}, 0b0110, true), 0.0);
    DecisionTree t = into_decision_tree(std::move(a));
    std::vector<std::vector<double>> edges{{10.0, 20.0, 30.0}, {1.0, 2.0}};
    auto route = [&](double x0, double x1) {
        std::vector<double> row{x0, x1};
        return cat_pair_route_raw(t, 0, edges, row);
    };
    // A value is its code truncated toward zero, as binning takes it.
    EXPECT_EQ(route(10.0, 2.0), CAT_PAIR_LEFT);   // cell 1
    EXPECT_EQ(route(20.9, 1.5), CAT_PAIR_LEFT);   // codes 20 and 1: cell 2
    EXPECT_EQ(route(19.8, 1.0), CAT_PAIR_UNDECIDED);  // code 19 is no level
    EXPECT_EQ(route(10.0, 1.0), CAT_PAIR_RIGHT);  // cell 0
    EXPECT_EQ(route(30.5, 2.99), CAT_PAIR_RIGHT);  // codes 30 and 2: cell 3
    EXPECT_EQ(route(NAN, 1.0), CAT_PAIR_UNDECIDED);
    EXPECT_EQ(route(15.0, 1.0), CAT_PAIR_UNDECIDED);
    EXPECT_EQ(route(10.0, 0.9), CAT_PAIR_UNDECIDED);  // code 0 is no level
    EXPECT_EQ(route(31.0, 1.0), CAT_PAIR_UNDECIDED);  // past the last edge
    // A row too short for the second feature is undecided, not read past.
    std::vector<double> short_row{10.0};
    EXPECT_EQ(cat_pair_route_raw(t, 0, edges, short_row), CAT_PAIR_UNDECIDED);
}

TEST(TraverseBinned, ScoredWalk) {
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    apply_split_candidate(a, 0, numeric_candidate(0, 0, false), 0.0);
    DecisionTree t = into_decision_tree(std::move(a));
    t.split_features[0] = SCORE_SPLIT_FEATURE;
    t.oblique_thresholds[0] = 0.5f;
    t.values = {0.0, -1.0, 1.0};
    std::vector<uint16_t> bins{0};
    EXPECT_EQ(tree_value_bin_matrix_scored(t, bins, 1, 0, {}, 0.5), -1.0);   // equal goes left
    EXPECT_EQ(tree_value_bin_matrix_scored(t, bins, 1, 0, {}, 0.75), 1.0);
    EXPECT_EQ(tree_value_bin_matrix_scored(t, bins, 1, 0, {}, NAN), 1.0);    // missing right
    EXPECT_EQ(tree_value_bin_matrix_scored(t, bins, 1, 0, {}, -INFINITY), 1.0);
    t.missing_goes_left[0] = true;
    EXPECT_EQ(tree_value_bin_matrix_scored(t, bins, 1, 0, {}, INFINITY), -1.0);
    // The unscored walk cannot decide such a node and takes the missing side.
    EXPECT_EQ(tree_value_bin_matrix(t, bins, 1, 0, {}), -1.0);
    EXPECT_FALSE(tree_is_plain(t));
}

namespace {

struct LookupCase {
    std::string name;
    CatLookup lookup;
    std::vector<uint16_t> bins;     // main matrix, one row
    std::vector<uint16_t> lookups;  // lookup-bin matrix, one row
    double expected;
};

CatLookup lookup_of(bool numeric, uint32_t f1, uint32_t f2, uint32_t f3, std::size_t n_values) {
    CatLookup lk;
    lk.is_numeric = numeric;
    lk.feature = f1;
    lk.feature2 = f2;
    lk.feature3 = f3;
    lk.default_value = -7.0;
    for (std::size_t i = 0; i < n_values; ++i) lk.bin_values.push_back(100.0 + double(i));
    return lk;
}

std::vector<LookupCase> lookup_cases() {
    std::vector<LookupCase> cs;
    auto cat1 = lookup_of(false, 0, NO_FEATURE, NO_FEATURE, 5);
    cs.push_back({"cat_one_inside", cat1, {0, 0, 0}, {3, 0, 0}, 103.0});
    cs.push_back({"cat_one_past_values", cat1, {0, 0, 0}, {5, 0, 0}, -7.0});
    cs.push_back({"cat_one_missing", cat1, {0, 0, 0}, {MISSING_BIN, 0, 0}, -7.0});
    cs.push_back({"cat_reads_lookup_bins", cat1, {1, 0, 0}, {2, 0, 0}, 102.0});
    // A feature whose index lies past the lookup matrix gives the default.
    cs.push_back({"cat_one_outside_matrix", lookup_of(false, 4, NO_FEATURE, NO_FEATURE, 5),
                  {0, 0, 0}, {1, 1, 1}, -7.0});
    auto pair = lookup_of(false, 0, 1, NO_FEATURE, 40);
    pair.pair_stride = 6;
    cs.push_back({"cat_pair_stride", pair, {0, 0, 0}, {3, 4, 0}, 122.0});
    auto pair_hash = lookup_of(false, 0, 1, NO_FEATURE, 40);
    // (2 * 257 + 3) mod 40 = 37.
    cs.push_back({"cat_pair_hashed", pair_hash, {0, 0, 0}, {2, 3, 0}, 137.0});
    // One value: the modulus is 1 and every pair reads cell 0.
    cs.push_back({"cat_pair_single_value", lookup_of(false, 0, 1, NO_FEATURE, 1), {0, 0, 0},
                  {9, 11, 0}, 100.0});
    cs.push_back({"cat_pair_missing_second", pair, {0, 0, 0}, {3, MISSING_BIN, 0}, -7.0});
    auto triple = lookup_of(false, 0, 1, 2, 200);
    triple.pair_stride = 3;
    triple.triple_stride = 4;
    // 4 * (2 * 3 + 1) + 3 = 31.
    cs.push_back({"cat_triple_strides", triple, {0, 0, 0}, {2, 1, 3}, 131.0});
    auto triple_hash = lookup_of(false, 0, 1, 2, 50);
    triple_hash.pair_stride = 3;  // triple_stride 0: hashed
    // (1 * 257 + 2 * 17 + 3) mod 50 = 294 mod 50 = 44.
    cs.push_back({"cat_triple_hashed", triple_hash, {0, 0, 0}, {1, 2, 3}, 144.0});
    cs.push_back({"cat_triple_missing_third", triple, {0, 0, 0}, {2, 1, MISSING_BIN}, -7.0});
    auto num = lookup_of(true, 0, NO_FEATURE, NO_FEATURE, 4);
    num.n_coarse_bins = 4;
    cs.push_back({"num_bin0", num, {0, 0, 0}, {}, 100.0});
    cs.push_back({"num_bin63", num, {63, 0, 0}, {}, 100.0});
    cs.push_back({"num_bin64", num, {64, 0, 0}, {}, 101.0});
    cs.push_back({"num_bin192", num, {192, 0, 0}, {}, 103.0});
    cs.push_back({"num_bin255", num, {255, 0, 0}, {}, 103.0});
    cs.push_back({"num_bin_past_256_clamps", num, {900, 0, 0}, {}, 103.0});
    cs.push_back({"num_missing", num, {MISSING_BIN, 0, 0}, {}, -7.0});
    auto num0 = lookup_of(true, 0, NO_FEATURE, NO_FEATURE, 4);
    num0.n_coarse_bins = 0;
    cs.push_back({"num_zero_coarse", num0, {250, 0, 0}, {}, 100.0});
    auto num_pair = lookup_of(true, 0, 2, NO_FEATURE, 16);
    num_pair.n_coarse_bins = 4;
    // coarse(130) = 2, coarse(70) = 1: 1 + 2 * 4 = 9.
    cs.push_back({"num_pair_default_stride", num_pair, {130, 0, 70}, {}, 109.0});
    num_pair.pair_stride = 5;
    cs.push_back({"num_pair_stride", num_pair, {130, 0, 70}, {}, 111.0});
    cs.push_back({"num_pair_missing", num_pair, {130, 0, MISSING_BIN}, {}, -7.0});
    num_pair.pair_stride = 100;  // cell 201 past the values
    cs.push_back({"num_pair_past_values", num_pair, {130, 0, 70}, {}, -7.0});
    return cs;
}

}  // namespace

TEST(CatLookupRule, CellTable) {
    for (const auto& c : lookup_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cat_lookup_value_binned(c.lookup, c.bins, c.lookups, 1, 0), c.expected);
    }
}

TEST(CatLookupRule, LeafLookupReplacesValueAndTerms) {
    BinnedData d = random_binned(3, 2, 1, 0.0, 1);
    d.cll_hash_bins = {1, 2, 0, 0, 0, 0};
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    apply_split_candidate(a, 0, numeric_candidate(1, 0, true), 0.0);
    DecisionTree t = into_decision_tree(std::move(a));
    t.values = {0.0, 10.0, 20.0};
    t.ramp_slopes = {0.0, 1.0, 1.0};
    t.ramp_features = {NO_FEATURE, 0, 0};
    CatLookup lk = lookup_of(false, 0, NO_FEATURE, NO_FEATURE, 3);
    t.cat_lookups[1] = lk;
    set_bin(d, 0, 0, 4);
    EXPECT_EQ(tree_value_binned(t, d, 0), 101.0);  // lookup alone, no value, no ramp
    EXPECT_EQ(tree_value_binned(t, d, 1), 102.0);
    // Without lookup bins in the data the categorical lookup has no cells.
    d.cll_hash_bins.clear();
    EXPECT_EQ(tree_value_binned(t, d, 0), -7.0);
    // An explicit matrix with no lookup bins lets the main bins serve.
    EXPECT_EQ(tree_value_bin_matrix(t, d.bin_indices, d.n_rows, 1, {}), 100.0);
    // A leaf without a lookup gives value plus its ramp term.
    t.cat_lookups[1].reset();
    EXPECT_EQ(tree_value_binned(t, d, 0), 14.0);
}

TEST(LeafTerms, OrderAndGuards) {
    // Three features, two rows; feature-major, stride 2.
    std::vector<uint16_t> bins{2, 5, 3, MISSING_BIN, 4, 1};
    DecisionTree t;
    t.split_features.assign(2, LEAF_FEATURE);
    // No terms at all: 0.
    EXPECT_EQ(eval_leaf_terms(t, 1, bins.data(), bins.size(), 2, 0), 0.0);

    t.ramp_k = 2;
    t.ramp_slopes = {0, 0, 1e16, 0.5};
    t.ramp_features = {NO_FEATURE, NO_FEATURE, 0, NO_FEATURE};
    t.leaf_pair_slopes = {0.0, 0.25};
    t.leaf_pair_features = {NO_FEATURE, NO_FEATURE, 0, 2};
    t.quad_n_interactions = 1;
    t.quad_pairs = {{0, 0}};
    t.quad_slopes = {0.0, -2.5e15};
    // Row 0: ramp 1e16 * 2, pair 0.25 * 2 * 4 = 2, quad -2.5e15 * 2 * 2 = -1e16:
    // (2e16 + 2) rounds back to 2e16, so the order ramp, pair, quad gives
    // 1e16, where adding the pair term last would give 1e16 + 2.
    static_assert((2e16 + 2.0) + -1e16 != (2e16 + -1e16) + 2.0);
    EXPECT_EQ(eval_leaf_terms(t, 1, bins.data(), bins.size(), 2, 0), 1e16);
    // Row 1: the ramp bin 5 (5e16), pair 0.25 * 5 * 1, quad -2.5e15 * 25.
    EXPECT_EQ(eval_leaf_terms(t, 1, bins.data(), bins.size(), 2, 1), (5e16 + 1.25) + -6.25e16);
    // A row at the stride is outside the matrix.
    EXPECT_EQ(eval_leaf_terms(t, 1, bins.data(), bins.size(), 2, 2), 0.0);

    // A missing bin removes only the terms that use it.
    t.ramp_features = {NO_FEATURE, NO_FEATURE, 1, NO_FEATURE};  // feature 1: row 1 missing
    t.quad_slopes = {0.0, 1.0};
    EXPECT_EQ(eval_leaf_terms(t, 1, bins.data(), bins.size(), 2, 1), 1.25 + 25.0);
    // A bin index at or past the matrix length removes the term too.
    t.leaf_pair_features = {NO_FEATURE, NO_FEATURE, 0, 7};
    EXPECT_EQ(eval_leaf_terms(t, 1, bins.data(), bins.size(), 2, 1), 25.0);
    // Short term vectors switch their term off instead of reading past them.
    t.ramp_features = {NO_FEATURE, NO_FEATURE, 0};
    t.quad_slopes = {1.0};
    t.leaf_pair_features = {0, 2, 0};
    EXPECT_EQ(eval_leaf_terms(t, 1, bins.data(), bins.size(), 2, 1), 0.0);
    t.ramp_features = {NO_FEATURE, NO_FEATURE, 0, 0};
    t.ramp_slopes = {1.0, 1.0, 2.0};  // shorter than the features
    EXPECT_EQ(eval_leaf_terms(t, 1, bins.data(), bins.size(), 2, 1), 0.0);
}
