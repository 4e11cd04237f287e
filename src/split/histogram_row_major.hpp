// The row-major road: a node's rows read from the row-major copy of the
// bins, in chunks whose partials are added in chunk order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "split/histogram.hpp"
#include "split/histogram_checks.hpp"
#include "split/histogram_scratch.hpp"

namespace korvane::detail {

// Thresholds fixed by the build rules (they decide the summation order of
// the row-major path, so they are part of the result, not tuning knobs).
constexpr size_t ROW_MAJOR_SERIAL_ROWS = 16384;
// 8192 rows also measured best for listed nodes: each chunk costs its
// task a zeroed partial and an add of k x s slots into the node (about 9 us
// for 28 x 256 slots on 8 threads, twice the one-core time, as the slots
// move between cores). 4096 rows made a tree's level batches 3 % slower on
// 8 threads and on one core, and chunks of equal size (no short last one)
// gained nothing: the batches' idle comes from equal tasks taking uneven
// times, not from their sizes.
constexpr size_t ROW_MAJOR_CHUNK_ROWS = 8192;

// Chunk partials of the row-major path are combined in waves of at most this
// many chunks and this many bytes, so memory stays bounded at 10M rows x
// hundreds of features (holding every partial would need n / 8192 copies).
// Neither bound depends on the thread count; 32 chunks give 8 cores four
// chunks each between two combines.
constexpr size_t WAVE_MAX_CHUNKS = 32;
constexpr size_t WAVE_BUDGET_BYTES = size_t{64} << 20;
static_assert(WAVE_BUDGET_BYTES <= RETAIN_PARTIALS_BYTES, "a wave's partials are kept between builds");

// The pairs of one chunk partial: every one of its k columns at the widest
// one's stride s, and a trash pair. Each place that sizes or budgets
// partials counts them so.
inline uint64_t chunk_stride(size_t k, uint64_t s) { return saturating_add(saturating_mul(k, s), 1); }

// Whether `chunks` more chunk partials join the `held` ones a batch keeps
// within the waves' budget: a 50,000-level column beside 30 numeric ones
// takes 31 x 50,001 pairs a chunk, not its 57,681 slots (counting slots let
// a 400,000-row node's partials take 10 times the budget, zero-filled
// afresh at every level).
inline bool chunk_partials_fit(size_t held, size_t chunks, size_t k, uint64_t s) {
    return saturating_mul(saturating_add(held, chunks), chunk_stride(k, s)) <= WAVE_BUDGET_BYTES / sizeof(GradHess);
}

// Node positions [lo, hi) into the partial `p` (k * s pairs and a trash
// pair), which it zeroes first: each column's own slots (the feature's slot
// count) with `own_slots`, as the row-major road reads no others; else
// every slot, as the missing-slot road, whose columns keep their missing
// rows in the last slot of the stride, needs.
bool row_major_chunk(bool all_rows, bool contiguous, const BinnedData& data,
                     std::span<const uint32_t> rows, size_t lo, size_t hi,
                     std::span<const double> grad, std::span<const double> hess,
                     const uint32_t* feat, size_t k, size_t s, GradHess* p, bool own_slots = false);

// Column groups each of n equal tasks is cut into so that `threads` threads
// stay busy to the end: the fewest (at most four, each of at least
// min_group_columns(all_rows) columns) that keep 85 % of the threads' time
// working. Each group re-reads its rows, hence no more than that. A cut
// changes no sum (each slot still takes its rows in order), so it may follow
// the thread count.
constexpr size_t MAX_CHUNK_GROUPS = 4;

// Columns a group keeps at least. All rows are read in place, in order, so
// a group's rows cost it little. A listed group fetches three random cache
// lines a row (its bins, gradient and hessian); with eight threads busy that
// takes about as long as a dozen columns' adds, so a narrower group finishes
// no sooner: 28 columns cut in four groups of 7 took as long a group as in
// two groups of 14, and twice the thread time.
inline size_t min_group_columns(bool all_rows) { return all_rows ? 4 : 12; }

size_t balance_groups(size_t n, size_t threads, size_t k, bool all_rows);

// Whether row_major_chunk takes the offset-tiled path for `cols` listed
// columns of a non-empty range. The plain tiles keep the columns they take:
// on 28 columns their gather (a few wide copies a row) costs a third of the
// offsets' (a convert and a store a column), and their passes as much.
bool offsets_apply(const BinnedData& data, bool all_rows, size_t cols, size_t s);

// Node positions [lo, hi) of `rows` as gradient pairs at out[lo, hi); false
// (out unfinished) when a row is not below `limit`. Column groups of a node
// that read these instead of gathering their own fetch each row's gradient
// and hessian once between them, not once a group.
bool gather_node_pairs(std::span<const uint32_t> rows, size_t lo, size_t hi,
                       std::span<const double> grad, std::span<const double> hess, size_t limit,
                       GradHess* out);

// Columns [c0, c1) of node positions [lo, hi) into `q`: (c1 - c0) * s
// pairs and a trash pair after them, which the offset-tiled path (taken
// for a listed group, as row_major_chunk would take it, reading the node's
// shared pairs when given) leaves alone.
bool chunk_group(bool all_rows, bool contiguous, const BinnedData& data,
                 std::span<const uint32_t> rows, size_t lo, size_t hi,
                 std::span<const double> grad, std::span<const double> hess, const uint32_t* feat,
                 size_t c0, size_t c1, size_t s, GradHess* q, const GradHess* node_pairs = nullptr);

// How a partial reaches a histogram's slots: copied (a node's only
// partial), added to zero (a node's first chunk, as zeroed slots would take
// it) or added.
enum class Store { Copy, FromZero, Add };

// hist.grad/hess[j0 + i] take p[i] for i < n as `kStore` says; with
// `parent`, sibling[j] = parent[j] - hist[j] follows in the same pass (the
// values subtract_histogram gives) while p and the slots are in cache.
// `sibling` may be `parent` itself.
template <Store kStore>
void store_partial(NodeHistogram& hist, size_t j0, size_t n, const GradHess* p,
                   const NodeHistogram* parent = nullptr, NodeHistogram* sibling = nullptr) {
    double* g = hist.grad.data() + j0;
    double* h = hist.hess.data() + j0;
    auto value = [&](double slot, double add) {
        if constexpr (kStore == Store::Copy)
            return add;
        else if constexpr (kStore == Store::FromZero)
            return 0.0 + add;
        else
            return slot + add;
    };
    if (parent == nullptr) {
        for (size_t i = 0; i < n; ++i) {
            g[i] = value(g[i], p[i].g);
            h[i] = value(h[i], p[i].h);
        }
        return;
    }
    const double* pg = parent->grad.data() + j0;
    const double* ph = parent->hess.data() + j0;
    double* sg = sibling->grad.data() + j0;
    double* sh = sibling->hess.data() + j0;
    // Each pass reads and writes slot i alone (the sibling may be the parent
    // itself, never a shifted view of it), so the loop vectorises: the
    // compiler cannot prove that through six pointers and keeps it scalar.
#pragma GCC ivdep
    for (size_t i = 0; i < n; ++i) {
        const double vg = value(g[i], p[i].g);
        const double vh = value(h[i], p[i].h);
        g[i] = vg;
        h[i] = vh;
        sg[i] = pg[i] - vg;
        sh[i] = ph[i] - vh;
    }
}

// The slots of column c of a partial with stride s that a build fills:
// the feature's slot count. A narrow column beside a wide categorical one
// leaves most of its s slots unused, and no reader looks past the count, so
// the row-major road zeroes, stores and subtracts these alone.
inline size_t column_width(const BinnedData& data, uint32_t feature, size_t s) {
    return std::min<size_t>(feature_slot_count(data, feature), s);
}

// Copies the used slots of columns [c0, c1) of a partial of stride s that
// starts at column c0 (what store_columns reads): a parked chunk of a
// 50,000-level column beside narrow ones moves its used slots, not every
// column's whole stride.
inline void copy_columns(const BinnedData& data, const uint32_t* feat, size_t c0, size_t c1, size_t s,
                         const GradHess* from, GradHess* to) {
    for (size_t c = c0; c < c1; ++c)
        std::copy_n(from + (c - c0) * s, column_width(data, feat[c], s), to + (c - c0) * s);
}

// Zeroes the used slots of columns [0, k) of a partial of stride s.
inline void zero_columns(const BinnedData& data, const uint32_t* feat, size_t k, size_t s, GradHess* p) {
    for (size_t c = 0; c < k; ++c) std::fill_n(p + c * s, column_width(data, feat[c], s), GradHess{0.0, 0.0});
}

// store_partial of columns [c0, c1) from a partial `p` (stride s) that
// starts at column c0, each column over its used slots to its place in the
// histogram.
template <Store kStore>
void store_columns(NodeHistogram& hist, const BinnedData& data, const uint32_t* feat, size_t c0, size_t c1,
                   size_t s, const GradHess* p, const NodeHistogram* parent = nullptr,
                   NodeHistogram* sibling = nullptr) {
    for (size_t c = c0; c < c1; ++c)
        store_partial<kStore>(hist, hist.column_start(c),
                              std::min<size_t>(column_width(data, feat[c], s), hist.column_span(c)), p + (c - c0) * s,
                              parent, sibling);
}

// The sibling's missing sums of the columns [m0, m1): parent - hist, as
// subtract_histogram computes them (its slots follow store_partial).
inline void subtract_missing(const HistogramJob& job, size_t m0, size_t m1) {
    const NodeHistogram& parent = *job.parent;
    const NodeHistogram& hist = *job.hist;
    NodeHistogram& sibling = *job.sibling;
    for (size_t c = m0; c < m1; ++c) {
        sibling.missing_grad[c] = parent.missing_grad[c] - hist.missing_grad[c];
        sibling.missing_hess[c] = parent.missing_hess[c] - hist.missing_hess[c];
    }
}

// With `verify` (all_rows set, the list as long as the data and its
// gradients), every chunk's first column group also checks that the
// chunk's rows are its positions; false when one is not (hist is then
// unfinished and the caller builds it again from the checked list). A root
// so checks its rows inside the region that builds it, not in one ahead.
bool build_row_major(const BinnedData& data, std::span<const double> grad,
                     std::span<const double> hess, std::span<const uint32_t> rows,
                     std::span<const uint64_t> features, bool all_rows, NodeHistogram& hist,
                     bool verify = false, BesideTasks* beside = nullptr);

// Whether a list may be exactly all rows 0 .. n_rows - 1, judged from its
// length and a few probes; build_row_major's `verify` then checks every row.
// A list of as many rows drawn with replacement fails a probe.
bool probably_all_rows(std::span<const uint32_t> rows, uint64_t n_rows);

bool row_major_applies(const BinnedData& data, std::span<const uint64_t> features,
                       const NodeHistogram& hist);

}  // namespace korvane::detail
