#include "split/honest_split_search.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/cpu_features.hpp"
#include "platform/parallel.hpp"
#include "split/best_split.hpp"
#include "split/holdout_split.hpp"
#include "split/split_scan.hpp"

namespace korvane {

namespace {

// Numeric features counted together from the row-major bins, in blocks of
// 16 (32 bytes of a row, 48 sums): a task walks the honest rows once for up
// to kGroupBlocks adjacent blocks, so each row's bins are fetched once per
// task. Blocks start at multiples of 16; the last few features take blocks
// of 8, 4, 2 and 1.
constexpr uint64_t kBlockFeatures = kHonestBlockFeatures;
constexpr uint64_t kGroupBlocks = 2;
// A scan thread takes at least this many histogram slots (features x
// max_bins, some 8k slots take about as long as waking a worker).
constexpr uint64_t kScanSlotsPerThread = 1 << 13;
// A level with fewer wide categorical scans than this (over its nodes)
// scans each one ordering kind a task, so that a lone node's column of tens
// of thousands of levels is sorted by several threads at once. With more,
// the scans already spread over the threads, and each kind's task would
// sweep the column's slots again for the node's category list (a deep
// node holds few of the levels, and sorting them takes less than the
// sweep).
constexpr uint64_t kKindTaskMaxScans = 8;
// A counting thread takes at least this many (feature, honest row) pairs.
constexpr uint64_t kRowPairsPerThread = 1 << 17;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KORVANE_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KORVANE_WIDE_CLONES
#endif

// What the count does with a feature id.
enum : uint8_t { kIdle = 0, kInBlock = 1, kAlone = 2 };

using Task = HonestCountTask;

bool has_row_major(const BinnedData& d) {
    return !d.row_major_bins.empty() && d.row_major_bins.size() == d.n_features * d.n_rows;
}

// Left and missing sums of the numeric features first .. first+W*nb-1 over
// the honest rows, from the node's copy of their bins (`Bin` the copy's
// width; block k of the task holds W bins a row from node_bins + (first +
// k*W) * n). Branch-free: a row not on a side adds +0.0 (its bits masked
// off), which leaves a sum that started at +0.0 as it was, so every sum
// equals the per-feature walk's. A stored value above the feature's largest
// bin is a missing row: it never passes the threshold (capped at the
// largest bin) and goes left by its mask. Without missing rows in the block
// (kMissing false) the missing sums stay +0.0, as the walk leaves them.
template <std::size_t W, std::size_t NB, bool kMissing, class Bin>
inline __attribute__((always_inline)) void block_sums(const Bin* node_bins, std::size_t n,
                                                      const double* grad, const double* hess,
                                                      HonestSearchScratch& s, uint64_t first) {
    constexpr std::size_t N = W * NB;
    double gl[N] = {}, hl[N] = {}, hm[N] = {};
    // Compared at 16 bits whatever the copy's width: one-byte bins are
    // widened on load, which vectorises as well as the two-byte loop
    // (byte-wide compares widened to 64-bit masks measured 2.5x slower).
    uint16_t threshold[N], largest[N];
    uint64_t missing_left[N];
    for (std::size_t k = 0; k < N; ++k) {
        // Every stored bin is at most the largest, so the cap changes no
        // bin's side and keeps the missing value above the threshold.
        largest[k] = s.largest[first + k];
        threshold[k] = std::min(s.threshold[first + k], s.largest[first + k]);
        missing_left[k] = s.missing_left[first + k];
    }
    const Bin* blocks[NB];
    for (std::size_t k = 0; k < NB; ++k) blocks[k] = node_bins + (first + k * W) * n;
    for (std::size_t i = 0; i < n; ++i) {
        const uint64_t g = std::bit_cast<uint64_t>(grad[i]);
        const uint64_t h = std::bit_cast<uint64_t>(hess[i]);
        uint16_t b[N];
        for (std::size_t blk = 0; blk < NB; ++blk)
            for (std::size_t k = 0; k < W; ++k) b[blk * W + k] = blocks[blk][i * W + k];
        for (std::size_t k = 0; k < N; ++k) {
            // All-ones masks from the 16-bit comparisons, sign-extended.
            uint64_t left = uint64_t(int64_t(int16_t(-int16_t(b[k] <= threshold[k]))));
            if constexpr (kMissing) {
                const uint64_t missing = uint64_t(int64_t(int16_t(-int16_t(b[k] > largest[k]))));
                left |= missing & missing_left[k];
                hm[k] += std::bit_cast<double>(h & missing);
            }
            gl[k] += std::bit_cast<double>(g & left);
            hl[k] += std::bit_cast<double>(h & left);
        }
    }
    for (std::size_t k = 0; k < N; ++k) {
        if (s.state[first + k] != kInBlock) continue;
        s.left_grad[first + k] = gl[k];
        s.left_hess[first + k] = hl[k];
        s.missing_hess[first + k] = hm[k];
    }
}

template <std::size_t W, bool kMissing, class Bin>
inline __attribute__((always_inline)) void block_sums_of_count(Task t, const Bin* node_bins, std::size_t n,
                                                               const double* grad, const double* hess,
                                                               HonestSearchScratch& s) {
    static_assert(kGroupBlocks == 2);
    if (t.blocks >= 2)
        block_sums<W, 2, kMissing>(node_bins, n, grad, hess, s, t.first);
    else
        block_sums<W, 1, kMissing>(node_bins, n, grad, hess, s, t.first);
}

template <bool kMissing, class Bin>
inline __attribute__((always_inline)) void block_sums_of_width(Task t, const Bin* node_bins, std::size_t n,
                                                               const double* grad, const double* hess,
                                                               HonestSearchScratch& s) {
    switch (t.width) {
        case 16: return block_sums_of_count<16, kMissing>(t, node_bins, n, grad, hess, s);
        case 8: return block_sums_of_count<8, kMissing>(t, node_bins, n, grad, hess, s);
        case 4: return block_sums_of_count<4, kMissing>(t, node_bins, n, grad, hess, s);
        case 2: return block_sums_of_count<2, kMissing>(t, node_bins, n, grad, hess, s);
        default: return block_sums_of_count<1, kMissing>(t, node_bins, n, grad, hess, s);
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVANE_AVX512_COUNT 1
#define KORVANE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

// The lanes of a block of W = 16 or 8 features: its W bins of a row,
// widened to 16 bits, and their one-bit-a-lane comparisons.
template <std::size_t W>
struct BlockLanes;

template <>
struct BlockLanes<16> {
    using Bins = __m256i;
    using Mask = __mmask16;
    KORVANE_AVX512 static Bins load(const uint8_t* p) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    KORVANE_AVX512 static Bins load(const uint16_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    KORVANE_AVX512 static Mask le(Bins a, Bins b) { return _mm256_cmple_epu16_mask(a, b); }
    KORVANE_AVX512 static Mask gt(Bins a, Bins b) { return _mm256_cmpgt_epu16_mask(a, b); }
};

template <>
struct BlockLanes<8> {
    using Bins = __m128i;
    using Mask = __mmask8;
    KORVANE_AVX512 static Bins load(const uint8_t* p) {
        return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    KORVANE_AVX512 static Bins load(const uint16_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    KORVANE_AVX512 static Mask le(Bins a, Bins b) { return _mm_cmple_epu16_mask(a, b); }
    KORVANE_AVX512 static Mask gt(Bins a, Bins b) { return _mm_cmpgt_epu16_mask(a, b); }
};

// block_sums for blocks of 16 or 8 with AVX-512: each row's side is one
// mask compare of the block's bins, and a row adds to the sums of its
// side's lanes only (masked adds, eight lanes a register). A lane left out
// keeps its sum, which is what adding +0.0 does to a sum that started at
// +0.0 (it can never become -0.0), so every sum keeps the plain kernel's
// bits: the same additions in the same order. Blocks of 8 are the features
// past the last block of 16 (a column sample counts some of them).
template <std::size_t W, std::size_t NB, bool kMissing, class Bin>
KORVANE_AVX512 void block_sums_avx512(const Bin* node_bins, std::size_t n, const double* grad,
                                      const double* hess, HonestSearchScratch& s, uint64_t first) {
    using Lanes = BlockLanes<W>;
    using Mask = typename Lanes::Mask;
    constexpr std::size_t V = W / 8;  // registers of sums a block
    typename Lanes::Bins threshold[NB], largest[NB];
    Mask missing_left[NB];
    const Bin* blocks[NB];
    for (std::size_t blk = 0; blk < NB; ++blk) {
        uint16_t t[W], l[W];
        unsigned ml = 0;
        for (std::size_t k = 0; k < W; ++k) {
            const uint64_t f = first + blk * W + k;
            // The cap of block_sums: no bin changes side, missing stays above.
            t[k] = std::min(s.threshold[f], s.largest[f]);
            l[k] = s.largest[f];
            ml |= unsigned(s.missing_left[f] != 0) << k;
        }
        threshold[blk] = Lanes::load(t);
        largest[blk] = Lanes::load(l);
        missing_left[blk] = static_cast<Mask>(ml);
        blocks[blk] = node_bins + (first + blk * W) * n;
    }
    __m512d gl[V * NB], hl[V * NB], hm[V * NB];
    for (std::size_t k = 0; k < V * NB; ++k) gl[k] = hl[k] = hm[k] = _mm512_setzero_pd();
    for (std::size_t i = 0; i < n; ++i) {
        const __m512d g = _mm512_set1_pd(grad[i]);
        const __m512d h = _mm512_set1_pd(hess[i]);
        for (std::size_t blk = 0; blk < NB; ++blk) {
            const typename Lanes::Bins b = Lanes::load(blocks[blk] + i * W);
            Mask left = Lanes::le(b, threshold[blk]);
            Mask missing = 0;
            if constexpr (kMissing) {
                missing = Lanes::gt(b, largest[blk]);
                left = static_cast<Mask>(left | (missing & missing_left[blk]));
            }
            for (std::size_t v = 0; v < V; ++v) {
                const std::size_t r = V * blk + v;
                const __mmask8 lanes = static_cast<__mmask8>(left >> (8 * v));
                if constexpr (kMissing)
                    hm[r] = _mm512_mask_add_pd(hm[r], static_cast<__mmask8>(missing >> (8 * v)), hm[r], h);
                gl[r] = _mm512_mask_add_pd(gl[r], lanes, gl[r], g);
                hl[r] = _mm512_mask_add_pd(hl[r], lanes, hl[r], h);
            }
        }
    }
    alignas(64) double g_out[NB * W], h_out[NB * W], m_out[NB * W];
    for (std::size_t k = 0; k < V * NB; ++k) {
        _mm512_store_pd(g_out + 8 * k, gl[k]);
        _mm512_store_pd(h_out + 8 * k, hl[k]);
        _mm512_store_pd(m_out + 8 * k, hm[k]);
    }
    for (std::size_t k = 0; k < NB * W; ++k) {
        if (s.state[first + k] != kInBlock) continue;
        s.left_grad[first + k] = g_out[k];
        s.left_hess[first + k] = h_out[k];
        s.missing_hess[first + k] = m_out[k];
    }
}

template <std::size_t W, class Bin>
void run_width_avx512(Task t, const Bin* node_bins, std::size_t n, const double* grad, const double* hess,
                      HonestSearchScratch& s) {
    static_assert(kGroupBlocks == 2);
    if (t.blocks >= 2) {
        if (t.missing)
            block_sums_avx512<W, 2, true>(node_bins, n, grad, hess, s, t.first);
        else
            block_sums_avx512<W, 2, false>(node_bins, n, grad, hess, s, t.first);
    } else if (t.missing) {
        block_sums_avx512<W, 1, true>(node_bins, n, grad, hess, s, t.first);
    } else {
        block_sums_avx512<W, 1, false>(node_bins, n, grad, hess, s, t.first);
    }
}

template <class Bin>
void run_block_avx512(Task t, const Bin* node_bins, std::size_t n, const double* grad, const double* hess,
                      HonestSearchScratch& s) {
    if (t.width == 8)
        run_width_avx512<8>(t, node_bins, n, grad, hess, s);
    else
        run_width_avx512<16>(t, node_bins, n, grad, hess, s);
}
#endif

// Compiled for AVX2 as well where the compiler can: the sums are plain
// additions in the same order, so every instruction set gives the same bits.
KORVANE_WIDE_CLONES
void run_block_portable(Task t, const HonestRowBins& bins, bool narrow, std::size_t at, std::size_t n,
                        const double* grad, const double* hess, HonestSearchScratch& s) {
    if (narrow) {
        if (t.missing)
            block_sums_of_width<true>(t, bins.narrow.data() + at, n, grad, hess, s);
        else
            block_sums_of_width<false>(t, bins.narrow.data() + at, n, grad, hess, s);
        return;
    }
    if (t.missing)
        block_sums_of_width<true>(t, bins.wide.data() + at, n, grad, hess, s);
    else
        block_sums_of_width<false>(t, bins.wide.data() + at, n, grad, hess, s);
}

// The blocks of 16 on AVX-512 where the processor has it (unless the
// settings ask for the portable kernel), everything else portable.
void run_block(Task t, const HonestRowBins& bins, bool narrow, std::size_t at, std::size_t n,
               const double* grad, const double* hess, HonestSearchScratch& s, bool portable) {
#ifdef KORVANE_AVX512_COUNT
    if ((t.width == 16 || t.width == 8) && !portable && platform::cpu_has_avx512bw_vl()) {
        if (narrow)
            run_block_avx512(t, bins.narrow.data() + at, n, grad, hess, s);
        else
            run_block_avx512(t, bins.wide.data() + at, n, grad, hess, s);
        return;
    }
#else
    (void)portable;
#endif
    run_block_portable(t, bins, narrow, at, n, grad, hess, s);
}

// One feature's walk over the n honest rows (categorical splits, or every
// feature without the row-major bins): stored value of honest row i at
// column[at(i)], missing above `largest`.
template <class Bin, class At>
void feature_alone(const SplitCandidate& c, const Bin* column, At at, uint16_t largest, std::size_t n,
                   const double* grad, const double* hess, HonestSearchScratch& s) {
    auto row = [&](std::size_t i) {
        const uint16_t v = column[at(i)];
        return RowOnFeature{v > largest ? MISSING_BIN : v, grad[i], hess[i]};
    };
    const SideSums sums = side_sums(n, row, static_cast<uint16_t>(c.bin), c.missing_goes_left,
                                    c.is_cat_split, c.cat_left_mask);
    s.left_grad[c.feature] = sums.GL;
    s.left_hess[c.feature] = sums.HL;
    s.missing_hess[c.feature] = sums.Hm;
}

// Step 1 for listed features [lo, hi): each one's best histogram split (the
// empty candidate unless its training gain is positive and finite).
void scan_range(const HonestSearchSettings& st, const HonestSearchNode& node,
                std::span<const uint64_t> features, std::span<SplitCandidate> out, std::size_t lo,
                std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i)
        out[i] = hist_feature_split_training(features[i], st.column_map, *node.hist, *st.data,
                                             st.monotone, node.grad_sum, node.hess_sum,
                                             st.lambda_reg, st.gamma, st.min_child_weight,
                                             st.random_strength, node.seed, st.cat_smooth,
                                             st.gain_penalty);
}

// Step 1 for ordering kind `kind` of the node's wide category `wide` (its
// index in scratch.wide).
void scan_kind(const HonestSearchSettings& st, const HonestSearchNode& node, std::span<const uint64_t> features,
               HonestSearchScratch& s, std::size_t wide, unsigned kind) {
    const unsigned kinds = ordering_kinds_of(*st.data);
    s.kinds[wide * kinds + kind] = hist_feature_split_training_kind(
        features[s.wide[wide]], st.column_map, *node.hist, *st.data, node.grad_sum, node.hess_sum, st.lambda_reg,
        st.gamma, st.min_child_weight, st.random_strength, node.seed, st.cat_smooth, st.gain_penalty, kind);
}

// Each wide category's candidate from its kinds', once they are all in:
// what scan_range would have given it.
void combine_kinds(const BinnedData& data, std::span<const uint64_t> features, HonestSearchScratch& s) {
    const unsigned kinds = ordering_kinds_of(data);
    for (std::size_t w = 0; w < s.wide.size(); ++w)
        s.candidates[s.wide[w]] = hist_feature_split_training_of_kinds(
            features[s.wide[w]], std::span<SplitCandidate>(s.kinds).subspan(w * kinds, kinds));
}

// Honest rows [lo, hi) of a node's gradients and hessians in node order (the
// buffers sized by prepare_gather), and their bins with row-major data, so
// the counting tasks read them as streams. A row beyond the data is marked
// (and refused by plan_count once some feature is to be counted, as the
// per-feature walk refuses it) instead of read.
void gather_honest_values(const HonestSearchSettings& st, std::span<const uint32_t> rows,
                          HonestSearchScratch& s, HonestRowBins& bins, std::size_t lo, std::size_t hi) {
    const uint64_t limit = std::min<uint64_t>({st.data->n_rows, st.grad.size(), st.hess.size()});
    for (std::size_t i = lo; i < hi; ++i) {
        if (rows[i] >= limit) {
            std::atomic_ref<uint8_t>(s.row_beyond).store(1, std::memory_order_relaxed);
            return;
        }
    }
    for (std::size_t i = lo; i < hi; ++i) {
        const uint32_t r = rows[i];
        s.grad[i] = st.grad[r];
        s.hess[i] = st.hess[r];
    }
    if (!s.copies_bins) return;
    const BinnedData& d = *st.data;
    const RowMajorBins& rm = d.row_major_bins;
    if (rm.narrow())
        copy_honest_bins(rm.narrow_data(), d.n_features, rows, lo, hi, bins.narrow.data() + s.bins_at);
    else
        copy_honest_bins(rm.wide_data(), d.n_features, rows, lo, hi, bins.wide.data() + s.bins_at);
}

// Bins a node's copy takes (0 unless it counts blocks).
std::size_t copy_size(const BinnedData& d, const HonestSearchNode& node, const HonestSearchScratch& s) {
    return s.copies_bins ? node.honest_rows.size() * d.n_features : 0;
}

// Room for `total` bins of the data's row-major width.
void reserve_bins(const BinnedData& d, HonestRowBins& bins, std::size_t total) {
    if (d.row_major_bins.narrow())
        bins.narrow.reserve(total);
    else
        bins.wide.reserve(total);
}

// Honest rows a gathering task takes, and a gathering thread at least: each
// row is a fetch of its bins from a random place of the matrix.
constexpr std::size_t kGatherTaskRows = 1 << 11;
constexpr uint64_t kGatherRowsPerThread = 1 << 11;

// Marks each candidate's feature with how it is counted and sets its test;
// returns the number of features to count.
uint64_t plan_features(const BinnedData& data, std::span<const SplitCandidate> candidates,
                       bool row_major, HonestSearchScratch& s) {
    const uint64_t nf = data.n_features;
    s.state.assign(nf, kIdle);
    s.owner.resize(nf);
    s.threshold.resize(nf);
    // Every feature's, so that a block's idle features read defined values.
    s.largest.resize(nf);
    for (uint64_t f = 0; f < nf; ++f)
        s.largest[f] = row_major ? data.row_major_bins.largest_bin(f) : RowMajorBins::kWideLargestBin;
    s.missing_left.resize(nf);
    s.left_grad.resize(nf);
    s.left_hess.resize(nf);
    s.missing_hess.resize(nf);
    uint64_t counted = 0;
    for (const SplitCandidate& c : candidates) {
        if (!(c.gain > 0.0) || s.state[c.feature] != kIdle) continue;
        check_scored_feature(data, c.feature);
        ++counted;
        s.owner[c.feature] = static_cast<uint32_t>(&c - candidates.data());
        s.state[c.feature] = row_major && !c.is_cat_split ? kInBlock : kAlone;
        s.threshold[c.feature] = static_cast<uint16_t>(c.bin);
        s.missing_left[c.feature] = c.missing_goes_left ? ~uint64_t{0} : 0;
    }
    return counted;
}

// The tasks in feature order: a block where one of its features is counted
// in blocks, then each feature counted alone.
void plan_tasks(const BinnedData& data, HonestSearchScratch& s) {
    const uint64_t nf = data.n_features;
    s.tasks.clear();
    uint64_t first = 0;
    for (uint64_t width = kBlockFeatures; width > 0; width /= 2) {
        // Adjacent blocks holding a feature to count join one task.
        Task open{0, 0, width, false};
        for (; first + width <= nf; first += width) {
            bool used = false, missing = false;
            for (uint64_t f = first; f < first + width; ++f) {
                if (s.state[f] != kInBlock) continue;
                used = true;
                // A feature of unknown state counts as having missing rows.
                missing = missing || f >= data.feature_has_missing.size() || data.feature_has_missing[f];
            }
            if (used && open.blocks > 0 && open.blocks < kGroupBlocks) {
                ++open.blocks;
                open.missing = open.missing || missing;
                continue;
            }
            if (open.blocks > 0) s.tasks.push_back(open);
            open = Task{first, used ? 1u : 0u, width, missing};
        }
        if (open.blocks > 0) s.tasks.push_back(open);
    }
    for (uint64_t f = 0; f < nf; ++f)
        if (s.state[f] == kAlone) s.tasks.push_back(Task{f, 0, 0, false});
}

// Step 2, one counting task: the left and missing sums of its features over
// the node's honest rows, into scratch (by feature id). With row-major
// data every feature is read from the node's copy of the honest bins in
// `bins`; without it, a feature alone walks its column.
void count_task(const BinnedData& data, std::span<const uint32_t> rows,
                std::span<const SplitCandidate> candidates, HonestSearchScratch& s,
                const HonestRowBins& bins, const Task& task, bool portable) {
    const bool narrow = data.row_major_bins.narrow();
    const std::size_t n = rows.size();
    if (task.blocks > 0) {
        run_block(task, bins, narrow, s.bins_at, n, s.grad.data(), s.hess.data(), s, portable);
        return;
    }
    const SplitCandidate& c = candidates[s.owner[task.first]];
    const uint64_t f = task.first;
    if (!s.copies_bins) {
        feature_alone(c, data.bin_indices.data() + f * data.n_rows, [&](std::size_t i) { return rows[i]; },
                      RowMajorBins::kWideLargestBin, n, s.grad.data(), s.hess.data(), s);
        return;
    }
    // Row i of the feature in its block of the copy.
    const HonestBinBlock b = honest_bin_block(f, data.n_features);
    const std::size_t at = s.bins_at + b.first * n + (f - b.first);
    auto in_block = [w = b.width](std::size_t i) { return i * w; };
    if (narrow)
        feature_alone(c, bins.narrow.data() + at, in_block, s.largest[f], n, s.grad.data(), s.hess.data(), s);
    else
        feature_alone(c, bins.wide.data() + at, in_block, s.largest[f], n, s.grad.data(), s.hess.data(), s);
}

// Whether the node's honest rows can form an honest gain: without two of
// them and min_child_weight of their hessian every one counts as 0, and
// nothing is gathered or counted.
bool scorable(const HonestSearchSettings& st, const HonestSearchNode& node) {
    return rows_can_be_scored(node.honest_rows.size(), node.honest_hess_sum, st.min_child_weight);
}

// Room for the node's honest values before they are gathered; returns the
// bins its copy takes.
std::size_t prepare_gather(const HonestSearchSettings& st, const HonestSearchNode& node,
                           HonestSearchScratch& s) {
    s.copies_bins = false;
    s.row_beyond = 0;
    if (!scorable(st, node)) return 0;
    // Only grown: resizing down and up again from level to level would
    // zero the values of every row gathered over anyway.
    if (s.grad.size() < node.honest_rows.size()) {
        s.grad.resize(node.honest_rows.size());
        s.hess.resize(node.honest_rows.size());
    }
    s.copies_bins = has_row_major(*st.data);
    return copy_size(*st.data, node, s);
}

// What step 2 plans for a node once its candidates are known: each
// candidate's test and the counting tasks. Returns the (feature, honest
// row) pairs to count: 0 when no candidate gains or the honest rows cannot
// score one.
uint64_t plan_count(const HonestSearchSettings& st, const HonestSearchNode& node,
                    std::span<const SplitCandidate> candidates, HonestSearchScratch& s) {
    if (!scorable(st, node)) return 0;
    const uint64_t counted = plan_features(*st.data, candidates, has_row_major(*st.data), s);
    if (counted == 0) return 0;
    plan_tasks(*st.data, s);
    return counted * node.honest_rows.size();
}

// Step 3: each candidate's gain combined with its honest gain (-inf when the
// honest rows cannot score any).
void combine_gains(const HonestSearchSettings& st, const HonestSearchNode& node,
                   std::span<SplitCandidate> out, const HonestSearchScratch& s) {
    const bool walk = scorable(st, node);
    for (SplitCandidate& c : out) {
        if (!(c.gain > 0.0)) continue;
        const uint64_t f = c.feature;
        const double h = walk ? split_gain_from_sums(*st.data, f, node.honest_grad_sum,
                                                     node.honest_hess_sum, s.left_grad[f],
                                                     s.left_hess[f], s.missing_hess[f],
                                                     st.lambda_reg, st.gamma,
                                                     st.min_child_weight, st.gain_penalty)
                              : -std::numeric_limits<double>::infinity();
        c.gain = combine_honest_gain(c.gain, h, st.honest_gain_mode);
    }
}

SplitCandidate first_largest(std::span<SplitCandidate> candidates) {
    SplitCandidate best = empty_split_candidate();
    for (SplitCandidate& c : candidates)
        if (c.gain > best.gain) best = std::move(c);
    return best;
}

void check_search_inputs(const HonestSearchSettings& st, const HonestSearchNode& node) {
    if (st.data == nullptr || node.hist == nullptr)
        throw std::invalid_argument("honest split search: no data or histogram");
}

// Listed features a scan task of a level search takes: a quarter of a
// thread's least share of slots, so a lone node's scan still spreads over
// the threads its slots keep busy.
std::size_t scan_task_features(uint64_t max_bins) {
    return static_cast<std::size_t>(
        std::max<uint64_t>(kScanSlotsPerThread / 4 / std::max<uint64_t>(max_bins, 1), 1));
}

}  // namespace

namespace {

// Nodes whose counting tasks may be taken, in the order they became ready:
// a node is appended once its last scan or gathering task is done and its
// count is planned, and workers take its tasks through the node's own
// counter, the earliest ready node first.
class ReadyNodes {
public:
    explicit ReadyNodes(std::size_t n) : order_(n), next_task_(n) {}

    // Appends `node`; slots are published in the order they were reserved,
    // so a reader of the first `published()` slots sees each one written.
    void publish(std::size_t node) {
        const std::size_t at = reserved_.fetch_add(1, std::memory_order_relaxed);
        order_[at] = node;
        while (published_.load(std::memory_order_acquire) != at) std::this_thread::yield();
        published_.store(at + 1, std::memory_order_release);
    }
    std::size_t published() const { return published_.load(std::memory_order_acquire); }
    std::size_t node(std::size_t at) const { return order_[at]; }
    // The index of the next task of `node` to run (past its task count once
    // every one is taken).
    std::size_t take_task(std::size_t node) { return next_task_[node].fetch_add(1, std::memory_order_relaxed); }

private:
    std::vector<std::size_t> order_;
    std::vector<std::atomic<std::size_t>> next_task_;
    std::atomic<std::size_t> reserved_{0}, published_{0};
};

// Every node's candidates with their combined gains, in scratch[i]
// (candidates in list order), in one region: the scans as (node, feature
// range) tasks and the gathering of the honest values as (node, row range)
// tasks first; the last of a node's tasks plans its count and makes its
// counting tasks ready, which threads without a first task left take while
// other nodes are still scanned; the last counting task of a node combines
// its gains. No barrier waits between a level's scans and its counts, and
// every sum is the same whichever thread adds it.
void search_nodes(const HonestSearchSettings& st, std::span<const HonestSearchNode> nodes,
                  std::span<const uint64_t> features, std::span<HonestSearchScratch> scratch,
                  HonestRowBins& bins) {
    const std::size_t n = nodes.size();
    for (const HonestSearchNode& node : nodes) check_search_inputs(st, node);
    const std::size_t k = features.size();
    const unsigned kinds = ordering_kinds_of(*st.data);
    // A first task of a node: a scan of listed features [lo, hi), a scan of
    // ordering kind hi of its wide category lo, or a gathering of honest
    // rows [lo, hi).
    enum class First : uint8_t { kScan, kKind, kGather };
    struct Range {
        std::size_t node, lo, hi;
        First what;
    };
    // The kinds' scans first: each sorts every level the node holds, and
    // the longest tasks taken first leave the least waiting at the end.
    std::vector<Range> tasks, later;
    uint64_t slots = 0, rows = 0;
    std::size_t copied = 0;  // bins of the copies so far
    for (std::size_t i = 0; i < n; ++i) {
        scratch[i].bins_at = copied;
        copied += prepare_gather(st, nodes[i], scratch[i]);
        if (!scorable(st, nodes[i])) continue;
        const std::size_t m = nodes[i].honest_rows.size();
        for (std::size_t lo = 0; lo < m; lo += kGatherTaskRows)
            later.push_back(Range{i, lo, std::min(m, lo + kGatherTaskRows), First::kGather});
        rows += m;
    }
    const auto wide_listed = std::count_if(features.begin(), features.end(), [&](uint64_t f) {
        return wide_categorical_column(*st.data, st.column_map, f);
    });
    const bool by_kind = static_cast<uint64_t>(wide_listed) * n < kKindTaskMaxScans;
    for (std::size_t i = 0; i < n; ++i) {
        HonestSearchScratch& s = scratch[i];
        s.candidates.resize(k);
        s.wide.clear();
        const std::size_t step = scan_task_features(nodes[i].hist->layout.widest);
        // The runs of features between wide categories, `step` a task.
        std::size_t lo = 0;
        auto scan_run = [&](std::size_t hi) {
            for (; lo < hi; lo = std::min(hi, lo + step))
                later.push_back(Range{i, lo, std::min(hi, lo + step), First::kScan});
        };
        for (std::size_t at = 0; at < k; ++at) {
            if (!by_kind || !wide_categorical_column(*st.data, st.column_map, features[at])) continue;
            scan_run(at);
            lo = at + 1;
            for (unsigned kind = 0; kind < kinds; ++kind) tasks.push_back(Range{i, s.wide.size(), kind, First::kKind});
            s.wide.push_back(static_cast<uint32_t>(at));
        }
        scan_run(k);
        s.kinds.resize(s.wide.size() * kinds);
        slots += k * nodes[i].hist->layout.widest;
    }
    tasks.insert(tasks.end(), later.begin(), later.end());
    reserve_bins(*st.data, bins, copied);
    // First tasks of a node still to finish, then its counting tasks.
    std::vector<std::atomic<uint32_t>> left(n);
    for (const Range& r : tasks) left[r.node].fetch_add(1, std::memory_order_relaxed);
    ReadyNodes ready(n);
    std::atomic<std::size_t> next_first{0};
    std::atomic<bool> failed{false};
    // Plans the node's count once its candidates and honest values are in,
    // and makes its counting tasks ready (or combines its gains at once
    // when it has none).
    auto node_ready = [&](std::size_t i) {
        HonestSearchScratch& s = scratch[i];
        combine_kinds(*st.data, features, s);
        const uint64_t work = plan_count(st, nodes[i], s.candidates, s);
        if (work == 0) {
            s.tasks.clear();
            combine_gains(st, nodes[i], s.candidates, s);
        } else {
            // As the per-feature walk, refused once some feature is counted.
            if (s.row_beyond) throw std::logic_error("honest split search: row beyond the data");
            left[i].store(static_cast<uint32_t>(s.tasks.size()), std::memory_order_relaxed);
        }
        ready.publish(i);
    };
    auto first_task = [&](const Range& r) {
        switch (r.what) {
            case First::kScan: scan_range(st, nodes[r.node], features, scratch[r.node].candidates, r.lo, r.hi); break;
            case First::kKind:
                scan_kind(st, nodes[r.node], features, scratch[r.node], r.lo, static_cast<unsigned>(r.hi));
                break;
            case First::kGather:
                gather_honest_values(st, nodes[r.node].honest_rows, scratch[r.node], bins, r.lo, r.hi);
                break;
        }
        if (left[r.node].fetch_sub(1, std::memory_order_acq_rel) == 1) node_ready(r.node);
    };
    // Runs one ready counting task if there is one; `cursor` is the
    // earliest ready node this worker has not found exhausted.
    auto count_step = [&](std::size_t& cursor) {
        for (const std::size_t published = ready.published(); cursor < published; ++cursor) {
            const std::size_t i = ready.node(cursor);
            HonestSearchScratch& s = scratch[i];
            const std::size_t t = ready.take_task(i);
            if (t >= s.tasks.size()) continue;
            count_task(*st.data, nodes[i].honest_rows, s.candidates, s, bins, s.tasks[t], st.portable_count);
            if (left[i].fetch_sub(1, std::memory_order_acq_rel) == 1) combine_gains(st, nodes[i], s.candidates, s);
            return true;
        }
        return false;
    };
    auto worker = [&] {
        try {
            for (std::size_t t; (t = next_first.fetch_add(1, std::memory_order_relaxed)) < tasks.size();)
                first_task(tasks[t]);
            // Nodes still scanned elsewhere become ready later: wait for them
            // until every node's tasks are taken.
            std::size_t cursor = 0;
            while (cursor < n && !failed.load(std::memory_order_relaxed))
                if (!count_step(cursor) && cursor < n) std::this_thread::yield();
        } catch (...) {
            failed.store(true, std::memory_order_relaxed);
            throw;
        }
    };
    // The scans', the gathering's and the count's shares of a thread add
    // up (the count's at most every listed feature over the honest rows); a
    // level too small for one thread of any runs inline, without waking the
    // pool.
    const std::size_t threads = static_cast<std::size_t>(std::max<uint64_t>(
        slots / kScanSlotsPerThread + rows / kGatherRowsPerThread + rows * k / kRowPairsPerThread, 1));
    const std::size_t workers = std::min(threads, platform::current_threads());
    platform::parallel_for_capped(0, workers, 1, workers, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t w = lo; w < hi; ++w) worker();
    });
}

}  // namespace

std::span<SplitCandidate> honest_feature_splits(const HonestSearchSettings& st,
                                                const HonestSearchNode& node,
                                                std::span<const uint64_t> features,
                                                HonestSearchScratch& s) {
    search_nodes(st, std::span<const HonestSearchNode>(&node, 1), features, std::span<HonestSearchScratch>(&s, 1),
                 s.bins);
    return std::span<SplitCandidate>(s.candidates);
}

SplitCandidate best_honest_split(const HonestSearchSettings& st, const HonestSearchNode& node,
                                 std::span<const uint64_t> features, HonestSearchScratch& s) {
    return first_largest(honest_feature_splits(st, node, features, s));
}

void best_honest_splits(const HonestSearchSettings& st, std::span<const HonestSearchNode> nodes,
                        std::span<const uint64_t> features, std::span<HonestSearchScratch> scratch,
                        HonestRowBins& bins, std::span<SplitCandidate> winners) {
    const std::size_t n = nodes.size();
    if (scratch.size() < n || winners.size() < n)
        throw std::logic_error("honest split search: fewer scratches or winners than nodes");
    search_nodes(st, nodes, features, scratch, bins);
    for (std::size_t i = 0; i < n; ++i) winners[i] = first_largest(scratch[i].candidates);
}

}  // namespace korvane
