/*
 * Checks SortedLookup against std::lower_bound over entry arrays chosen to strain its cells. Each
 * array is sorted, must pass accepts, and is then probed with values on and around its entries.
 * The batch call is compared with the binary search, and the single-value call with the batch
 * result. A second test covers which arrays accepts turns down.
 */
#include "data/sorted_lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace korvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Index of the first entry not less than x: 0 for x = 0.0 in {0, 0, 0}, and 3, the size, for
// 5e-324.
std::size_t plain_lower_bound(const std::vector<double>& a, double x) {
    return static_cast<std::size_t>(std::lower_bound(a.begin(), a.end(), x) - a.begin());
}

// Values on, next to, between and beyond the entries, and the special ones.
std::vector<double> probes(const std::vector<double>& a, std::mt19937_64& rng) {
    // 0.0 and -0.0 compare equal but differ in their bits, so a lookup working on bit patterns
    // must still give both the same index.
    std::vector<double> v = {NaN, -INF, INF, 0.0, -0.0, -1e308, 1e308, 5e-324, -5e-324};
    for (double e : a) {
        v.push_back(e);
        v.push_back(std::nextafter(e, -INF));
        v.push_back(std::nextafter(e, INF));
    }
    // Writing i + 1 < size keeps the empty array from wrapping around. A gap starting at -INF
    // gives a NaN midpoint, which the test skips.
    for (std::size_t i = 0; i + 1 < a.size(); ++i) v.push_back(a[i] + (a[i + 1] - a[i]) / 2);
    std::uniform_int_distribution<std::size_t> pick(0, a.empty() ? 0 : a.size() - 1);
    // The factor stays within 3e-9 of 1, giving near misses wider than one representable step.
    for (int i = 0; i < 500 && !a.empty(); ++i) v.push_back(a[pick(rng)] * (1 + 1e-9 * double(i % 7 - 3)));
    return v;
}

// Every kind of entry array the cells must survive: spread, clustered into
// one cell, repeats, spanning orders of magnitude (the bit-pattern cells), infinities at either end, ranges too wide or too
// narrow for a finite cell scale, and the smallest arrays.
TEST(SortedLookup, LowerBoundsMatchTheBinarySearch) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> arrays = {
        {},
        {1.5},
        {-0.0, 1.0},
        {0.0, 0.0, 0.0},
        {-INF, 1.0, 2.0, INF},
        {-INF, INF},
        {-1e308, 1e308},
        {5e-324, 1e-323, 1.5e-323},
        {1.0, 1.0 + 1e-15, 1.0 + 2e-15, 1e6},
    };
    std::vector<double> spread, clustered, repeats, heavy_tail, magnitudes;
    for (int i = 0; i < 1023; ++i) {
        spread.push_back(normal(rng));
        heavy_tail.push_back(std::exp(normal(rng) * 3));
        magnitudes.push_back(std::exp(normal(rng) * 50) * (i % 3 ? 1 : -1));
    }
    // 290 entries lie within 3e-10 of 1.0 and ten run from exp(10) to exp(19), so equal-width
    // cells over the whole range would put the cluster in one cell.
    for (int i = 0; i < 300; ++i) clustered.push_back(i < 290 ? 1.0 + i * 1e-12 : std::exp(double(i - 280)));
    for (int i = 0; i < 200; ++i) repeats.push_back(std::floor(normal(rng) * 2));
    arrays.push_back(spread);
    arrays.push_back(clustered);
    arrays.push_back(repeats);
    arrays.push_back(heavy_tail);
    arrays.push_back(magnitudes);
    for (std::vector<double> a : arrays) {
        std::sort(a.begin(), a.end());
        ASSERT_TRUE(SortedLookup::accepts(a));
        const SortedLookup lookup(a);
        const std::vector<double> v = probes(a, rng);
        std::vector<std::size_t> got(v.size());
        // Results are stored by value index, so the order in which the callback runs does not
        // matter.
        lookup.lower_bounds(v, [&](std::size_t i, std::size_t b) { got[i] = b; });
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (std::isnan(v[i])) continue;  // callers map NaN themselves
            ASSERT_EQ(got[i], plain_lower_bound(a, v[i])) << a.size() << " entries, value " << v[i];
            ASSERT_EQ(lookup.lower_bound(v[i]), got[i]);
        }
    }
}

TEST(SortedLookup, AcceptsOnlyAscendingEntriesWithoutNaN) {
    EXPECT_TRUE(SortedLookup::accepts(std::vector<double>{}));
    EXPECT_TRUE(SortedLookup::accepts(std::vector<double>{-INF, 0.0, 0.0, INF}));
    EXPECT_FALSE(SortedLookup::accepts(std::vector<double>{1.0, 0.5}));
    // NaN compares false with both neighbours, so a check for descending pairs alone would miss
    // it; the single NaN below has no pair at all.
    EXPECT_FALSE(SortedLookup::accepts(std::vector<double>{0.0, NaN, 1.0}));
    EXPECT_FALSE(SortedLookup::accepts(std::vector<double>{NaN}));
}

}  // namespace
}  // namespace korvane
