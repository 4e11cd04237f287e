/*
 * Checks quantile edge selection and the batch binning kernel against simpler reference results.
 * Hand-worked cases pin the edges of short samples, then seeded random samples require
 * quantile_edges_unsorted to agree with quantile_edges run on a sorted copy. The last test
 * compares bin_numeric_values with numeric_bin value by value. Edge comparisons are exact, with no
 * tolerance.
 */
#include "data/quantile_edges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "data/bin_rule.hpp"

namespace korvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> iota_values(int from, int to) {
    std::vector<double> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST(QuantileEdges, QuantileEdgeExamples) {
    struct Case {
        std::vector<double> sorted;
        uint64_t bins;
        std::vector<double> edges;
    };
    std::vector<double> zeros_ones(90, 0.0);
    zeros_ones.insert(zeros_ones.end(), 10, 1.0);
    // The expected edges fit 0-based picks at floor(k * n / bins), capped at the last entry, with
    // repeats dropped. For 1 to 10 in 4 bins, positions 2, 5, 7 and 9 hold 3, 6, 8 and 10. An
    // empty sample still yields one edge, and 0 bins act like 1.
    const std::vector<Case> cases = {
        {iota_values(1, 10), 4, {3, 6, 8, 10}},
        {{}, 16, {0.0}},
        {{2.5, 2.5, 2.5}, 16, {2.5}},
        {{1, 2, 3}, 0, {3}},
        {{1, 2, 3}, 1, {3}},
        {zeros_ones, 8, {0, 1}},
        {iota_values(1, 10), 256, iota_values(1, 10)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quantile_edges(c.sorted, c.bins), c.edges) << c.bins;
        std::vector<double> shuffled(c.sorted.rbegin(), c.sorted.rend());
        EXPECT_EQ(quantile_edges_unsorted(shuffled, c.bins), c.edges) << c.bins;
    }
}

// The selection path must pick exactly the order statistics a full sort
// gives, over sizes on both sides of the sort/select switch.
TEST(QuantileEdges, SelectedEdgesMatchSortedEdges) {
    std::mt19937_64 rng(7);
    for (std::size_t m : {1u, 2u, 17u, 300u, 5000u, 40000u, 70000u, 250000u}) {
        for (uint64_t bins : {2u, 3u, 32u, 255u, 256u, 4096u}) {
            for (int repeats : {0, 1}) {
                std::vector<double> v(m);
                std::normal_distribution<double> normal;
                // Rounding leaves a few dozen distinct integers at most, so large samples pick the
                // same value repeatedly and duplicate edges must collapse alike on both paths.
                for (double& x : v) x = repeats ? std::round(normal(rng) * 4) : normal(rng);
                if (m == 70000) std::sort(v.begin(), v.end());  // a patterned sample
                std::vector<double> sorted = v;
                std::sort(sorted.begin(), sorted.end());
                EXPECT_EQ(quantile_edges_unsorted(v, bins), quantile_edges(sorted, bins))
                    << m << " values, " << bins << " bins";
            }
        }
    }
}

// The branch-free kernel against the plain rule, over edge counts around
// the powers of two and values on, between and outside the edges.
TEST(QuantileEdges, FastNumericBinsMatchTheRule) {
    std::mt19937_64 rng(9);
    std::normal_distribution<double> normal;
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 31u, 32u, 33u, 255u, 256u, 300u}) {
        std::vector<double> edges;
        // Edges lie 2 apart, for example -3, -1, 1 for n = 3, so e + 0.5 falls strictly between
        // neighbours, or past the last edge.
        for (std::size_t i = 0; i < n; ++i) edges.push_back(double(i) * 2.0 - double(n));
        std::vector<double> values = {NaN, -INFINITY, INFINITY, -1e9, 1e9};
        for (double e : edges) {
            values.push_back(e);
            values.push_back(e + 0.5);
            values.push_back(std::nextafter(e, -INFINITY));
        }
        // Scaling by n matches the spread of the edges, so draws land both among them and outside.
        for (int i = 0; i < 200; ++i) values.push_back(normal(rng) * double(n));
        std::vector<uint16_t> fast(values.size());
        bin_numeric_values(values, edges, fast);
        for (std::size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(fast[i], numeric_bin(values[i], edges)) << n << " edges, value " << values[i];
    }
}

}  // namespace
}  // namespace korvane
