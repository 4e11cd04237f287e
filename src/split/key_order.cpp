#include "split/key_order.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "numeric/radix_sort.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {

namespace {

constexpr std::size_t INSERTION_SORT_MAX = 20;
// Below this many keys a comparison sort of the packed keys is as quick as
// the radix passes, whose counters cost the same for a short list as for a
// long one.
constexpr std::size_t RADIX_MIN_KEYS = 256;
// A run of keys equal in their upper bits up to this long is mended by
// insertion on the full key; a longer one (keys close beside a far larger
// spread) is sorted again by its lower bits, so that no list costs more
// than two sorts of its length.
constexpr std::size_t RUN_INSERTION_MAX = 16;

// An unsigned integer that orders as the key does under <. -0.0 becomes
// +0.0 first: the two are equal keys, so neither may pass the other.
uint64_t ordered_bits(double key) { return double_order_key(key + 0.0); }

// Sorts keys packed as (sort key << 32 | position), the positions
// ascending in the list's order: ascending by the whole word is then
// ascending by sort key with ties in list order, which the radix passes
// over the upper `key_bits` bits alone give as they are stable.
void sort_packed(std::span<uint64_t> packed, unsigned key_bits, RadixScratch& scratch) {
    if (packed.size() < RADIX_MIN_KEYS)
        std::sort(packed.begin(), packed.end());
    else
        radix_sort_bits(packed, 32, 32 + key_bits, scratch);
}

// Puts `run` (positions whose keys, less `lo`, agree above their
// `low_bits` lowest bits, in list order) into the stable order of the full
// key.
void mend_run(std::span<uint32_t> run, std::span<const uint64_t> bits, uint64_t lo, unsigned low_bits,
              RadixScratch& scratch) {
    if (run.size() <= RUN_INSERTION_MAX) {
        for (std::size_t i = 1; i < run.size(); ++i) {
            const uint32_t x = run[i];
            const uint64_t k = bits[x];
            std::size_t j = i;
            for (; j > 0 && k < bits[run[j - 1]]; --j) run[j] = run[j - 1];
            run[j] = x;
        }
        return;
    }
    // Keys equal in full (a mean that recurs) leave a run already in order.
    if (std::is_sorted(run.begin(), run.end(), [&](uint32_t a, uint32_t b) { return bits[a] < bits[b]; })) return;
    thread_local std::vector<uint64_t> packed;
    packed.resize(run.size());
    const uint64_t mask = (uint64_t{1} << low_bits) - 1;
    for (std::size_t i = 0; i < run.size(); ++i) packed[i] = ((bits[run[i]] - lo) & mask) << 32 | run[i];
    sort_packed(packed, low_bits, scratch);
    for (std::size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint32_t>(packed[i]);
}

// The largest of the `len` scores from v, NaN left out (-inf when all are).
double tail_max(const double* v, std::size_t len) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < len; ++i) m = v[i] > m ? v[i] : m;
    return m;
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
    const std::size_t n = keys.size();
    thread_local std::vector<uint64_t> bits, packed;
    thread_local RadixScratch scratch;
    bits.resize(n);
    uint64_t lo = ~uint64_t{0}, hi = 0;
    bool nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        nan |= std::isnan(keys[i]);
        const uint64_t b = ordered_bits(keys[i]);
        bits[i] = b;
        lo = std::min(lo, b);
        hi = std::max(hi, b);
    }
    if (nan) {
        stable_key_order_reference(keys, order);
        return;
    }
    order.resize(n);
    if (n < 2 || lo == hi) {
        std::iota(order.begin(), order.end(), 0u);
        return;
    }
    // The keys' offsets above the least, cut to their upper 32 bits: an
    // order on those is the key's order up to runs that agree there, and a
    // list a few binades wide (most of them) is then mended in few places.
    const unsigned width = static_cast<unsigned>(std::bit_width(hi - lo));
    const unsigned low_bits = width > 32 ? width - 32 : 0;
    packed.resize(n);
    for (std::size_t i = 0; i < n; ++i) packed[i] = ((bits[i] - lo) >> low_bits) << 32 | i;
    sort_packed(packed, width - low_bits, scratch);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(packed[i]);
    if (low_bits == 0) return;
    // Runs are few and short: the scan is one compare a key, through local
    // views rather than the thread's vectors, whose addresses would be
    // looked up again after every call.
    const std::span<const uint64_t> sorted(packed.data(), n), full(bits.data(), n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((sorted[i] >> 32) != (sorted[i - 1] >> 32)) continue;
        const std::size_t a = i - 1;
        std::size_t b = i + 1;
        while (b < n && (sorted[b] >> 32) == (sorted[a] >> 32)) ++b;
        mend_run(std::span(order).subspan(a, b - a), full, lo, low_bits, scratch);
        i = b;
    }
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
