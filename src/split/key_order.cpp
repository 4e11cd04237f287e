#include "split/key_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numeric/radix_sort.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {

namespace {

constexpr std::size_t INSERTION_SORT_MAX = 20;
// Below this many keys the merge sort is as quick as the radix passes,
// whose bucket counts cost the same for a short list as for a long one.
constexpr std::size_t RADIX_MIN_KEYS = 256;

// An unsigned integer that orders as the key does under <. -0.0 becomes
// +0.0 first: the two are equal keys, so neither may pass the other.
uint64_t ordered_bits(double key) { return double_order_key(key + 0.0); }

// The largest of the `len` scores from v, NaN left out (-inf when all are).
double tail_max(const double* v, std::size_t len) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < len; ++i) m = v[i] > m ? v[i] : m;
    return m;
}

// The stable order of the keys by their bits; equal keys keep their input
// order. The buffers are the thread's own, so a node's sort allocates
// nothing once they have grown.
void radix_key_order(std::span<const double> keys, std::vector<uint32_t>& order) {
    const std::size_t n = keys.size();
    thread_local RadixScratch scratch;
    thread_local std::vector<uint64_t> bits;
    bits.resize(n);
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        bits[i] = ordered_bits(keys[i]);
        order[i] = static_cast<uint32_t>(i);
    }
    radix_sort_keyed(bits, order, scratch);
}

// The largest of the 16 scores from v, NaN left out (-inf when all are
// NaN): the processor's max, which keeps its second operand when either
// is NaN, with the running maximum second.
double full_block_max(const double* v) {
#if defined(__SSE2__)
    __m128d a = _mm_set1_pd(-std::numeric_limits<double>::infinity()), b = a, c = a, d = a;
    for (std::size_t i = 0; i < 16; i += 8) {
        a = _mm_max_pd(_mm_loadu_pd(v + i), a);
        b = _mm_max_pd(_mm_loadu_pd(v + i + 2), b);
        c = _mm_max_pd(_mm_loadu_pd(v + i + 4), c);
        d = _mm_max_pd(_mm_loadu_pd(v + i + 6), d);
    }
    const __m128d m = _mm_max_pd(_mm_max_pd(a, b), _mm_max_pd(c, d));
    return std::max(_mm_cvtsd_f64(m), _mm_cvtsd_f64(_mm_unpackhi_pd(m, m)));
#else
    return tail_max(v, 16);
#endif
}

}  // namespace

void stable_key_order_reference(std::span<const double> keys, std::vector<uint32_t>& order) {
    const std::size_t n = keys.size();
    std::vector<std::pair<double, uint32_t>> keyed(n);
    for (std::size_t i = 0; i < n; ++i) keyed[i] = {keys[i], static_cast<uint32_t>(i)};
    if (n <= INSERTION_SORT_MAX) {
        for (std::size_t i = 1; i < n; ++i) {
            auto x = keyed[i];
            std::size_t j = i;
            while (j > 0 && x.first < keyed[j - 1].first) {
                keyed[j] = keyed[j - 1];
                --j;
            }
            keyed[j] = x;
        }
    } else {
        std::vector<std::pair<double, uint32_t>> buf(n);
        for (std::size_t width = 1; width < n; width *= 2) {
            for (std::size_t lo = 0; lo < n; lo += 2 * width) {
                std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
                std::size_t a = lo, b = mid, o = lo;
                while (a < mid && b < hi) buf[o++] = keyed[b].first < keyed[a].first ? keyed[b++] : keyed[a++];
                while (a < mid) buf[o++] = keyed[a++];
                while (b < hi) buf[o++] = keyed[b++];
            }
            keyed.swap(buf);
        }
    }
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = keyed[i].second;
}

void stable_key_order(std::span<const double> keys, std::vector<uint32_t>& order) {
    if (keys.size() < RADIX_MIN_KEYS || std::any_of(keys.begin(), keys.end(), [](double k) { return std::isnan(k); })) {
        stable_key_order_reference(keys, order);
        return;
    }
    radix_key_order(keys, order);
}

void best_scored_positions(std::span<const double> scores, std::size_t take, std::vector<std::size_t>& out) {
    out.clear();
    if (take == 0) return;
    using Entry = std::pair<double, std::size_t>;
    // The best so far in the final order (score descending, the earlier
    // position first on ties), which does not depend on the order the
    // entries are offered in. The buffers are the thread's own, so a node's
    // scan allocates nothing.
    thread_local std::vector<Entry> kept_buf;
    thread_local std::vector<double> block_max;
    if (kept_buf.size() < take + 1) kept_buf.resize(take + 1);
    Entry* kept = kept_buf.data();
    std::size_t size = 0;
    const double* v = scores.data();
    const auto offer = [&](std::size_t i) {
        const double x = v[i];
        const auto before = [&](const Entry& e) { return x > e.first || (x == e.first && i < e.second); };
        if (!std::isfinite(x) || (size == take && !before(kept[size - 1]))) return;
        std::size_t at = size;
        for (; at > 0 && before(kept[at - 1]); --at) kept[at] = kept[at - 1];
        kept[at] = {x, i};
        if (size < take) ++size;
    };
    // Scores along an ordering rise and fall smoothly: offered in position
    // order, every score of a climb would join. The block of the highest
    // score goes first; after it, a block whose maximum is below the last
    // kept score (NaN is no maximum) cannot add an entry and is passed over.
    constexpr std::size_t kBlock = 16;
    const std::size_t n = scores.size(), blocks = (n + kBlock - 1) / kBlock;
    if (block_max.size() < blocks) block_max.resize(blocks);
    std::size_t top = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t lo = b * kBlock, hi = std::min(n, lo + kBlock);
        block_max[b] = hi - lo == kBlock ? full_block_max(v + lo) : tail_max(v + lo, hi - lo);
        if (block_max[b] > block_max[top]) top = b;
    }
    const auto offer_block = [&](std::size_t b) {
        for (std::size_t i = b * kBlock, hi = std::min(n, i + kBlock); i < hi; ++i) offer(i);
    };
    if (blocks > 0) offer_block(top);
    for (std::size_t b = 0; b < blocks; ++b)
        if (b != top && !(size == take && block_max[b] < kept[size - 1].first)) offer_block(b);
    for (std::size_t k = 0; k < size; ++k) out.push_back(kept[k].second);
}

void best_scored_positions_reference(std::span<const double> scores, std::size_t take,
                                     std::vector<std::size_t>& out) {
    std::vector<std::pair<double, std::size_t>> sorted;
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (std::isfinite(scores[i])) sorted.push_back({scores[i], i});
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    out.clear();
    for (std::size_t i = 0; i < std::min(take, sorted.size()); ++i) out.push_back(sorted[i].second);
}

}  // namespace korvane
