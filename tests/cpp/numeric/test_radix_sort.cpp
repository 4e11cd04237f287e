#include "numeric/radix_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace korvane {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// The comparison sort's order, with -0.0 placed before 0.0 as the radix
// sort places it; compared bit for bit.
std::vector<uint64_t> expected_bits(std::vector<double> v) {
    std::sort(v.begin(), v.end(), [](double a, double b) {
        return a < b || (a == b && std::signbit(a) && !std::signbit(b));
    });
    std::vector<uint64_t> bits;
    for (double x : v) bits.push_back(std::bit_cast<uint64_t>(x));
    return bits;
}

TEST(RadixSort, SortsLikeAComparisonSort) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> cases = {
        {},
        {2.0},
        {0.0, -0.0, 0.0, -0.0},
        {INF, -INF, 1.0, -1.0, 5e-324, -5e-324, 1e308, -1e308, 0.0},
    };
    std::vector<double> spread, ties, magnitudes, sorted_desc;
    for (int i = 0; i < 20000; ++i) {
        spread.push_back(normal(rng));
        ties.push_back(std::round(normal(rng) * 2));
        magnitudes.push_back(std::exp(normal(rng) * 200) * (i % 2 ? 1 : -1));
        sorted_desc.push_back(double(20000 - i) * 1e-3);
    }
    for (auto* v : {&spread, &ties, &magnitudes, &sorted_desc}) cases.push_back(*v);
    for (std::vector<double> v : cases) {
        const std::vector<uint64_t> want = expected_bits(v);
        radix_sort_doubles(v);
        std::vector<uint64_t> got;
        for (double x : v) got.push_back(std::bit_cast<uint64_t>(x));
        ASSERT_EQ(got, want) << v.size() << " values";
    }
}

}  // namespace
}  // namespace korvane
