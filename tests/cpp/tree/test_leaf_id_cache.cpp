/*
 * Checks that the leaf ids a cache returns, with and without stored ids, equal those of
 * find_leaves_binned, for a stump and for a chain too deep for 16-bit ids.
 */
#include "tree/leaf_id_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "../multiclass/multiclass_fixtures.hpp"
#include "tree/score_update.hpp"

TEST(LeafIdCache, CachedNarrowWideAndUncachedIdsAgree) {
    // A chain of 40,000 splits has 80,001 nodes: its ids need 32 bits.
    const korvane::BinnedData d = korvane::testing::random_columns(300, 1, 60000, 5);
    const std::vector<korvane::DecisionTree> trees = {korvane::testing::stump(7, 0.1, 0.2),
                                                      korvane::testing::chain_tree(40000)};
    // The third argument of 0 turns storage off, so both ways of answering are compared.
    const korvane::LeafIdCache cached(trees, d), uncached(trees, d, 0);
    EXPECT_TRUE(cached.cached());
    EXPECT_FALSE(uncached.cached());
    std::vector<uint32_t> expected(300), a(300), b(300);
    for (uint64_t t = 0; t < trees.size(); ++t) {
        korvane::find_leaves_binned(trees[t], d, expected);
        cached.leaves_of(trees, t, d, a);
        uncached.leaves_of(trees, t, d, b);
        EXPECT_EQ(a, expected) << t;
        EXPECT_EQ(b, expected) << t;
    }
    // After the loop, a still holds the ids of the last tree, the chain.
    uint32_t largest = 0;
    for (uint32_t v : a) largest = std::max(largest, v);
    EXPECT_GT(largest, 65535u);  // ids past 16 bits come back whole
}
