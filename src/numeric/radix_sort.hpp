// Ascending sort of doubles without NaN by a radix sort on their bit
// patterns: linear in the count, where a comparison sort of a few thousand
// values spends most of its time on unpredictable branches.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace korvane {

// Unsigned key in the order of the doubles (NaN aside): negative values
// have every bit flipped (larger magnitude sorts lower), the others only
// the sign bit. -0.0 takes the key just below 0.0.
inline uint64_t double_order_key(double x) {
    constexpr uint64_t sign = uint64_t{1} << 63;
    const auto u = std::bit_cast<uint64_t>(x);
    return u ^ ((u & sign) ? ~uint64_t{0} : sign);
}

// Sorts `values` (no NaN) ascending; -0.0 comes before 0.0.
void radix_sort_doubles(std::vector<double>& values);

}  // namespace korvane
