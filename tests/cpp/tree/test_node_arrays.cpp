/*
 * Checks how a tree is built node by node and that its stored splits route rows as the candidates
 * they came from. A NodeArrays gets its root from push_leaf_node, each split then turns an
 * existing leaf into an inner node and appends two leaves, and into_decision_tree finishes the
 * result. The first tests read the columns directly: sizes, numbering, and what a split writes or
 * leaves alone. The SplitGoesLeft tests compare split_goes_left, which judges a candidate before
 * it is stored, with a walk of the finished tree, and then pin down the edge rules by hand-set
 * bins.
 */
#include "tree/node_arrays.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tree/traverse_binned.hpp"
#include "tree/tree_fixtures.hpp"

using namespace korvane;
using namespace korvane::testing;

TEST(NodeArrays, FinishedTreeKeepsOnlyItsNodes) {
    // Room for a depth-12 tree, three nodes used: the finished tree must not
    // keep the reservation (a model of many small trees would pay for it).
    NodeArrays a = node_arrays_with_capacity(8192);
    // The root has to exist before the first split, which rewrites a node already there.
    push_leaf_node(a);
    apply_split_candidate(a, 0, numeric_candidate(0, 3, true), 0.5);
    DecisionTree t = into_decision_tree(std::move(a));
    EXPECT_EQ(t.split_features.capacity(), 3u);
    EXPECT_EQ(t.values.capacity(), 3u);
    EXPECT_EQ(t.node_h_sum.capacity(), 3u);
    // Two oblique slots per node, so three nodes need six.
    EXPECT_EQ(t.oblique_features.capacity(), 6u);
    EXPECT_EQ(t.cat_left_masks.capacity(), 3u);
    EXPECT_LE(t.missing_goes_left.capacity(), 64u);  // one word of bits
}

TEST(NodeArrays, NumberingAppendsChildrenInPairs) {
    NodeArrays a = node_arrays_with_capacity(8);
    EXPECT_EQ(a.split_features.capacity(), 8u);
    EXPECT_GE(a.oblique_features.capacity(), 16u);
    EXPECT_EQ(push_leaf_node(a), 0u);

    // A lone root is a leaf that every row reaches.
    {
        // Passed without std::move, because the test goes on growing the same arrays below.
        DecisionTree single = into_decision_tree(a);
        EXPECT_EQ(single.split_features.size(), 1u);
        BinnedData d = random_binned(20, 2, 10, 0.2, 1);
        for (uint64_t r = 0; r < d.n_rows; ++r) EXPECT_EQ(find_leaf_binned(single, d, r), 0u);
    }

    auto [l0, r0] = set_node_split(a, 0, 1, 5, 0.25, false, false, false, {}, {NO_FEATURE, NO_FEATURE},
                                   {0.0f, 0.0f}, 0.0f);
    EXPECT_EQ(l0, 1u);
    EXPECT_EQ(r0, 2u);
    // Splits the right child and leaves node 1 a leaf, so the new pair gets the next free numbers,
    // 3 and 4, and not positions computed from the parent's number.
    auto [l2, r2] = apply_split_candidate(a, 2, numeric_candidate(0, 3, true), -1.5);
    EXPECT_EQ(l2, 3u);
    EXPECT_EQ(r2, 4u);

    DecisionTree t = into_decision_tree(std::move(a));
    ASSERT_EQ(t.split_features.size(), 5u);
    // A child of 0 means no child. It cannot be mistaken for a link, as node 0 is the root and
    // nobody's child.
    EXPECT_EQ(t.left_children, (std::vector<uint32_t>{1, 0, 3, 0, 0}));
    EXPECT_EQ(t.right_children, (std::vector<uint32_t>{2, 0, 4, 0, 0}));
    EXPECT_EQ(t.split_features, (std::vector<uint32_t>{1, LEAF_FEATURE, 0, LEAF_FEATURE, LEAF_FEATURE}));
    EXPECT_EQ(t.split_bins, (std::vector<uint16_t>{5, 0, 3, 0, 0}));
    EXPECT_EQ(t.values, (std::vector<double>{0.25, 0.0, -1.5, 0.0, 0.0}));
    EXPECT_FALSE(t.missing_goes_left[0]);
    // Node 1 was never split and holds the true that a new leaf starts with; node 0 shows that a
    // split overwrites it.
    EXPECT_TRUE(t.missing_goes_left[1]);
    // Every per-node column has one entry per node, the oblique ones two.
    EXPECT_EQ(t.oblique_features.size(), 10u);
    EXPECT_EQ(t.oblique_weights.size(), 10u);
    for (auto* n : {&t.oblique_thresholds}) EXPECT_EQ(n->size(), 5u);
    EXPECT_EQ(t.cat_lookups.size(), 5u);
    EXPECT_EQ(t.node_h_sum.size(), 5u);
    EXPECT_EQ(t.node_count.size(), 5u);
    // NO_FEATURE in this column marks a node without a categorical pair split.
    EXPECT_EQ(t.cat_pair_feat2, std::vector<uint32_t>(5, NO_FEATURE));
    EXPECT_EQ(t.cat_pair_bucket_map_a.size(), 5u);
    EXPECT_EQ(t.cat_pair_k_buckets.size(), 5u);
    // No leaf terms yet.
    EXPECT_EQ(t.ramp_k, 1u);
    EXPECT_EQ(t.quad_n_interactions, 0u);
    EXPECT_TRUE(t.ramp_slopes.empty() && t.ramp_features.empty() && t.leaf_pair_slopes.empty() &&
                t.leaf_pair_features.empty() && t.quad_slopes.empty() && t.quad_pairs.empty());
}

