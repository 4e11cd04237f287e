#include "numeric/descending_order.hpp"
#include "platform/parallel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using korvane::descending_order;
using korvane::descending_order_reference;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(DescendingOrder, NaNLastTiesByIndexZerosEqual) {
    const std::vector<double> v = {1.0, kNaN, 3.0, -0.0, 3.0, 0.0, -kInf, kNaN, kInf, -2.0};
    const std::vector<uint32_t> expected = {8, 2, 4, 0, 3, 5, 9, 6, 1, 7};
    EXPECT_EQ(descending_order(v), expected);
    EXPECT_EQ(descending_order_reference(v), expected);
}

TEST(DescendingOrder, RadixFormMatchesTheReferenceOnLongLists) {
    // Long lists take the radix passes: mixed signs, many ties (few distinct
    // values), NaNs and both zeros.
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> pick(0, 9);
    std::normal_distribution<double> nd;
    for (std::size_t n : {1023u, 1024u, 5000u, 70000u}) {
        std::vector<double> v(n);
        for (double& x : v) {
            int c = pick(rng);
            x = c == 0 ? kNaN : c == 1 ? -0.0 : c == 2 ? 0.0 : c < 5 ? double(c) : nd(rng) * 1e3;
        }
        EXPECT_EQ(descending_order(v), descending_order_reference(v)) << n;
    }
}

TEST(DescendingOrder, ChunkedPassesMatchTheReferenceOnAnyThreadCount) {
    // Lists of several radix chunks (the last one short) are counted and
    // scattered in parallel; ties by index must survive the chunk seams.
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> pick(0, 19);
    std::normal_distribution<double> nd;
    for (std::size_t n : {32768u, 100001u}) {
        std::vector<double> v(n);
        for (double& x : v) {
            const int c = pick(rng);
            x = c == 0 ? kNaN : c < 8 ? double(c % 3) : std::abs(nd(rng));
        }
        const std::vector<uint32_t> expected = descending_order_reference(v);
        for (std::size_t threads : {1u, 3u, 8u}) {
            korvane::platform::PoolScope pool(threads);
            EXPECT_EQ(descending_order(v), expected) << n << " rows, " << threads << " threads";
        }
    }
}

TEST(DescendingOrder, SaturatingFloor) {
    struct Case {
        double v;
        uint64_t expected;
    };
    for (Case c : {Case{3.0, 3}, Case{2.9999, 2}, Case{-1.5, 0}, Case{kNaN, 0}, Case{0.3 * 10, 3},
                   Case{1e300, std::numeric_limits<uint64_t>::max()}, Case{kInf, std::numeric_limits<uint64_t>::max()}})
        EXPECT_EQ(korvane::saturating_floor_u64(c.v), c.expected) << c.v;
}
