#include "numeric/descending_order.hpp"
#include "platform/parallel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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

TEST(DescendingOrder, BucketedSortMatchesTheReferenceOnAnyThreadCount) {
    // Long lists are cut into buckets on their highest differing byte in
    // parallel chunks, then each bucket is sorted on its own: ties by index
    // must survive the chunk seams, a bucket holding nearly everything
    // (values sharing their high bits), buckets of one repeated value, and
    // a list of one value throughout.
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<int> pick(0, 19);
    std::normal_distribution<double> nd;
    std::uniform_real_distribution<double> narrow(1.0, 1.0 + 1e-9);
    struct Case {
        const char* name;
        std::function<double()> draw;
    };
    const std::vector<Case> cases{
        {"ties_nan_spread", [&] {
             const int c = pick(rng);
             return c == 0 ? kNaN : c < 8 ? double(c % 3) : std::abs(nd(rng));
         }},
        {"one_large_bucket", [&] { return pick(rng) == 0 ? 7.0 : narrow(rng); }},
        {"two_values", [&] { return pick(rng) < 10 ? 0.25 : 0.75; }},
        {"one_value", [] { return 0.5; }},
    };
    for (const Case& c : cases)
        for (std::size_t n : {1024u, 32768u, 100001u}) {
            std::vector<double> v(n);
            for (double& x : v) x = c.draw();
            const std::vector<uint32_t> expected = descending_order_reference(v);
            for (std::size_t threads : {1u, 3u, 8u}) {
                korvane::platform::PoolScope pool(threads);
                EXPECT_EQ(descending_order(v), expected) << c.name << ", " << n << " rows, " << threads << " threads";
            }
        }
}

TEST(DescendingOrder, KeptScratchGivesTheOrderOfAFreshSort) {
    // One scratch over lists of changing length and content, as GOSS keeps
    // it from round to round: nothing of an earlier list may leak into a
    // later one (a shorter list after a longer, the short comparison form
    // between radix forms, the one-bucket road after the bucketed one).
    std::mt19937_64 rng(5);
    std::normal_distribution<double> nd;
    korvane::DescendingOrderScratch scratch;
    for (std::size_t n : {70000u, 3000u, 500u, 70000u, 20000u}) {
        std::vector<double> v(n);
        for (double& x : v) x = n == 20000u ? 1.0 + 1e-12 * nd(rng) : nd(rng);
        const std::span<uint32_t> order = descending_order(v, scratch);
        EXPECT_EQ(std::vector<uint32_t>(order.begin(), order.end()), descending_order_reference(v)) << n;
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