TEST(NodeArrays, SetNodeSplitKeepsLookupsAndCounts) {
    NodeArrays a = node_arrays_with_capacity(4);
    push_leaf_node(a);
    // The sum, the count and the lookup are set while the node is still a leaf, and the split must
    // not reset them.
    a.node_h_sum[0] = 7.0;
    a.node_count[0] = 12;
    a.cat_lookups[0] = CatLookup{};
    auto c = oblique_candidate(2, 3, 0.5f, -1.25f, 4.0f, false);
    apply_split_candidate(a, 0, c, 0.0);
    EXPECT_EQ(a.node_h_sum[0], 7.0);
    EXPECT_EQ(a.node_count[0], 12u);
    EXPECT_TRUE(a.cat_lookups[0].has_value());
    EXPECT_TRUE(a.is_oblique_split[0]);
    // Node n keeps its two oblique features and weights at 2n and 2n + 1, so the root uses entries
    // 0 and 1.
    EXPECT_EQ(a.oblique_features[0], 2u);
    EXPECT_EQ(a.oblique_features[1], 3u);
    EXPECT_EQ(a.oblique_weights[1], -1.25f);
    EXPECT_EQ(a.oblique_thresholds[0], 4.0f);
}

TEST(NodeArrays, CatPairCandidateLeavesAxisColumnsClear) {
    NodeArrays a = node_arrays_with_capacity(4);
    push_leaf_node(a);
    auto c = cat_pair_candidate(1, 2, 3, cycling_buckets(10, 3), cycling_buckets(10, 3), 0x1A5, false);
    // A pair split uses neither a bin nor a single-feature mask. Both are filled in here to show
    // that they do not reach the stored columns, where they would make the node look like another
    // kind of split.
    c.bin = 9;
    c.cat_left_mask = {0xFF};
    apply_split_candidate(a, 0, c, 2.0);
    EXPECT_EQ(a.split_features[0], 1u);
    EXPECT_EQ(a.split_bins[0], 0u);
    EXPECT_FALSE(a.is_cat_split[0]);
    EXPECT_FALSE(a.is_oblique_split[0]);
    EXPECT_TRUE(a.cat_left_masks[0].empty());
    EXPECT_EQ(a.cat_pair_feat2[0], 2u);
    EXPECT_EQ(a.cat_pair_k_buckets[0], 3u);
    EXPECT_EQ(a.cat_pair_cell_mask[0], 0x1A5u);
    EXPECT_EQ(a.cat_pair_bucket_map_a[0].size(), 10u);
    EXPECT_EQ(a.values[0], 2.0);
    EXPECT_FALSE(a.missing_goes_left[0]);
    EXPECT_EQ(a.left_children[0], 1u);
    EXPECT_EQ(a.right_children[0], 2u);
}

