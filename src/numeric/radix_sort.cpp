#include "numeric/radix_sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace korvane {

namespace {

constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;
constexpr std::size_t SHORT_LIST_KEYS = 2048;

inline double from_order_key(uint64_t k) {
    return std::bit_cast<double>(k ^ ((k & SIGN_BIT) ? SIGN_BIT : ~uint64_t{0}));
}

// Least significant digit first, each pass a stable scatter of the keys.
// The digit count is a constant so that the counting loop unrolls.
template <unsigned kDigits>
void lsd_passes(std::span<uint64_t> keys, unsigned low_bit, unsigned high_bit, unsigned digit_bits, RadixScratch& s) {
    const std::size_t n = keys.size();
    std::array<unsigned, kDigits> shift;
    std::array<uint64_t, kDigits> mask;
    for (unsigned d = 0; d < kDigits; ++d) {
        shift[d] = low_bit + d * digit_bits;
        // Only the top digit may be narrower: the bits above high_bit are
        // masked off there.
        mask[d] = (uint64_t{1} << std::min(digit_bits, high_bit - shift[d])) - 1;
    }
    for (unsigned d = 0; d < kDigits; ++d) std::fill_n(s.counts[d].begin(), mask[d] + 1, 0u);
    for (std::size_t i = 0; i < n; ++i)
        for (unsigned d = 0; d < kDigits; ++d) ++s.counts[d][(keys[i] >> shift[d]) & mask[d]];
    uint64_t* from = keys.data();
    uint64_t* to = s.keys.data();
    for (unsigned d = 0; d < kDigits; ++d) {
        auto& c = s.counts[d];
        // A digit all keys share (the exponent's top bits, mostly) orders
        // nothing.
        if (c[(from[0] >> shift[d]) & mask[d]] == n) continue;
        uint32_t sum = 0;
        for (uint64_t b = 0; b <= mask[d]; ++b) {
            const uint32_t here = c[b];
            c[b] = sum;
            sum += here;
        }
        for (std::size_t i = 0; i < n; ++i) to[c[(from[i] >> shift[d]) & mask[d]]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys.data()) std::copy(from, from + n, keys.data());
}

}  // namespace

void radix_sort_bits(std::span<uint64_t> keys, unsigned low_bit, unsigned high_bit, RadixScratch& s) {
    if (low_bit >= high_bit || high_bit > 64) throw std::invalid_argument("radix sort: empty or out-of-range bit span");
    if (keys.size() < 2) return;
    if (s.keys.size() < keys.size()) s.keys.resize(keys.size());
    // A short list takes eight-bit digits: 2,048 counters a pass to clear
    // and sum would cost more than its keys (while the digits fit the six
    // rows of counters).
    const unsigned span = high_bit - low_bit;
    const unsigned digit_bits = keys.size() < SHORT_LIST_KEYS && span <= 8 * RADIX_DIGITS ? 8 : RADIX_DIGIT_BITS;
    switch ((span + digit_bits - 1) / digit_bits) {
        case 1: return lsd_passes<1>(keys, low_bit, high_bit, digit_bits, s);
        case 2: return lsd_passes<2>(keys, low_bit, high_bit, digit_bits, s);
        case 3: return lsd_passes<3>(keys, low_bit, high_bit, digit_bits, s);
        case 4: return lsd_passes<4>(keys, low_bit, high_bit, digit_bits, s);
        case 5: return lsd_passes<5>(keys, low_bit, high_bit, digit_bits, s);
        default: return lsd_passes<6>(keys, low_bit, high_bit, digit_bits, s);
    }
}

void radix_sort_doubles(std::vector<double>& values) {
    const std::size_t n = values.size();
    if (n < 2) return;
    std::vector<uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = double_order_key(values[i]);
    auto scratch = std::make_unique<RadixScratch>();
    radix_sort_bits(keys, 0, 64, *scratch);
    for (std::size_t i = 0; i < n; ++i) values[i] = from_order_key(keys[i]);
}

}  // namespace korvane
