#include "numeric/descending_order.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/parallel.hpp"
#include "platform/uninitialised_vector.hpp"

namespace korvane {

namespace {

// Lists shorter than this are sorted by comparison; the radix passes pay
// for their counters only on long lists (GOSS ranks every training row).
constexpr std::size_t kRadixMinLength = 1024;
// Entries a radix task counts and scatters: its 256 counters and its
// entries' keys (128 KiB) stay in the core's L2 between the two steps.
constexpr std::size_t kRadixChunk = 16384;

// An unsigned key whose ascending order is the descending order of the
// value, with NaN last and both zeros equal.
uint64_t descending_key(double v) {
    if (std::isnan(v)) return std::numeric_limits<uint64_t>::max();
    if (v == 0.0) v = 0.0;
    uint64_t u = std::bit_cast<uint64_t>(v);
    // Ascending order of doubles: flip all bits of negatives, the sign of the rest.
    uint64_t ascending = (u >> 63) ? ~u : (u | (uint64_t(1) << 63));
    return ~ascending;
}

bool ranks_before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

}  // namespace

std::vector<uint32_t> descending_order_reference(std::span<const double> values) {
    std::vector<uint32_t> order(values.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return ranks_before(values[a], values[b]); });
    return order;
}

std::vector<uint32_t> descending_order(std::span<const double> values) {
    const std::size_t n = values.size();
    if (n < kRadixMinLength) return descending_order_reference(values);
    // Stable LSD radix sort over 8-bit digits of the keys; the input is in
    // index order, so equal keys stay by index. Digits that every key
    // shares (typically the high bytes) are skipped. Each pass counts and
    // scatters fixed chunks of the list in parallel: a chunk's entries of a
    // digit go to the places its predecessors leave them, so the passes
    // move every entry exactly where the serial pass moves it.
    const std::size_t n_chunks = platform::detail::chunk_count(n, kRadixChunk);
    // Every key is written before it is read.
    platform::UninitialisedVector<uint64_t> keys(n), keys_tmp(n);
    std::vector<uint32_t> order(n), order_tmp(n);
    struct Bits {
        uint64_t all_and = ~uint64_t(0), all_or = 0;
    };
    const Bits bits = platform::parallel_reduce(
        n, kRadixChunk, Bits{},
        [&](std::size_t lo, std::size_t hi) {
            Bits b;
            for (std::size_t i = lo; i < hi; ++i) {
                keys[i] = descending_key(values[i]);
                order[i] = static_cast<uint32_t>(i);
                b.all_and &= keys[i];
                b.all_or |= keys[i];
            }
            return b;
        },
        [](Bits a, Bits b) { return Bits{a.all_and & b.all_and, a.all_or | b.all_or}; });
    const uint64_t varying = bits.all_and ^ bits.all_or;
    std::vector<std::array<std::size_t, 256>> start(n_chunks);
    for (int shift = 0; shift < 64; shift += 8) {
        if (((varying >> shift) & 0xFF) == 0) continue;
        platform::parallel_for(0, n, kRadixChunk, [&](std::size_t lo, std::size_t hi) {
            std::array<std::size_t, 256>& count = start[lo / kRadixChunk];
            count.fill(0);
            for (std::size_t i = lo; i < hi; ++i) ++count[(keys[i] >> shift) & 0xFF];
        });
        // Digit by digit, chunk by chunk: the first place of each chunk's
        // entries of each digit.
        std::size_t at = 0;
        for (std::size_t d = 0; d < 256; ++d)
            for (std::array<std::size_t, 256>& count : start) {
                const std::size_t c = count[d];
                count[d] = at;
                at += c;
            }
        platform::parallel_for(0, n, kRadixChunk, [&](std::size_t lo, std::size_t hi) {
            std::array<std::size_t, 256>& next = start[lo / kRadixChunk];
            for (std::size_t i = lo; i < hi; ++i) {
                const std::size_t slot = next[(keys[i] >> shift) & 0xFF]++;
                keys_tmp[slot] = keys[i];
                order_tmp[slot] = order[i];
            }
        });
        keys.swap(keys_tmp);
        order.swap(order_tmp);
    }
    return order;
}

uint64_t saturating_floor_u64(double v) {
    if (!(v > 0.0)) return 0;  // negative, zero and NaN
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

}  // namespace korvane
