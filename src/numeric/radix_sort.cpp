#include "numeric/radix_sort.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace korvane {

namespace {

constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;
// Eleven-bit digits: six passes over 64 bits with 2,048 counters each, so
// that all six histograms (48 KB) stay in L1.
constexpr unsigned DIGIT_BITS = 11;
constexpr unsigned DIGITS = (64 + DIGIT_BITS - 1) / DIGIT_BITS;
constexpr std::size_t RADIX = std::size_t{1} << DIGIT_BITS;

inline double from_order_key(uint64_t k) {
    return std::bit_cast<double>(k ^ ((k & SIGN_BIT) ? SIGN_BIT : ~uint64_t{0}));
}

inline std::size_t digit(uint64_t k, unsigned d) { return (k >> (d * DIGIT_BITS)) & (RADIX - 1); }

}  // namespace

void radix_sort_doubles(std::vector<double>& values) {
    const std::size_t n = values.size();
    if (n < 2) return;
    std::vector<uint64_t> keys(n), spare(n);
    std::vector<std::array<uint32_t, RADIX>> counts(DIGITS);
    for (auto& c : counts) c.fill(0);
    for (std::size_t i = 0; i < n; ++i) {
        keys[i] = double_order_key(values[i]);
        for (unsigned d = 0; d < DIGITS; ++d) ++counts[d][digit(keys[i], d)];
    }
    for (unsigned d = 0; d < DIGITS; ++d) {
        std::array<uint32_t, RADIX>& c = counts[d];
        // A digit all keys share (the exponent's top bits, mostly) orders
        // nothing.
        if (c[digit(keys[0], d)] == n) continue;
        uint32_t sum = 0;
        for (uint32_t& v : c) {
            const uint32_t here = v;
            v = sum;
            sum += here;
        }
        for (std::size_t i = 0; i < n; ++i) spare[c[digit(keys[i], d)]++] = keys[i];
        keys.swap(spare);
    }
    for (std::size_t i = 0; i < n; ++i) values[i] = from_order_key(keys[i]);
}

}  // namespace korvane
