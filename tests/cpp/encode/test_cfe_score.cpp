/*
 * Checks how column tuples are scored and ranked. Rows with equal keys form a group, and
 * score_cfe_tuple adds (sum - count * prior)^2 / (count + 20) over the groups, then divides by
 * (ln(groups) + 1)^0.539, so more groups lower the score. cfe_score_tuples_par does this for a
 * list of tuples, and best_positive_tuples ranks the results. Several comparisons are exact, so
 * the order in which floating-point terms are added is part of what is tested.
 */
#include "encode/cfe_score.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "cfe_fixture.hpp"
#include "encode/cfe_tuple_keys.hpp"

namespace korvane {
namespace {

std::vector<int64_t> keys_of(const std::vector<double>& column) {
    const std::vector<uint64_t> tuple = {0};
    return cfe_tuple_keys(column, column.size(), 1, tuple);
}

// A row of weight k scores as k copies of itself; a row of weight 0, with
// its own key or any target, as no row at all.
TEST(CfeScore, WeightsCountAsRepeatedRows) {
    // The total weight is 10 and the weighted target sum 4, so both calls use a prior of 0.4. The
    // row with value 9 has weight 0 and a key of its own: counted as a group, it would raise the
    // group count from 3 to 4 and lower the score through the divisor.
    const std::vector<double> column = {1, 2, 1, 3, 2, 9, 1, 3};
    const std::vector<double> y = {1, 0, 0, 1, 1, 1, 1, 0}, w = {2, 1, 3, 1, 0, 0, 1, 2};
    std::vector<double> dup_column, dup_y, targets;
    double total = 0.0, sum = 0.0;
    for (std::size_t r = 0; r < y.size(); ++r) {
        // With weights, the targets are passed already multiplied by them; the weights themselves
        // only stand in for the row counts.
        targets.push_back(w[r] * y[r]);
        total += w[r], sum += w[r] * y[r];
        for (int k = 0; k < int(w[r]); ++k) dup_column.push_back(column[r]), dup_y.push_back(y[r]);
    }
    const std::vector<double> prior = {sum / total};
    EXPECT_NEAR(score_cfe_tuple(keys_of(column), targets, 1, prior, 20.0, w),
                score_cfe_tuple(keys_of(dup_column), dup_y, 1, prior, 20.0), 1e-12);
}

TEST(CfeScore, ScoreOfKnownGroupings) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::vector<double> column, targets;
        double score;
    };
    // With a prior of 0.5, two groups of 2 rows expect a sum of 1 each; their sums are 2 and 0, so
    // both deviate by 1 and add 1/22. One group of 4 with sum 2 deviates by 0. With all rows
    // missing there are no groups and ln(0) is not finite, so the 0 is a rule of its own.
    const Case cases[] = {
        // 2/22 / (ln 2 + 1)^0.539
        {"two groups", {1, 1, 2, 2}, {1, 1, 0, 0}, 0.06844486405025077},
        {"missing rows leave the groups", {1, nan, 1, 2, nan, 2}, {1, 0, 1, 0, 1, 0}, 0.06844486405025077},
        {"one group", {4, 4, 4, 4}, {1, 1, 0, 0}, 0.0},
        {"all missing", {nan, nan}, {1, 0}, 0.0},
    };
    const std::vector<double> prior = {0.5};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(score_cfe_tuple(keys_of(c.column), c.targets, 1, prior, 20.0), c.score) << c.name;
}

TEST(CfeScore, ClassColumnsAddUp) {
    // Two one-hot classes: each class column scores like the single output.
    const std::vector<double> targets = {1, 0, 1, 0, 0, 1, 0, 1}, prior = {0.5, 0.5};
    // Targets are row-major, so class 0 has group sums 2 and 0, and class 1 has 0 and 2. The
    // divisor depends on the groups, not on the classes, hence exactly double.
    EXPECT_DOUBLE_EQ(score_cfe_tuple(keys_of({1, 1, 2, 2}), targets, 2, prior, 20.0), 2 * 0.06844486405025077);
}

