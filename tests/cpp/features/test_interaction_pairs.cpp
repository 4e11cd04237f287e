#include "features/interaction_pairs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace korvane {
namespace {

// A tree of parallel arrays from (split feature or -1 for a leaf, left, right) nodes.
DecisionTree tree_of(std::initializer_list<std::array<int, 3>> nodes) {
    DecisionTree t;
    for (const auto& n : nodes) {
        t.split_features.push_back(n[0] < 0 ? LEAF_FEATURE : uint32_t(n[0]));
        t.left_children.push_back(uint32_t(n[1]));
        t.right_children.push_back(uint32_t(n[2]));
        t.values.push_back(0.0);
    }
    return t;
}

U64PairList pairs_of(const std::vector<ScoredPair>& s) {
    U64PairList out;
    for (const ScoredPair& p : s) out.emplace_back(p.a, p.b);
    return out;
}

TEST(InteractionPairs, ScoredOrderIsScoreThenIndices) {
    std::vector<ScoredPair> pairs = {{2, 3, 1.0}, {0, 5, 2.0}, {1, 4, 1.0}, {0, 9, 1.0}, {0, 7, 1.0}};
    sort_scored_pairs(pairs);
    EXPECT_EQ(pairs_of(pairs), (U64PairList{{0, 5}, {0, 7}, {0, 9}, {1, 4}, {2, 3}}));
}

TEST(InteractionPairs, TreeStatisticsCountParentChildEdgesOfDifferentFeatures) {
    // Tree 1: root 0 -> (1 on the left, 0 on the right); node 1 -> 2 on the left.
    // Tree 2: root 1 -> 0 on the left; a leaf root adds nothing.
    const std::vector<DecisionTree> trees = {
        tree_of({{0, 1, 2}, {1, 3, 4}, {0, 5, 6}, {2, 7, 8}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0},
                 {-1, 0, 0}}),
        tree_of({{1, 1, 2}, {0, 3, 4}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}}),
        tree_of({{-1, 0, 0}}),
    };
    const TreePairStats s = tree_pair_statistics(trees, 4);
    EXPECT_EQ(s.split_counts, (std::vector<uint64_t>{3, 2, 1, 0}));
    // (0, 1) twice (once per tree), (1, 2) once; 0 under 0 adds nothing.
    ASSERT_EQ(s.pair_weights.size(), 2u);
    EXPECT_EQ(pairs_of(s.pair_weights), (U64PairList{{0, 1}, {1, 2}}));
    EXPECT_EQ(s.pair_weights[0].score, 2.0);
    EXPECT_EQ(s.pair_weights[1].score, 1.0);

    // Score w * sqrt(count_a * count_b); a pair with a feature outside the
    // candidates never scores.
    const std::vector<uint64_t> all = {0, 1, 2};
    const std::vector<ScoredPair> scored = score_tree_pairs(s, all);
    ASSERT_EQ(scored.size(), 2u);
    EXPECT_DOUBLE_EQ(scored[0].score, 2.0 * std::sqrt(6.0));
    EXPECT_DOUBLE_EQ(scored[1].score, std::sqrt(2.0));
    const std::vector<uint64_t> some = {0, 2};
    EXPECT_TRUE(score_tree_pairs(s, some).empty());
}

TEST(InteractionPairs, MergeTakesHalfFromTheScreenThenFillsFromTheTrees) {
    const std::vector<ScoredPair> screen = {{0, 1, 0.9}, {2, 3, 0.5}, {4, 5, 0.4}, {6, 7, 0.3}};
    const std::vector<ScoredPair> trees = {{2, 3, 9.0}, {0, 1, 8.0}, {1, 2, 7.0}, {3, 4, 6.0}, {5, 6, 5.0}};
    struct Case {
        uint64_t k;
        U64PairList expected;
    };
    const Case cases[] = {
        // k = 1: one screen pair looked at, the list is full.
        {1, {{0, 1}}},
        // k = 4: two screen pairs, then tree pairs not yet taken.
        {4, {{0, 1}, {2, 3}, {1, 2}, {3, 4}}},
        // k = 6: three screen pairs; (2, 3) and (0, 1) are not taken twice.
        {6, {{0, 1}, {2, 3}, {4, 5}, {1, 2}, {3, 4}, {5, 6}}},
        {20, {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {1, 2}, {3, 4}, {5, 6}}},
    };
    for (const Case& c : cases) EXPECT_EQ(merge_numeric_pairs(screen, trees, c.k), c.expected) << c.k;
    EXPECT_EQ(merge_numeric_pairs({}, trees, 2), (U64PairList{{2, 3}, {0, 1}}));
}