namespace {

struct KindCase {
    std::string name;
    SplitCandidate candidate;
};

// Builds each kind twice, with missing bins going left (_ml) and right (_mr). The name prefixes
// matter: the test below uses them to pick out kinds that need not send rows both ways.
std::vector<KindCase> every_kind() {
    std::vector<KindCase> cases;
    for (bool ml : {true, false}) {
        std::string m = ml ? "_ml" : "_mr";
        cases.push_back({"numeric" + m, numeric_candidate(1, 40, ml)});
        // 99 is the top bin of the test data, so every row with a bin goes left and at most the
        // missing ones go right.
        cases.push_back({"numeric_top" + m, numeric_candidate(0, 99, ml)});
        // Bits of bins 3, 64..70 and 99: two words, bins beyond go right.
        cases.push_back({"categorical" + m,
                         categorical_candidate(2, {0x8ull, 0x7Full | (1ull << 35)}, ml)});
        // One-word mask: every bin from 64 up goes right.
        cases.push_back({"categorical_short" + m, categorical_candidate(3, {~0ull}, ml)});
        // An interval split is a run of bins in the mask.
        cases.push_back({"interval" + m, categorical_candidate(0, {0xFFFF0000ull}, ml)});
        // With bins 40 and 16 the sum is 20 - 12 = 8, at most 10, so left; with 40 and 8 it is 14,
        // so right.
        cases.push_back({"oblique_two" + m, oblique_candidate(0, 3, 0.5f, -0.75f, 10.0f, ml)});
        // The threshold lies between two bins: 40 * 1.5 = 60 goes left, 41 * 1.5 = 61.5 right.
        cases.push_back({"oblique_one" + m, oblique_candidate(1, NO_FEATURE, 1.5f, 0.0f, 60.5f, ml)});
        cases.push_back({"oblique_none" + m, oblique_candidate(NO_FEATURE, 1, 1.0f, 1.0f, 5.0f, ml)});
        // With k = 4, buckets 1 and 2 give cell 1 * 4 + 2 = 6, and bit 6 of 0xA5C3 is set, so such
        // a row goes left.
        cases.push_back({"cat_pair" + m, cat_pair_candidate(1, 2, 4, cycling_buckets(100, 4),
                                                            cycling_buckets(100, 4), 0xA5C3, ml)});
        // Bins past the bucket maps, k = 0 and cells of 64 and more: undecided.
        cases.push_back({"cat_pair_short_maps" + m,
                         cat_pair_candidate(0, 3, 3, cycling_buckets(50, 3), cycling_buckets(30, 3),
                                            0x0F5, ml)});
        cases.push_back({"cat_pair_k0" + m, cat_pair_candidate(0, 3, 0, cycling_buckets(100, 3),
                                                               cycling_buckets(100, 3), ~0ull, ml)});
        // Nine buckets a side make cells 0 to 80, more than a 64-bit mask covers: buckets 7 and 1
        // already give cell 64.
        cases.push_back({"cat_pair_wide" + m,
                         cat_pair_candidate(2, 1, 9, cycling_buckets(100, 9), cycling_buckets(100, 9),
                                            0x5555555555555555ull, ml)});
    }
    return cases;
}

}  // namespace

