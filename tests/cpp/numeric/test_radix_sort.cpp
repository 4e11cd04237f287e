/*
 * Checks the radix sorts against the standard library's comparison sorts. Doubles are compared by
 * bit pattern, since == can't tell -0.0 from 0.0; 64-bit keys are sorted on a chosen span of bits,
 * where equal spans must keep their input order.
 */
#include "numeric/radix_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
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
        // Rounding leaves a few small integers with many repeats, and small negative draws become
        // -0.0, so both zeros occur.
        ties.push_back(std::round(normal(rng) * 2));
        // Spreads magnitudes over the whole exponent range: a draw above about 3.55 overflows to
        // infinity, one below about -3.73 underflows to a signed zero.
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

TEST(RadixSort, SortsOnlyByTheBitsItIsGiven) {
    // Low half a position, high bits a sort key: the sort is stable in the
    // key and leaves the bits outside the span out of the order.
    std::mt19937_64 rng(8);
    // Shared by all spans and lengths, so a run on 30000 keys is followed by one on none;
    // leftovers must not affect later sorts.
    RadixScratch scratch;
    struct Span {
        unsigned low, high;
    };
    // The high end is exclusive: these spans are 1, 11, 12, 22, 32 and 11 bits wide.
    for (const Span span : {Span{32, 33}, Span{32, 43}, Span{32, 44}, Span{32, 54}, Span{32, 64}, Span{20, 31}}) {
        for (std::size_t n : {0, 1, 2, 700, 30000}) {
            std::vector<uint64_t> keys(n);
            for (uint64_t& k : keys) k = rng();
            std::vector<uint64_t> want = keys;
            // For bits 20 to 31 this shifts by 20 and masks with 2047.
            const auto sort_key = [&](uint64_t k) { return (k >> span.low) & ((uint64_t{1} << (span.high - span.low)) - 1); };
            std::stable_sort(want.begin(), want.end(), [&](uint64_t a, uint64_t b) { return sort_key(a) < sort_key(b); });
            radix_sort_bits(keys, span.low, span.high, scratch);
            ASSERT_EQ(keys, want) << "bits " << span.low << ".." << span.high << ", " << n << " keys";
        }
    }
    std::vector<uint64_t> keys(4);
    // An empty span and one reaching past bit 64 are both rejected.
    EXPECT_THROW(radix_sort_bits(keys, 40, 40, scratch), std::invalid_argument);
    EXPECT_THROW(radix_sort_bits(keys, 0, 65, scratch), std::invalid_argument);
}

}  // namespace
}  // namespace korvane
