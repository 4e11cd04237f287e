#include "numeric/radix_sort.hpp"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace korvane {

namespace {

constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;

inline double from_order_key(uint64_t k) {
    return std::bit_cast<double>(k ^ ((k & SIGN_BIT) ? SIGN_BIT : ~uint64_t{0}));
}

inline std::size_t digit(uint64_t k, unsigned d) { return (k >> (d * RADIX_DIGIT_BITS)) & (RADIX_BUCKETS - 1); }

// Least significant digit first, each pass a stable scatter of the keys
// (and the payload with them, when there is one).
template <bool kPayload>
void lsd_passes(std::vector<uint64_t>& keys, std::vector<uint32_t>& payload, RadixScratch& s) {
    const std::size_t n = keys.size();
    if (n < 2) return;
    s.keys.resize(n);
    if constexpr (kPayload) s.payload.resize(n);
    for (auto& c : s.counts) c.fill(0);
    for (std::size_t i = 0; i < n; ++i)
        for (unsigned d = 0; d < RADIX_DIGITS; ++d) ++s.counts[d][digit(keys[i], d)];
    for (unsigned d = 0; d < RADIX_DIGITS; ++d) {
        auto& c = s.counts[d];
        // A digit all keys share (the exponent's top bits, mostly) orders
        // nothing.
        if (c[digit(keys[0], d)] == n) continue;
        uint32_t sum = 0;
        for (uint32_t& v : c) {
            const uint32_t here = v;
            v = sum;
            sum += here;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const uint32_t to = c[digit(keys[i], d)]++;
            s.keys[to] = keys[i];
            if constexpr (kPayload) s.payload[to] = payload[i];
        }
        keys.swap(s.keys);
        if constexpr (kPayload) payload.swap(s.payload);
    }
}

}  // namespace

void radix_sort_doubles(std::vector<double>& values) {
    const std::size_t n = values.size();
    if (n < 2) return;
    std::vector<uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = double_order_key(values[i]);
    std::vector<uint32_t> none;
    auto scratch = std::make_unique<RadixScratch>();
    lsd_passes<false>(keys, none, *scratch);
    for (std::size_t i = 0; i < n; ++i) values[i] = from_order_key(keys[i]);
}

void radix_sort_keyed(std::vector<uint64_t>& keys, std::vector<uint32_t>& payload, RadixScratch& scratch) {
    if (payload.size() != keys.size()) throw std::invalid_argument("radix sort: payload and keys differ in length");
    lsd_passes<true>(keys, payload, scratch);
}

}  // namespace korvane
