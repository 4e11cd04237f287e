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
// Buckets this short are sorted by insertion: their counters would cost
// more than the moves.
constexpr std::size_t kInsertionMaxLength = 48;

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

namespace {

using Keys = platform::UninitialisedVector<uint64_t>;

// One stable counting pass of the whole list on the digit (key >> shift) &
// 0xFF, from (keys, order) into (keys_out, order_out), in fixed chunks in
// parallel: a chunk's entries of a digit go to the places its predecessors
// leave them, so every entry lands where the serial pass puts it. Returns
// where each digit's entries start (a 257th entry: the list's length).
std::array<std::size_t, 257> scatter_by_digit(const Keys& keys, const std::vector<uint32_t>& order, Keys& keys_out,
                                              std::vector<uint32_t>& order_out, int shift) {
    const std::size_t n = keys.size();
    std::vector<std::array<std::size_t, 256>> next(platform::detail::chunk_count(n, kRadixChunk));
    platform::parallel_for(0, n, kRadixChunk, [&](std::size_t lo, std::size_t hi) {
        std::array<std::size_t, 256>& count = next[lo / kRadixChunk];
        count.fill(0);
        for (std::size_t i = lo; i < hi; ++i) ++count[(keys[i] >> shift) & 0xFF];
    });
    std::array<std::size_t, 257> digit_start{};
    std::size_t at = 0;
    for (std::size_t d = 0; d < 256; ++d) {
        digit_start[d] = at;
        for (std::array<std::size_t, 256>& count : next) {
            const std::size_t c = count[d];
            count[d] = at;
            at += c;
        }
    }
    digit_start[256] = at;
    platform::parallel_for(0, n, kRadixChunk, [&](std::size_t lo, std::size_t hi) {
        std::array<std::size_t, 256>& slot = next[lo / kRadixChunk];
        for (std::size_t i = lo; i < hi; ++i) {
            const std::size_t to = slot[(keys[i] >> shift) & 0xFF]++;
            keys_out[to] = keys[i];
            order_out[to] = order[i];
        }
    });
    return digit_start;
}

// Sorts entries [lo, hi) of (keys, order) by key, stably, on the key bits
// below `below` (the bits above are equal within the range); (spare_keys,
// spare_order) over the same range is scratch.
void sort_bucket(Keys& keys, std::vector<uint32_t>& order, Keys& spare_keys, std::vector<uint32_t>& spare_order,
                 std::size_t lo, std::size_t hi, int below) {
    const std::size_t m = hi - lo;
    if (m < 2 || below == 0) return;
    if (m <= kInsertionMaxLength) {
        for (std::size_t i = lo + 1; i < hi; ++i) {
            const uint64_t k = keys[i];
            const uint32_t o = order[i];
            std::size_t j = i;
            for (; j > lo && keys[j - 1] > k; --j) {
                keys[j] = keys[j - 1];
                order[j] = order[j - 1];
            }
            keys[j] = k;
            order[j] = o;
        }
        return;
    }
    uint64_t all_and = ~uint64_t(0), all_or = 0;
    for (std::size_t i = lo; i < hi; ++i) {
        all_and &= keys[i];
        all_or |= keys[i];
    }
    const uint64_t varying = (all_and ^ all_or) & ((uint64_t(1) << below) - 1);
    uint64_t* from_keys = keys.data() + lo;
    uint32_t* from_order = order.data() + lo;
    uint64_t* to_keys = spare_keys.data() + lo;
    uint32_t* to_order = spare_order.data() + lo;
    for (int shift = 0; shift < below; shift += 8) {
        if (((varying >> shift) & 0xFF) == 0) continue;
        std::array<std::size_t, 256> slot{};
        for (std::size_t i = 0; i < m; ++i) ++slot[(from_keys[i] >> shift) & 0xFF];
        std::size_t at = 0;
        for (std::size_t& c : slot) {
            const std::size_t count = c;
            c = at;
            at += count;
        }
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t to = slot[(from_keys[i] >> shift) & 0xFF]++;
            to_keys[to] = from_keys[i];
            to_order[to] = from_order[i];
        }
        std::swap(from_keys, to_keys);
        std::swap(from_order, to_order);
    }
    if (from_order != order.data() + lo) {
        std::copy(from_keys, from_keys + m, keys.data() + lo);
        std::copy(from_order, from_order + m, order.data() + lo);
    }
}

}  // namespace

std::vector<uint32_t> descending_order(std::span<const double> values) {
    const std::size_t n = values.size();
    if (n < kRadixMinLength) return descending_order_reference(values);
    // A stable radix sort of the keys, so equal keys stay in index order.
    // One pass over the whole list on the highest byte where the keys
    // differ (bits above it are shared) cuts it into buckets, which are
    // then sorted apart on their lower bits, in parallel and in cache:
    // three parallel regions instead of two per byte. The buckets' sorts
    // skip the bytes their keys share.
    // Every key is written before it is read.
    Keys keys(n), keys_tmp(n);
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
    if (varying == 0) return order;
    const int top = 63 - std::countl_zero(varying);
    const int shift = std::max(top - 7, 0);
    const std::array<std::size_t, 257> bucket = scatter_by_digit(keys, order, keys_tmp, order_tmp, shift);
    std::size_t largest = 0;
    for (std::size_t d = 0; d < 256; ++d) largest = std::max(largest, bucket[d + 1] - bucket[d]);
    if (largest > n / 2) {
        // One bucket would sort most of the list on one thread: every
        // differing byte from the lowest up takes a parallel pass instead,
        // from the untouched (keys, order).
        for (int s = 0; s < 64; s += 8) {
            if (((varying >> s) & 0xFF) == 0) continue;
            scatter_by_digit(keys, order, keys_tmp, order_tmp, s);
            keys.swap(keys_tmp);
            order.swap(order_tmp);
        }
        return order;
    }
    platform::parallel_for(0, 256, 1, [&](std::size_t d0, std::size_t d1) {
        for (std::size_t d = d0; d < d1; ++d)
            sort_bucket(keys_tmp, order_tmp, keys, order, bucket[d], bucket[d + 1], shift);
    });
    return order_tmp;
}

uint64_t saturating_floor_u64(double v) {
    if (!(v > 0.0)) return 0;  // negative, zero and NaN
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

}  // namespace korvane
