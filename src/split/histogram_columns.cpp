/*
 * Builds one node's gradient and hessian sums per bin for a small group of feature columns.
 * column_group first classifies every column and lays out its slots in one scratch buffer, then
 * runs the dense columns block by block, then walks the sparse ones entry by entry while copying
 * results out. A dense column reads each row of the node and collects its missing values in a slot
 * of their own; a sparse column reads only stored entries and derives its missing sums from the
 * node totals G and H.
 */
#include "split/histogram_columns.hpp"

#include <algorithm>

#include "split/histogram.hpp"
#include "split/histogram_checks.hpp"

namespace korvane::detail {

namespace {

// Walk of a sparse column's non-missing entries; kMarked keeps only the rows
// marked as the node's. Returns the walked sums.
template <bool kMarked>
GradHess sparse_walk(const uint32_t* entry_rows, const uint16_t* entry_bins, size_t count,
                     const double* grad, const double* hess, const uint8_t* marks, size_t limit,
                     GradHess* slots, uint32_t m) {
    GradHess walked{0.0, 0.0};
    for (size_t e = 0; e < count; ++e) {
        uint32_t r = entry_rows[e];
        // Tested before marks[r], grad[r] and hess[r] are read, since limit bounds all the arrays
        // this walk indexes by row.
        if (r >= limit) internal_fault("non-missing entry row beyond the data");
        if constexpr (kMarked) {
            if (marks[r] == 0) continue;
        }
        uint32_t b = entry_bins[e];
        // This walk has no trash slot to absorb a stray bin: without the test, b == m would be
        // added to the missing slot and larger bins could land in another column's slots.
        if (b >= m) internal_fault("bin beyond the slot count");
        slots[b].g += grad[r];
        slots[b].h += hess[r];
        // Repeats what went into the slots, so the caller can subtract it from the node's totals.
        walked.g += grad[r];
        walked.h += hess[r];
    }
    return walked;
}

}  // namespace

bool walks_column_entries(uint64_t count, uint64_t n_rows) { return 4 * count <= saturating_mul(3, n_rows); }

// The entry walk costs the whole column's entries however small the node is, so it must also stay
// under twice the node's rows. With 1000 rows and 600 values the first test passes (2400 <= 3000),
// but a node of 300 rows still goes dense because 600 < 600 fails; 301 rows would walk.
bool is_sparse(const BinnedData& data, uint64_t f, uint64_t n) {
    uint64_t cnt = data.feature_non_missing_count[f];
    return data.feature_has_missing[f] && walks_column_entries(cnt, data.n_rows) && cnt < saturating_mul(2, n);
}

namespace {

template <bool kWithMissing>
bool dense_range(const NodeView& v, const uint16_t* column, size_t lo, size_t hi,
                 GradHess* slots, uint32_t m) {
    const size_t n = hi - lo;
    const uint32_t* rows = v.rows.data() + lo;
    if (v.dense_rows_identity) {
        column += lo;  // on the all-rows node position i is row i
        if (v.gathered)
            return accumulate_kernel<true, true, kWithMissing>(column, rows, n, v.gathered + lo,
                                                               nullptr, nullptr, slots, m);
        return accumulate_kernel<true, false, kWithMissing>(
            column, rows, n, nullptr, v.grad.data() + lo, v.hess.data() + lo, slots, m);
    }
    // Here rows holds absolute row numbers, so column, grad and hess keep their base pointers;
    // only rows and the node-ordered pairs move by lo.
    if (v.gathered)
        return accumulate_kernel<false, true, kWithMissing>(column, rows, n, v.gathered + lo,
                                                            nullptr, nullptr, slots, m);
    return accumulate_kernel<false, false, kWithMissing>(column, rows, n, nullptr, v.grad.data(),
                                                         v.hess.data(), slots, m);
}

enum class ColumnKind { DenseNoMissing, DenseMissing, SparseWalk, SparseMarked };

}  // namespace

void column_group(const NodeView& v, const uint64_t* feats, size_t count, double* grad_base,
                  double* hess_base, const uint64_t* starts, double* missing_grad, double* missing_hess) {
    const BinnedData& data = v.data;
    const size_t n = v.rows.size();
    uint32_t ms[FEATURES_PER_TASK];
    size_t offset[FEATURES_PER_TASK];
    ColumnKind kind[FEATURES_PER_TASK];
    size_t total = 0;
    for (size_t j = 0; j < count; ++j) {
        const uint64_t f = feats[j];
        const uint64_t m = feature_slot_count(data, f);
        // Keeps m + 1, the trash slot's index, and m + 2, the slots per column, within 32 bits.
        if (m >= 0xFFFFFFFEu) internal_fault("slot count too large");
        ms[j] = static_cast<uint32_t>(m);
        // Columns lie back to back with two extra slots each: slot counts 10 and 256 give offsets
        // 0 and 12 and a total of 270.
        offset[j] = total;
        total += m + 2;
        // A sparse column of a partial node needs the marks to tell which entries belong to it;
        // without them it falls back to the dense kernel.
        if (!data.feature_has_missing[f])
            kind[j] = ColumnKind::DenseNoMissing;
        else if (!is_sparse(data, f, n) || (!v.all_rows && v.marks == nullptr))
            kind[j] = ColumnKind::DenseMissing;
        else
            kind[j] = v.all_rows ? ColumnKind::SparseWalk : ColumnKind::SparseMarked;
    }
    GradHess* slots = thread_slots(total);
    std::fill(slots, slots + total, GradHess{0.0, 0.0});

    bool bad = false;
    for (size_t lo = 0; lo < n; lo += ROW_BLOCK_ROWS) {
        const size_t hi = std::min(lo + ROW_BLOCK_ROWS, n);
        for (size_t j = 0; j < count; ++j) {
            const uint16_t* column = data.bin_indices.data() + feats[j] * data.n_rows;
            if (kind[j] == ColumnKind::DenseNoMissing)
                bad |= dense_range<false>(v, column, lo, hi, slots + offset[j], ms[j]);
            else if (kind[j] == ColumnKind::DenseMissing)
                bad |= dense_range<true>(v, column, lo, hi, slots + offset[j], ms[j]);
        }
    }
    // The trash slots kept every write in bounds, so one test after all blocks is enough, and it
    // comes before any output is written.
    if (bad) internal_fault("bin beyond the slot count");

    const size_t limit = std::min<size_t>({data.n_rows, v.grad.size(), v.hess.size()});
    for (size_t j = 0; j < count; ++j) {
        const uint64_t f = feats[j];
        const uint32_t m = ms[j];
        GradHess* col = slots + offset[j];
        if (kind[j] == ColumnKind::SparseWalk || kind[j] == ColumnKind::SparseMarked) {
            const auto& off = data.non_missing_offsets;
            size_t lo = 0, hi = 0;
            if (f + 1 < off.size()) {
                lo = off[f];
                hi = off[f + 1];
            }
            if (hi < lo || hi > data.non_missing_row_indices.size() ||
                hi > data.non_missing_bin_values.size())
                internal_fault("non-missing index shorter than its offsets");
            const uint32_t* er = data.non_missing_row_indices.data() + lo;
            const uint16_t* eb = data.non_missing_bin_values.data() + lo;
            GradHess walked;
            if (kind[j] == ColumnKind::SparseWalk) {
                walked = sparse_walk<false>(er, eb, hi - lo, v.grad.data(), v.hess.data(),
                                            nullptr, limit, col, m);
            } else {
                const size_t mlimit = std::min(limit, v.marks->size());
                walked = sparse_walk<true>(er, eb, hi - lo, v.grad.data(), v.hess.data(),
                                           v.marks->data(), mlimit, col, m);
            }
            // Rows absent from the entries are the missing ones, so their sum is the remainder: G
            // = 5.0 with 3.5 walked leaves 1.5. This needs G and H to cover exactly the node's
            // rows.
            missing_grad[j] = v.G - walked.g;
            missing_hess[j] = v.H - walked.h;
        } else {
            missing_grad[j] = col[m].g;  // 0.0 for a column without missing values
            missing_hess[j] = col[m].h;
        }
        double* gs = grad_base + starts[j];
        double* hs = hess_base + starts[j];
        // Only the m bins are copied; the missing and trash slots stay in the scratch buffer.
        for (uint32_t b = 0; b < m; ++b) {
            gs[b] = col[b].g;
            hs[b] = col[b].h;
        }
    }
}

}  // namespace korvane::detail
