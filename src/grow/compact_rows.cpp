#include "grow/compact_rows.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/parallel.hpp"
#include "platform/zero_filled.hpp"
#include "split/histogram_columns.hpp"

namespace korvane {

namespace {

// Rows a copying task takes: its block of the row-major copy (4096 x 28
// bytes) stays in the core's cache while the columns are written from it.
constexpr std::size_t COPY_CHUNK_ROWS = 4096;
// Rows ahead of the one copied whose full-data row is fetched early: each
// is a miss at a random place of the matrix.
constexpr std::size_t COPY_PREFETCH_ROWS = 16;

thread_local CompactRows* open_scope = nullptr;
thread_local bool scope_in_use = false;

template <class Bin>
void gather_rows(const Bin* full, uint64_t nf, std::span<const uint32_t> ids, std::size_t lo, std::size_t hi,
                 Bin* out) {
    for (std::size_t i = lo; i < hi; ++i) {
        if (i + COPY_PREFETCH_ROWS < hi) __builtin_prefetch(full + uint64_t(ids[i + COPY_PREFETCH_ROWS]) * nf);
        std::memcpy(out + i * nf, full + uint64_t(ids[i]) * nf, nf * sizeof(Bin));
    }
}

// Column f of rows [lo, hi) from the copy's row-major bins, missing
// entries as MISSING_BIN; returns the entries present.
template <class Bin>
uint64_t column_from_rows(const Bin* rows, uint64_t nf, uint64_t f, uint16_t largest, std::size_t lo,
                          std::size_t hi, uint16_t* column) {
    uint64_t present = 0;
    for (std::size_t i = lo; i < hi; ++i) {
        const uint16_t v = rows[i * nf + f];
        const bool missing = v > largest;
        column[i] = missing ? MISSING_BIN : v;
        present += missing ? 0 : 1;
    }
    return present;
}

// Everything of `full` but its rows: edges, flags and the settings that
// travel with the data.
void copy_columns_metadata(const BinnedData& full, BinnedData& d) {
    d.bin_edges = full.bin_edges;
    d.n_features = full.n_features;
    d.is_categorical = full.is_categorical;
    d.feature_has_missing = full.feature_has_missing;
    d.cll_is_categorical = full.cll_is_categorical;
    d.cll_n_bins = full.cll_n_bins;
    d.n_raw_features = full.n_raw_features;
    d.virtual_first_id = full.virtual_first_id;
    d.virtual_defs = full.virtual_defs;
    d.split_pessimism = full.split_pessimism;
    d.cat_prototype_bins = full.cat_prototype_bins;
    d.cat_audit_strength = full.cat_audit_strength;
    d.split_contrast_penalty = full.split_contrast_penalty;
    d.signal_gate = full.signal_gate;
    d.cat_overflow = full.cat_overflow;
    d.cat_demoted = full.cat_demoted;
    // No column is walked by its entries (see compact_rows_apply).
    d.non_missing_offsets.assign(full.n_features + 1, 0);
    d.non_missing_row_indices.clear();
    d.non_missing_bin_values.clear();
    d.cll_hash_bins.clear();
}

// `v` holding n elements whose values are about to be overwritten: the
// buffer of the previous tree when it is large enough, else a new one whose
// pages are first touched from every thread.
template <class T>
void sized_for_overwrite(std::vector<T>& v, std::size_t n) {
    if (v.capacity() < n) {
        std::vector<T>().swap(v);
        platform::assign_zero_filled(v, n);
    }
    v.resize(n);
}

// The copy's row-major buffers, in the layout of the full data's, sized
// for m rows (their values left to the copying pass).
void size_row_major(const RowMajorBins& src, uint64_t nf, uint64_t m, RowMajorBins& dst) {
    // The buffers are taken out of the copy and handed back sized.
    if (src.narrow()) {
        std::vector<uint8_t> bins = std::move(dst.narrow_bins());
        sized_for_overwrite(bins, m * nf);
        std::vector<uint8_t> largest(nf);
        for (uint64_t f = 0; f < nf; ++f) largest[f] = uint8_t(src.largest_bin(f));
        dst.assign_narrow(std::move(bins), std::move(largest), uint8_t(src.bin_bound()));
        return;
    }
    std::vector<uint16_t> bins = std::move(dst.wide_bins());
    std::vector<uint8_t> escaped = std::move(dst.escaped_bins());
    std::vector<uint64_t> masks = std::move(dst.missing_masks_mut());
    sized_for_overwrite(bins, m * nf);
    dst.assign_wide(std::move(bins));
    if (!src.escaped()) return;
    sized_for_overwrite(escaped, m * nf);
    sized_for_overwrite(masks, m);
    dst.assign_escaped(std::move(escaped), std::move(masks));
}

// Positions [lo, hi) of the copy: their row ids, their rows of the
// row-major bins, gradients and hessians, and the listed features' columns
// transposed from the rows just copied (still in cache); counts[k] gets
// the entries of features[k] present. False, with nothing read, when a row
// lies beyond `limit`.
bool copy_positions(const BinnedData& full, std::span<const double> grad, std::span<const double> hess,
                    std::span<const uint32_t> growing, std::span<const uint32_t> held_out, uint64_t limit,
                    std::span<const uint64_t> features, std::size_t lo, std::size_t hi, CompactRows& c,
                    uint64_t* counts) {
    const uint64_t ng = growing.size(), nf = full.n_features, m = c.ids.size();
    uint32_t largest = 0;
    for (std::size_t i = lo; i < hi; ++i) {
        const uint32_t r = i < ng ? growing[i] : held_out[i - ng];
        c.ids[i] = r;
        largest = std::max(largest, r);
        if (i < ng)
            c.growing[i] = uint32_t(i);
        else
            c.held_out[i - ng] = uint32_t(i);
    }
    if (hi > lo && largest >= limit) return false;
    const std::span<const uint32_t> ids = c.ids;
    const RowMajorBins& src = full.row_major_bins;
    RowMajorBins& dst = c.data.row_major_bins;
    if (src.narrow()) {
        gather_rows(src.narrow_data(), nf, ids, lo, hi, dst.narrow_bins().data());
    } else {
        gather_rows(src.wide_data(), nf, ids, lo, hi, dst.wide_bins().data());
        if (src.escaped()) {
            gather_rows(src.escaped_data(), nf, ids, lo, hi, dst.escaped_bins().data());
            for (std::size_t i = lo; i < hi; ++i) dst.missing_masks_mut()[i] = src.missing_masks()[ids[i]];
        }
    }
    for (std::size_t i = lo; i < hi; ++i) {
        if (i + COPY_PREFETCH_ROWS < hi) {
            __builtin_prefetch(grad.data() + ids[i + COPY_PREFETCH_ROWS]);
            __builtin_prefetch(hess.data() + ids[i + COPY_PREFETCH_ROWS]);
        }
        c.grad[i] = grad[ids[i]];
        c.hess[i] = hess[ids[i]];
    }
    for (std::size_t k = 0; k < features.size(); ++k) {
        const uint64_t f = features[k];
        uint16_t* column = c.data.bin_indices.data() + f * m;
        counts[k] = dst.narrow()
                        ? column_from_rows(dst.narrow_data(), nf, f, dst.largest_bin(f), lo, hi, column)
                        : column_from_rows(dst.wide_data(), nf, f, dst.largest_bin(f), lo, hi, column);
    }
    return true;
}

}  // namespace

bool compact_rows_apply(const BinnedData& data, std::span<const uint64_t> features) {
    const RowMajorBins& rm = data.row_major_bins;
    if (rm.empty() || rm.size() != data.n_features * data.n_rows) return false;
    if (data.feature_has_missing.size() < data.n_features || data.feature_non_missing_count.size() < data.n_features)
        return false;
    for (uint64_t f : features) {
        if (f >= data.n_features) return false;
        if (data.feature_has_missing[f] && detail::walks_column_entries(data.feature_non_missing_count[f], data.n_rows))
            return false;
    }
    return true;
}

CompactRowsScope::CompactRowsScope() : saved_(open_scope) { open_scope = &own_; }

CompactRowsScope::~CompactRowsScope() { open_scope = saved_; }

bool compact_tree_rows(CompactRows& c, const BinnedData& data, std::span<const double> grad,
                       std::span<const double> hess, std::span<const uint32_t> growing,
                       std::span<const uint32_t> held_out, std::span<const uint64_t> features) {
    if (!compact_rows_apply(data, features)) return false;
    const uint64_t nf = data.n_features, m = growing.size() + held_out.size();
    if (m > UINT32_MAX) return false;
    BinnedData& d = c.data;
    copy_columns_metadata(data, d);
    d.n_rows = m;
    size_row_major(data.row_major_bins, nf, m, d.row_major_bins);
    sized_for_overwrite(c.ids, m);
    sized_for_overwrite(c.growing, growing.size());
    sized_for_overwrite(c.held_out, held_out.size());
    sized_for_overwrite(c.grad, m);
    sized_for_overwrite(c.hess, m);
    // Only the listed features' columns are written: no other is read.
    sized_for_overwrite(d.bin_indices, nf * m);
    const uint64_t limit = std::min<uint64_t>({data.n_rows, grad.size(), hess.size()});
    const std::size_t n_chunks = (m + COPY_CHUNK_ROWS - 1) / COPY_CHUNK_ROWS;
    std::vector<uint64_t> present(n_chunks * features.size(), 0);
    std::vector<uint8_t> beyond(n_chunks, 0);
    platform::parallel_for(0, m, COPY_CHUNK_ROWS, [&](std::size_t lo, std::size_t hi) {
        const std::size_t chunk = lo / COPY_CHUNK_ROWS;
        beyond[chunk] = !copy_positions(data, grad, hess, growing, held_out, limit, features, lo, hi, c,
                                        present.data() + chunk * features.size());
    });
    if (std::find(beyond.begin(), beyond.end(), 1) != beyond.end())
        throw std::logic_error("compact rows: row id outside the data");
    d.feature_non_missing_count.assign(nf, 0);
    for (std::size_t k = 0; k < features.size(); ++k) {
        uint64_t total = 0;
        for (std::size_t j = 0; j < n_chunks; ++j) total += present[j * features.size() + k];
        d.feature_non_missing_count[features[k]] = uint32_t(total);
        if (data.feature_has_missing[features[k]] && detail::walks_column_entries(total, m)) return false;
    }
    return true;
}

CompactRowsLease::CompactRowsLease() {
    if (open_scope != nullptr && !scope_in_use) {
        rows_ = open_scope;
        scope_in_use = true;
    } else {
        rows_ = &own_;
    }
}

CompactRowsLease::~CompactRowsLease() {
    if (rows_ != &own_) scope_in_use = false;
}

}  // namespace korvane
