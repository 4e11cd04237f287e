#include "tree/monotone_order.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tree/traverse_binned.hpp"
#include "tree_fixtures.hpp"

namespace korvane {
namespace {

constexpr uint16_t kBins = 12;

// The leaf value of each bin of `feature` with the other features at `row`.
std::vector<double> along(const DecisionTree& t, std::vector<uint16_t> row, uint64_t feature) {
    std::vector<double> out;
    for (uint16_t b = 0; b < kBins; ++b) {
        row[feature] = b;
        out.push_back(t.values[find_leaf_bin_matrix(t, row, 1, 0)]);
    }
    return out;
}

// The largest step of `values` against `sign`.
double worst_step(const std::vector<double>& values, int sign) {
    double worst = 0.0;
    for (std::size_t i = 1; i < values.size(); ++i) worst = std::max(worst, -sign * (values[i] - values[i - 1]));
    return worst;
}

// Root on feature 0 at bin 5, each child on feature 0 again: the lower
// subtree's upper leaf (3) passes the upper subtree's lower leaf (2),
// though each split alone is in order.
DecisionTree nested_same_feature() {
    NodeArrays a = node_arrays_with_capacity(7);
    push_leaf_node(a);
    const auto [l, r] = apply_split_candidate(a, 0, testing::numeric_candidate(0, 5, true), 2.25);
    const auto [ll, lr] = apply_split_candidate(a, l, testing::numeric_candidate(0, 2, true), 1.5);
    const auto [rl, rr] = apply_split_candidate(a, r, testing::numeric_candidate(0, 8, true), 3.0);
    DecisionTree t = into_decision_tree(std::move(a));
    t.values[ll] = 0.0, t.values[lr] = 3.0, t.values[rl] = 2.0, t.values[rr] = 4.0;
    return t;
}

TEST(MonotoneOrder, NestedSplitsOnOneFeatureAreBoundedAtTheirMidpoints) {
    DecisionTree t = nested_same_feature();
    const std::vector<bool> categorical(1, false);
    const std::vector<int8_t> up{1};
    ASSERT_GT(worst_step(along(t, {0}, 0), 1), 0.5);
    EXPECT_TRUE(keep_monotone_order(t, up, categorical));
    // Root midpoint between the lower side's highest leaf (3) and the upper
    // side's lowest (2): 2.5; the lower subtree's upper leaf
    // stops there, the upper subtree's lower leaf starts there.
    const std::vector<double> expected{0.0, 0.0, 0.0, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 4.0, 4.0, 4.0};
    EXPECT_EQ(along(t, {0}, 0), expected);
    // Already in order: a second pass moves nothing.
    const std::vector<double> before = t.values;
    EXPECT_FALSE(keep_monotone_order(t, up, categorical));
    EXPECT_EQ(t.values, before);
}

TEST(MonotoneOrder, FreeFeaturesAndCategoricalOnesLeaveTheTreeAlone) {
    const DecisionTree original = nested_same_feature();
    struct Case {
        std::vector<int8_t> monotone;
        std::vector<bool> categorical;
    };
    for (const Case& c : {Case{{}, {false}}, Case{{0}, {false}}, Case{{0, 1}, {false, false}},
                          Case{{1}, {true}}}) {
        DecisionTree t = original;
        EXPECT_FALSE(keep_monotone_order(t, c.monotone, c.categorical));
        EXPECT_EQ(t.values, original.values);
    }
}

struct RandomCase {
    uint32_t depth;
    uint32_t seed;
};

class MonotoneOrderRandom : public ::testing::TestWithParam<RandomCase> {};

// Random trees over three features (+1, -1, free) with random values: after
// the pass, every row's path along each constrained feature is in order,
// whatever the other features hold.
TEST_P(MonotoneOrderRandom, EveryRowIsInOrderAlongEachConstrainedFeature) {
    const RandomCase rc = GetParam();
    DecisionTree t = testing::numeric_tree(rc.depth, 3, kBins, rc.seed);
    std::mt19937 rng(rc.seed + 100);
    std::normal_distribution<double> value(0.0, 1.0);
    for (double& v : t.values) v = value(rng);
    const std::vector<int8_t> monotone{1, -1, 0};
    const std::vector<bool> categorical(3, false);
    keep_monotone_order(t, monotone, categorical);
    std::uniform_int_distribution<int> bin(0, kBins - 1);
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<uint16_t> row(3);
        for (auto& b : row) b = static_cast<uint16_t>(bin(rng));
        EXPECT_EQ(worst_step(along(t, row, 0), 1), 0.0);
        EXPECT_EQ(worst_step(along(t, row, 1), -1), 0.0);
    }
    const std::vector<double> after = t.values;
    EXPECT_FALSE(keep_monotone_order(t, monotone, categorical));
    EXPECT_EQ(t.values, after);
}

INSTANTIATE_TEST_SUITE_P(Trees, MonotoneOrderRandom,
                         ::testing::Values(RandomCase{2, 1}, RandomCase{3, 2}, RandomCase{4, 3}, RandomCase{5, 4},
                                           RandomCase{6, 5}, RandomCase{6, 6}));

}  // namespace
}  // namespace korvane
