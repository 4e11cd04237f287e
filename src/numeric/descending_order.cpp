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
// A bucket sorted by one thread holds at most this share of the list (or
// one radix chunk), so the bucket sorts spread over the threads.
constexpr std::size_t kBucketShare = 32;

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
using Order = platform::UninitialisedVector<uint32_t>;

// One stable counting pass of entries [lo, hi) on the digit (key >> shift)
// & 0xFF, from (keys, order) into the same places of (keys_out, order_out),
// in fixed chunks in parallel: a chunk's entries of a digit go to the places
// its predecessors leave them, so every entry lands where the serial pass
// puts it. Returns where each digit's entries start, counted from lo (a
// 257th entry: the range's length).
std::array<std::size_t, 257> scatter_by_digit(const Keys& keys, const Order& order, Keys& keys_out, Order& order_out,
                                              std::size_t lo, std::size_t hi, int shift) {
    const std::size_t n = hi - lo;
    const uint64_t* in_keys = keys.data() + lo;
    const uint32_t* in_order = order.data() + lo;
    uint64_t* out_keys = keys_out.data() + lo;
    uint32_t* out_order = order_out.data() + lo;
    std::vector<std::array<std::size_t, 256>> next(platform::detail::chunk_count(n, kRadixChunk));
    platform::parallel_for(0, n, kRadixChunk, [&](std::size_t c0, std::size_t c1) {
        std::array<std::size_t, 256>& count = next[c0 / kRadixChunk];
        count.fill(0);
        for (std::size_t i = c0; i < c1; ++i) ++count[(in_keys[i] >> shift) & 0xFF];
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
    platform::parallel_for(0, n, kRadixChunk, [&](std::size_t c0, std::size_t c1) {
        std::array<std::size_t, 256>& slot = next[c0 / kRadixChunk];
        for (std::size_t i = c0; i < c1; ++i) {
            const std::size_t to = slot[(in_keys[i] >> shift) & 0xFF]++;
            out_keys[to] = in_keys[i];
            out_order[to] = in_order[i];
        }
    });
    return digit_start;
}

// The key bits that differ among entries [lo, hi).
uint64_t varying_bits(const uint64_t* keys, std::size_t lo, std::size_t hi) {
    struct Bits {
        uint64_t all_and = ~uint64_t(0), all_or = 0;
    };
    const Bits bits = platform::parallel_reduce(
        hi - lo, kRadixChunk, Bits{},
        [&](std::size_t c0, std::size_t c1) {
            Bits b;
            for (std::size_t i = lo + c0; i < lo + c1; ++i) {
                b.all_and &= keys[i];
                b.all_or |= keys[i];
            }
            return b;
        },
        [](Bits a, Bits b) { return Bits{a.all_and & b.all_and, a.all_or | b.all_or}; });
    return bits.all_and ^ bits.all_or;
}

// Sorts entries [lo, hi) of (keys, order) by key, stably, on the key bits
// below `below` (the bits above are equal within the range); (spare_keys,
// spare_order) over the same range is scratch.
void sort_bucket(Keys& keys, Order& order, Keys& spare_keys, Order& spare_order, std::size_t lo, std::size_t hi,
                 int below) {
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
    const uint64_t varying = (all_and ^ all_or) & (below >= 64 ? ~uint64_t(0) : (uint64_t(1) << below) - 1);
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

// Entries [lo, hi) of the scratch's (keys, order), which share their key
// bits from `below` up: sorting them on the lower bits alone puts them in
// place.
struct Bucket {
    std::size_t lo = 0, hi = 0;
    int below = 0;
};

// Cuts the bucket [lo, hi) (shared bits from `below` up) by parallel
// passes on its highest differing byte until every piece holds at most
// `most` entries or has no differing bit left, and appends the pieces in
// key order; they are then sorted apart, in parallel and in cache. A pass
// scatters into the spare arrays and copies back, so every piece ends in
// (keys, order). Values sharing their high bits (ranks whose exponents
// cluster) cost a pass or two on their crowded byte, not a pass per byte.
void split_bucket(DescendingOrderScratch& s, std::size_t lo, std::size_t hi, int below, std::size_t most,
                  std::vector<Bucket>& out) {
    if (hi - lo <= most || below == 0) {
        out.push_back(Bucket{lo, hi, below});
        return;
    }
    const uint64_t mask = below >= 64 ? ~uint64_t(0) : (uint64_t(1) << below) - 1;
    const uint64_t varying = varying_bits(s.keys.data(), lo, hi) & mask;
    if (varying == 0) {
        out.push_back(Bucket{lo, hi, 0});  // all keys equal: index order stands
        return;
    }
    const int shift = std::max(63 - std::countl_zero(varying) - 7, 0);
    const std::array<std::size_t, 257> digit = scatter_by_digit(s.keys, s.order, s.spare_keys, s.spare_order, lo, hi, shift);
    platform::parallel_for(lo, hi, kRadixChunk, [&](std::size_t c0, std::size_t c1) {
        std::copy(s.spare_keys.data() + c0, s.spare_keys.data() + c1, s.keys.data() + c0);
        std::copy(s.spare_order.data() + c0, s.spare_order.data() + c1, s.order.data() + c0);
    });
    for (std::size_t d = 0; d < 256; ++d)
        if (digit[d + 1] > digit[d]) split_bucket(s, lo + digit[d], lo + digit[d + 1], shift, most, out);
}

}  // namespace

std::vector<uint32_t> descending_order(std::span<const double> values) {
    if (values.size() < kRadixMinLength) return descending_order_reference(values);
    DescendingOrderScratch scratch;
    const std::span<const uint32_t> order = descending_order(values, scratch);
    return std::vector<uint32_t>(order.begin(), order.end());
}

std::span<uint32_t> descending_order(std::span<const double> values, DescendingOrderScratch& scratch) {
    const std::size_t n = values.size();
    Keys& keys = scratch.keys;
    Keys& keys_tmp = scratch.spare_keys;
    Order& order = scratch.order;
    Order& order_tmp = scratch.spare_order;
    if (n < kRadixMinLength) {
        const std::vector<uint32_t> sorted = descending_order_reference(values);
        order.assign(sorted.begin(), sorted.end());
        return order;
    }
    // A stable radix sort of the keys, so equal keys stay in index order:
    // parallel passes on the highest differing byte cut the list into
    // buckets of at most a share of it, which are then sorted apart on their
    // lower bits, skipping the bytes their keys share. Every key is written
    // before it is read.
    keys.resize(n);
    keys_tmp.resize(n);
    order.resize(n);
    order_tmp.resize(n);
    platform::parallel_for(0, n, kRadixChunk, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            keys[i] = descending_key(values[i]);
            order[i] = static_cast<uint32_t>(i);
        }
    });
    std::vector<Bucket> buckets;
    split_bucket(scratch, 0, n, 64, std::max(n / kBucketShare, kRadixChunk), buckets);
    platform::parallel_for(0, buckets.size(), 1, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b)
            sort_bucket(keys, order, keys_tmp, order_tmp, buckets[b].lo, buckets[b].hi, buckets[b].below);
    });
    return order;
}

uint64_t saturating_floor_u64(double v) {
    if (!(v > 0.0)) return 0;  // negative, zero and NaN
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

}  // namespace korvane
