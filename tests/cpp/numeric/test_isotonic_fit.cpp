/*
 * Checks isotonic_fit, which changes a sequence in place into a monotone one by replacing runs
 * that break the order with their weighted mean. A table fixes exact results, and random sequences
 * check the order and the preserved weighted sum.
 */
#include "numeric/isotonic_fit.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvane {
namespace {

struct IsotonicCase {
    std::vector<double> values;
    std::vector<double> weights;
    // 1 asks for a rising sequence, -1 for a falling one, and 0 switches the fit off.
    int direction;
    std::vector<double> expected;
};

class IsotonicFitCases : public ::testing::TestWithParam<IsotonicCase> {};

TEST_P(IsotonicFitCases, PoolsAdjacentViolators) {
    IsotonicCase c = GetParam();
    isotonic_fit(c.values, c.weights, c.direction);
    // Exact equality works because the pooled means are exact in binary, such as (3 * 3 + 1 * 2) /
    // 4 = 2.75.
    EXPECT_EQ(c.values, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IsotonicFitCases,
    ::testing::Values(
        IsotonicCase{{1, 3, 2, 4}, {1, 1, 1, 1}, 1, {1, 2.5, 2.5, 4}},
        IsotonicCase{{1, 3, 2, 4}, {1, 3, 1, 1}, 1, {1, 2.75, 2.75, 4}},
        IsotonicCase{{4, 2, 3, 1}, {1, 1, 1, 1}, -1, {4, 2.5, 2.5, 1}},
        IsotonicCase{{3, 2, 1}, {1, 1, 1}, 1, {2, 2, 2}},
        // Weightless entries take their run's value and move no mean.
        IsotonicCase{{0, 5, -1, 2}, {0, 1, 0, 1}, 1, {3.5, 3.5, 3.5, 3.5}},
        IsotonicCase{{1, 0, 2}, {1, 0, 1}, 1, {1, 1, 2}},
        // Direction 0 and short weights leave the values alone.
        IsotonicCase{{3, 1}, {1, 1}, 0, {3, 1}},
        IsotonicCase{{3, 1}, {1}, 1, {3, 1}}));

TEST(IsotonicFit, RandomSequencesComeOutInOrderWithTheirWeightedMean) {
    std::mt19937 rng(11);
    std::normal_distribution<double> v(0.0, 1.0);
    std::uniform_real_distribution<double> w(0.1, 2.0);
    for (int trial = 0; trial < 200; ++trial) {
        // Lengths run from 1 to 17, so single values are covered too.
        const std::size_t n = 1 + trial % 17;
        std::vector<double> values(n), weights(n);
        for (std::size_t i = 0; i < n; ++i) values[i] = v(rng), weights[i] = w(rng);
        const int direction = trial % 2 ? 1 : -1;
        double mean_before = 0.0, mean_after = 0.0;
        for (std::size_t i = 0; i < n; ++i) mean_before += weights[i] * values[i];
        isotonic_fit(values, weights, direction);
        for (std::size_t i = 0; i < n; ++i) mean_after += weights[i] * values[i];
        // Giving a run its weighted mean leaves the run's weighted sum unchanged, and so the
        // total, up to rounding.
        EXPECT_NEAR(mean_after, mean_before, 1e-9);
        for (std::size_t i = 1; i < n; ++i) EXPECT_GE(direction * (values[i] - values[i - 1]), 0.0);
    }
}

}  // namespace
}  // namespace korvane
