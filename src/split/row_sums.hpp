// Per-bin sums of a node's listed features accumulated the way the row path
// of the split search accumulates them (each slot in row-list order, missing
// rows apart), for all features in one pass over the rows: a search that
// must score many row lists on every feature reads each row's bins once
// instead of once per feature.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"

namespace korvane {

struct GradHessSum {
    double g = 0.0, h = 0.0;
};

// Column c (of features[c]) holds slots c * max_bins .. c * max_bins +
// max_bins - 1 and missing[c]; only the feature's slot count is written.
struct RowSums {
    std::vector<GradHessSum> slots;
    std::vector<GradHessSum> missing;
    uint64_t max_bins = 0;
    uint64_t n_columns = 0;
    // Per column, the stored value above which the row-major copy holds a
    // missing entry; kept here so that a search does not allocate it.
    std::vector<uint16_t> limits;
};

// Shapes `out` for `n_columns` columns of `max_bins` slots (keeps its
// storage when large enough).
void shape_row_sums(RowSums& out, uint64_t n_columns, uint64_t max_bins);

// Fills column c of `out` with the per-bin sums of features[c] over `rows`:
// what best_split_for_feature_rows accumulates for that feature, bit for
// bit, with the missing rows' sums in missing[c] (0.0 when none). Reads the
// row-major copy when the data has one. A row id beyond the data, grad or
// hess, or a slot count above max_bins, is a fault.
void accumulate_row_sums(const BinnedData& data, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         std::span<const uint64_t> features, RowSums& out);

// A row's gradient, hessian and a third value, gathered in the order of a
// row list.
struct ListedRow {
    double grad = 0.0, hess = 0.0, extra = 0.0;
};

// accumulate_row_sums with the rows' values gathered in list order in
// `listed` (listed[i] of rows[i]) and a third per-bin sum: the extras, added
// into extra_slots (column c at c * max_bins, each feature's slot count of
// entries) or, for a missing row, extra_missing[c].
void accumulate_listed_row_sums(const BinnedData& data, std::span<const uint32_t> rows,
                                std::span<const uint64_t> features, std::span<const ListedRow> listed,
                                RowSums& out, std::span<double> extra_slots, std::span<double> extra_missing);

}  // namespace korvane