TEST(InteractionPairs, AtMostEightCategoricalPairs) {
    std::vector<ScoredPair> scored;
    for (uint64_t i = 0; i < 30; ++i) scored.push_back({i, i + 1, 30.0 - double(i)});
    EXPECT_EQ(pick_categorical_pairs(scored, 20).size(), 8u);
    EXPECT_EQ(pick_categorical_pairs(scored, 3), (U64PairList{{0, 1}, {1, 2}, {2, 3}}));
    EXPECT_TRUE(pick_categorical_pairs({}, 10).empty());
}

// Rows whose target is x0 * x1 plus noise; the other columns are noise.
struct ScreenRows {
    std::vector<double> x, y;
};
ScreenRows product_rows(uint64_t n, uint64_t f, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd;
    ScreenRows r{std::vector<double>(n * f), std::vector<double>(n)};
    for (double& v : r.x) v = nd(rng);
    for (uint64_t i = 0; i < n; ++i) r.y[i] = r.x[i * f] * r.x[i * f + 1] + 0.1 * nd(rng);
    return r;
}

TEST(InteractionPairs, ScreenFindsAPlantedProductAndSkipsOutsideItsRange) {
    ScreenRows r = product_rows(400, 4, 3);
    const std::vector<uint64_t> c4 = {0, 1, 2, 3};
    std::vector<ScoredPair> s = correlation_screen(r.x, r.y, 400, 4, c4);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].a, 0u);
    EXPECT_EQ(s[0].b, 1u);
    EXPECT_GT(s[0].score, 0.5);
    // Non-finite values are skipped, not propagated.
    r.x[5 * 4] = NAN;
    r.x[7 * 4 + 1] = INFINITY;
    r.y[9] = NAN;
    s = correlation_screen(r.x, r.y, 400, 4, c4);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(pairs_of({s[0]}), (U64PairList{{0, 1}}));
    EXPECT_TRUE(std::isfinite(s[0].score));

    // 63 rows, a single candidate or 129 candidates: no screen.
    const ScreenRows small = product_rows(63, 4, 4);
    EXPECT_TRUE(correlation_screen(small.x, small.y, 63, 4, c4).empty());
    const ScreenRows enough = product_rows(64, 4, 4);
    EXPECT_FALSE(correlation_screen(enough.x, enough.y, 64, 4, c4).empty());
    const std::vector<uint64_t> one = {0};
    EXPECT_TRUE(correlation_screen(r.x, r.y, 400, 4, one).empty());
    const ScreenRows wide = product_rows(100, 129, 5);
    std::vector<uint64_t> c129(129);
    for (uint64_t i = 0; i < 129; ++i) c129[i] = i;
    EXPECT_TRUE(correlation_screen(wide.x, wide.y, 100, 129, c129).empty());
    c129.pop_back();
    EXPECT_FALSE(correlation_screen(wide.x, wide.y, 100, 129, c129).empty());
}

TEST(InteractionPairs, ScreenKeepsOnlyPairsThatLiftInBothHalves) {
    // y = x0 alone: the product never beats its better factor.
    ScreenRows r = product_rows(400, 3, 6);
    for (uint64_t i = 0; i < 400; ++i) r.y[i] = r.x[i * 3];
    const std::vector<uint64_t> c = {0, 1, 2};
    EXPECT_TRUE(correlation_screen(r.x, r.y, 400, 3, c).empty());
}

}  // namespace
}  // namespace korvane