TEST(SplitGoesLeft, AgreesWithTheStoredTreeForEveryKind) {
    // Four features, because the candidates name columns 0 to 3.
    BinnedData d = random_binned(500, 4, 100, 0.15, 7);
    for (const auto& kc : every_kind()) {
        SCOPED_TRACE(kc.name);
        NodeArrays a = node_arrays_with_capacity(3);
        push_leaf_node(a);
        apply_split_candidate(a, 0, kc.candidate, 0.0);
        DecisionTree t = into_decision_tree(std::move(a));
        uint64_t n_left = 0;
        for (uint64_t r = 0; r < d.n_rows; ++r) {
            bool left = split_goes_left(kc.candidate, d, r);
            n_left += left;
            // The tree has a single split, so a walk ends in leaf 1 on the left or leaf 2 on the
            // right.
            ASSERT_EQ(find_leaf_binned(t, d, r), left ? 1u : 2u) << "row " << r;
        }
        // Keep the comparison honest: most kinds send rows both ways.
        if (kc.name.rfind("oblique_none", 0) != 0 && kc.name.rfind("cat_pair_k0", 0) != 0 &&
            kc.name.rfind("numeric_top", 0) != 0) {
            EXPECT_GT(n_left, 0u);
            EXPECT_LT(n_left, d.n_rows);
        }
    }
}

TEST(SplitGoesLeft, EdgeRules) {
    BinnedData d = random_binned(4, 4, 1, 0.0, 1);  // every bin 0
    // Column 0 now holds 5, 6, missing and 70 for rows 0 to 3; the other columns stay at bin 0.
    set_bin(d, 0, 0, 5);
    set_bin(d, 1, 0, 6);
    set_bin(d, 2, 0, MISSING_BIN);
    set_bin(d, 3, 0, 70);
    // Numeric threshold 5: bin 5 left, 6 right, missing by direction.
    EXPECT_TRUE(split_goes_left(numeric_candidate(0, 5, false), d, 0));
    // The missing direction is set against the expected side here, so the answer can only come
    // from comparing the bins.
    EXPECT_FALSE(split_goes_left(numeric_candidate(0, 5, true), d, 1));
    EXPECT_TRUE(split_goes_left(numeric_candidate(0, 5, true), d, 2));
    EXPECT_FALSE(split_goes_left(numeric_candidate(0, 5, false), d, 2));
    // Bin 70 past a one-word mask goes right even with every bit set.
    EXPECT_FALSE(split_goes_left(categorical_candidate(0, {~0ull}, true), d, 3));
    // Bin 70 is bit 70 - 64 = 6 of the second word.
    EXPECT_TRUE(split_goes_left(categorical_candidate(0, {~0ull, 1ull << 6}, false), d, 3));
    // Oblique with one feature: 5 * 2.0 <= 10 left, 6 * 2.0 right.
    EXPECT_TRUE(split_goes_left(oblique_candidate(0, NO_FEATURE, 2.0f, 0.0f, 10.0f, false), d, 0));
    EXPECT_FALSE(split_goes_left(oblique_candidate(0, NO_FEATURE, 2.0f, 0.0f, 10.0f, true), d, 1));
    EXPECT_TRUE(split_goes_left(oblique_candidate(0, NO_FEATURE, 2.0f, 0.0f, 10.0f, true), d, 2));
    // Oblique with a missing second bin follows the missing direction.
    set_bin(d, 0, 1, MISSING_BIN);
    // With its former bin 0 in column 1 this row would sum to 10, far below 100, and go left; the
    // missing bin alone turns it right.
    EXPECT_FALSE(split_goes_left(oblique_candidate(0, 1, 2.0f, 1.0f, 100.0f, false), d, 0));
    // Cat pair: cell = 1 * 2 + 0 = 2 with k = 2.
    set_bin(d, 0, 2, 1);
    set_bin(d, 0, 3, 0);
    auto pair = cat_pair_candidate(2, 3, 2, {0, 1}, {0, 1}, 1ull << 2, false);
    EXPECT_TRUE(split_goes_left(pair, d, 0));
    // The cell is still 2, but its bit is now clear, which sends the row right.
    pair.cat_pair_cell_mask = 0;
    EXPECT_FALSE(split_goes_left(pair, d, 0));
    // The mask stays at zero from the step above, so going left below can only come from the
    // missing direction, which decides once the bin has no bucket.
    pair.missing_goes_left = true;
    pair.cat_pair_bucket_map_a = {0};  // bin 1 past the map
    EXPECT_TRUE(split_goes_left(pair, d, 0));
}
