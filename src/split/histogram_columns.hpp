// The per-column road: each feature's bin column walked over a node's rows
// (dense kernels, and the walk of a sparse column's non-missing entries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "split/histogram_scratch.hpp"

namespace korvane::detail {

constexpr uint64_t PER_COLUMN_PARALLEL_WORK = 16384;
constexpr uint64_t PER_COLUMN_PARALLEL_MIN_COLUMNS = 4;

// Gathering gradients into node order pays once a node has two or more dense
// columns: one interleaved sequential stream then replaces two gathers per
// column.
constexpr size_t GATHER_MIN_COLUMNS = 2;
constexpr size_t GATHER_CHUNK_ROWS = 65536;

// The per-feature path gives each task a group of columns and walks the
// node in row blocks, all columns of the group per block: a block's gathered
// gradients (4096 x 16 B = 64 KiB) stay in the 2 MiB L2 while the group's
// slots (4 x 258 x 16 B, about 16 KiB at 256 bins) stay in a 48 KiB L1. Four
// columns a task cut the gradient traffic four-fold and still give 7 tasks
// for 28 features. The grouping does not change any sum.
constexpr size_t FEATURES_PER_TASK = 4;
constexpr size_t ROW_BLOCK_ROWS = 4096;

// Dense accumulation kernel. `slots` holds m + 2 pairs: the m bins, the
// missing slot m and a trash slot m + 1 that absorbs out-of-range bins, so
// the loop needs no branch to stay in bounds; the caller faults afterwards
// when the trash was hit. kAllRows reads row i at node position i; kGathered
// reads gradients from the node-ordered pairs `gh` instead of by row.
template <bool kAllRows, bool kGathered, bool kWithMissing>
bool accumulate_kernel(const uint16_t* column, const uint32_t* rows, size_t n,
                       const GradHess* gh, const double* grad, const double* hess,
                       GradHess* slots, uint32_t m) {
    const uint32_t trash = m + 1;
    const uint32_t missing_slot = kWithMissing ? m : trash;
    uint32_t bad = 0;
    auto row_of = [&](size_t i) -> uint32_t {
        if constexpr (kAllRows)
            return static_cast<uint32_t>(i);
        else
            return rows[i];
    };
    auto slot_of = [&](uint32_t b) -> uint32_t {
        uint32_t other = b == MISSING_BIN ? missing_slot : trash;
        uint32_t s = b < m ? b : other;
        bad |= static_cast<uint32_t>(s == trash);
        return s;
    };
    auto pair_of = [&](size_t i, uint32_t r) -> GradHess {
        if constexpr (kGathered)
            return gh[i];
        else
            return GradHess{grad[r], hess[r]};
    };
    auto step = [&](size_t i) {
        uint32_t r = row_of(i);
        uint32_t s = slot_of(column[r]);
        GradHess v = pair_of(i, r);
        slots[s].g += v.g;
        slots[s].h += v.h;
    };
    size_t i = 0;
    if constexpr (!kAllRows) {
        for (; i + PREFETCH_ROWS < n; ++i) {
            uint32_t ahead = rows[i + PREFETCH_ROWS];
            __builtin_prefetch(column + ahead);
            if constexpr (!kGathered) {
                __builtin_prefetch(grad + ahead);
                __builtin_prefetch(hess + ahead);
            }
            step(i);
        }
    } else {
        // Bins and gradients of four rows are loaded before the four adds so
        // the loads overlap; the adds stay in row order.
        for (; i + 4 <= n; i += 4) {
            uint32_t s0 = slot_of(column[i]), s1 = slot_of(column[i + 1]);
            uint32_t s2 = slot_of(column[i + 2]), s3 = slot_of(column[i + 3]);
            GradHess v0 = pair_of(i, static_cast<uint32_t>(i));
            GradHess v1 = pair_of(i + 1, static_cast<uint32_t>(i + 1));
            GradHess v2 = pair_of(i + 2, static_cast<uint32_t>(i + 2));
            GradHess v3 = pair_of(i + 3, static_cast<uint32_t>(i + 3));
            slots[s0].g += v0.g;
            slots[s0].h += v0.h;
            slots[s1].g += v1.g;
            slots[s1].h += v1.h;
            slots[s2].g += v2.g;
            slots[s2].h += v2.h;
            slots[s3].g += v3.g;
            slots[s3].h += v3.h;
        }
    }
    for (; i < n; ++i) step(i);
    return bad != 0;
}

template <bool kGathered, bool kWithMissing>
bool accumulate_dispatch(bool all_rows, const uint16_t* column, const uint32_t* rows, size_t n,
                         const GradHess* gh, const double* grad, const double* hess,
                         GradHess* slots, uint32_t m) {
    if (all_rows)
        return accumulate_kernel<true, kGathered, kWithMissing>(column, rows, n, gh, grad, hess,
                                                                slots, m);
    return accumulate_kernel<false, kGathered, kWithMissing>(column, rows, n, gh, grad, hess,
                                                             slots, m);
}

// Whether a column of `count` values over `n_rows` rows may be walked entry
// by entry (at most 3 of 4 rows hold a value): is_sparse at its widest,
// which the compact row copy must agree with.
bool walks_column_entries(uint64_t count, uint64_t n_rows);

bool is_sparse(const BinnedData& data, uint64_t f, uint64_t n);

// Everything one column pass of a node reads.
struct NodeView {
    const BinnedData& data;
    std::span<const double> grad;
    std::span<const double> hess;
    std::span<const uint32_t> rows;
    const GradHess* gathered;  // node-ordered pairs, or null
    bool all_rows;             // rows are exactly 0 .. n_rows - 1
    bool dense_rows_identity;  // dense kernels may read row i at position i
    const std::vector<uint8_t>* marks;
    double G;
    double H;
};

// The columns of one task (at most FEATURES_PER_TASK). Each column's slots
// are zeroed (its m slots only) and filled; its missing sums are returned
// through missing_grad/missing_hess. Dense columns walk the node in blocks of
// ROW_BLOCK_ROWS rows, every column of the group per block, so a block's
// gathered gradients come from memory once per group instead of once per
// column; each slot still receives its rows in list order. Sums are built in
// a zeroed per-thread interleaved buffer and copied out, which gives the same
// values as adding into zeroed slots.
// Column j's slots are grad_base/hess_base + starts[j].
void column_group(const NodeView& v, const uint64_t* feats, size_t count, double* grad_base,
                  double* hess_base, const uint64_t* starts, double* missing_grad, double* missing_hess);

}  // namespace korvane::detail
