// Ascending sort of doubles without NaN by a radix sort on their bit
// patterns: linear in the count, where a comparison sort of a few thousand
// values spends most of its time on unpredictable branches.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

// Unsigned key in the order of the doubles (NaN aside): negative values
// have every bit flipped (larger magnitude sorts lower), the others only
// the sign bit. -0.0 takes the key just below 0.0.
inline uint64_t double_order_key(double x) {
    constexpr uint64_t sign = uint64_t{1} << 63;
    const auto u = std::bit_cast<uint64_t>(x);
    // The flip mask from the sign by an arithmetic shift, not a branch: a
    // list of both signs would mispredict half its keys.
    return u ^ (static_cast<uint64_t>(static_cast<int64_t>(u) >> 63) | sign);
}

// Sorts `values` (no NaN) ascending; -0.0 comes before 0.0.
void radix_sort_doubles(std::vector<double>& values);

// Eleven-bit digits: six passes over 64 bits with 2,048 counters each, so
// that all six histograms (48 KB) stay in L1.
inline constexpr unsigned RADIX_DIGIT_BITS = 11;
inline constexpr unsigned RADIX_DIGITS = (64 + RADIX_DIGIT_BITS - 1) / RADIX_DIGIT_BITS;
inline constexpr std::size_t RADIX_BUCKETS = std::size_t{1} << RADIX_DIGIT_BITS;

// Buffers a sort reuses from call to call.
struct RadixScratch {
    std::vector<uint64_t> keys;
    std::array<std::array<uint32_t, RADIX_BUCKETS>, RADIX_DIGITS> counts;
};

// Stable ascending sort of `keys` by their bits low_bit..high_bit-1 (the
// bits outside take no part: equal in those, keys keep their input order).
// A key packed as (sort key << 32 | position) sorts by its upper half in
// one to three passes instead of six.
void radix_sort_bits(std::span<uint64_t> keys, unsigned low_bit, unsigned high_bit, RadixScratch& scratch);

}  // namespace korvane