// The groups' terms add up in order of first occurrence, whatever order the
// keys sort in: targets of very different sizes make any other order give
// another total. Both a few groups and many (past a small hash index).
TEST(CfeScore, GroupTermsAddUpInOrderOfFirstOccurrence) {
    std::mt19937_64 rng(9);
    for (const uint64_t levels : {50u, 30000u}) {
        const std::size_t n = 4 * levels;
        std::vector<int64_t> keys(n);
        std::vector<double> targets(n), scale(levels);
        // Scales run from 2^-30 to 2^29, so adding a small term to a large total rounds it.
        for (double& s : scale) s = std::ldexp(1.0, int(rng() % 60) - 30);
        for (std::size_t r = 0; r < n; ++r) {
            const uint64_t level = rng() % levels;
            // The multiplication scatters the levels, so sorted key order says nothing about row
            // order; the shift clears the sign bit and keeps the keys non-negative.
            keys[r] = int64_t((level * 0x9E3779B97F4A7C15ull) >> 1);
            targets[r] = scale[level] * double(rng() % 1000) / 7.0;
        }
        const std::vector<double> prior = {0.25};
        // Reference: groups numbered as they first appear.
        std::map<int64_t, std::size_t> number;
        std::vector<double> count, sums;
        for (std::size_t r = 0; r < n; ++r) {
            // count.size() is the next free group number; for a known key emplace changes nothing
            // and returns the number it already has.
            const auto [it, fresh] = number.emplace(keys[r], count.size());
            if (fresh) {
                count.push_back(0.0);
                sums.push_back(0.0);
            }
            count[it->second] += 1.0;
            sums[it->second] += targets[r];
        }
        double total = 0.0;
        for (std::size_t g = 0; g < count.size(); ++g) {
            const double dev = sums[g] - count[g] * prior[0];
            total += dev * dev / (count[g] + 20.0);
        }
        const double want = total / std::pow(std::log(double(count.size())) + 1.0, 0.539);
        EXPECT_EQ(score_cfe_tuple(keys, targets, 1, prior, 20.0), want) << levels << " levels";
    }
}

TEST(CfeScore, BestPositiveTuplesSortStablyWithNaNLast) {
    const double nan = std::nan("");
    // NaN compares false with everything and would break the ordering a sort relies on, so it
    // needs a place of its own. The tie at 0.5 keeps {0} before {3}, and 0.0 and -1.0 are dropped
    // even when the limit has room.
    std::vector<CfeCandidate> c = {{0.5, {0}}, {nan, {1}}, {2.0, {2}}, {0.5, {3}}, {0.0, {4}}, {-1.0, {5}}};
    EXPECT_EQ(best_positive_tuples(c, 10), (std::vector<std::vector<uint64_t>>{{2}, {0}, {3}}));
    EXPECT_EQ(best_positive_tuples(c, 2), (std::vector<std::vector<uint64_t>>{{2}, {0}}));
    std::vector<CfeCandidate> only_nan = {{nan, {0}}, {nan, {1}}};
    EXPECT_TRUE(best_positive_tuples(only_nan, 10).empty());
}

TEST(CfeScore, ParallelScoresComeBackInInputOrderWhateverThePool) {
    const uint64_t n = 200;
    std::vector<double> x(n * 3), y(n);
    for (uint64_t r = 0; r < n; ++r) {
        x[r * 3] = double(r % 7);
        x[r * 3 + 1] = double(r % 3);
        x[r * 3 + 2] = double((r * 13) % 11);
        y[r] = double((r % 7) % 2) + 0.1 * double(r % 3);
    }
    const std::vector<double> prior = {0.6};
    const CfeScoreContext ctx{{x, n, 3}, {y, 1, prior}, 20.0};
    const std::vector<std::vector<uint64_t>> tuples = {{0}, {1}, {2}, {0, 1}, {1, 0}, {0, 1, 2}};
    const auto score = [&] { return cfe_score_tuples_par(tuples, ctx); };
    const std::vector<CfeCandidate> one = test::on_threads(1, score), many = test::on_threads(4, score);
    ASSERT_EQ(one.size(), tuples.size());
    for (std::size_t i = 0; i < tuples.size(); ++i) {
        EXPECT_EQ(one[i].tuple, tuples[i]);
        EXPECT_EQ(one[i].score, many[i].score);
        const std::vector<int64_t> keys = cfe_tuple_keys(x, n, 3, tuples[i]);
        EXPECT_EQ(one[i].score, score_cfe_tuple(keys, y, 1, prior, 20.0));
    }
    // The keys of {0, 1} and {1, 0} differ, but their groups hold the same rows and first appear
    // in the same order, so the terms are added alike and the totals match exactly.
    EXPECT_EQ(one[3].score, one[4].score);  // the same grouping in either column order
}

}  // namespace
}  // namespace korvane
