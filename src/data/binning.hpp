// Training-time quantisation of a float matrix into a BinnedData, and the
// maintenance of the matrix's derived indexes (row-major copy, non-missing
// index).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "data/quantile_edges.hpp"

namespace korvane {

// Largest level limit of a categorical column: with 65535 kept levels the
// indices run to 65534. A column that also needs an overflow bin keeps at
// most MAX_CATEGORY_LEVELS - 1 levels, so its overflow bin stays below
// MISSING_BIN too.
inline constexpr uint64_t MAX_CATEGORY_LEVELS = 0xFFFF;

// Numeric bin count of a training binning: num_bins, but no more than a
// quarter of the rows (and never fewer than 32 for that reason).
inline uint64_t base_bin_count(uint64_t num_bins, uint64_t n_rows) {
    const uint64_t by_rows = n_rows / 4 > 32 ? n_rows / 4 : 32;
    return num_bins < by_rows ? num_bins : by_rows;
}

// Over-binned count of a training binning with supervised merging:
// max(base, min(4 x base, max(32, n_rows / 2), 512)); the merge then brings
// the numeric columns back towards the base count.
inline uint64_t supervised_bin_count(uint64_t num_bins, uint64_t n_rows) {
    const uint64_t base = base_bin_count(num_bins, n_rows);
    const uint64_t half = n_rows / 2 > 32 ? n_rows / 2 : 32;
    uint64_t over = base > UINT64_MAX / 4 ? UINT64_MAX : 4 * base;
    over = over < half ? over : half;
    over = over < 512 ? over : 512;
    return base > over ? base : over;
}

// One column binned for training; lives until binned_data_new copies it.
struct BinnedColumn {
    std::vector<double> edges;
    std::vector<uint16_t> bins;  // n_rows entries
    bool is_categorical = false;
    bool has_missing = false;
    uint32_t non_missing_count = 0;
};

// Bins column f of the row-major matrix x (n_rows x n_features).
BinnedColumn bin_feature_column(uint64_t f, std::span<const double> x, uint64_t n_rows,
                                uint64_t n_features, uint64_t bin_count,
                                const std::vector<bool>& cat_features, uint64_t max_cat_bins);

// Quantises every column of the row-major matrix x, one parallel task per
// column. cat_features entries past its end count as false.
BinnedData binned_data_new(std::span<const double> x, uint64_t n_rows, uint64_t n_features,
                           uint64_t bin_count, const std::vector<bool>& cat_features,
                           uint64_t max_cat_bins);

// Fills data.row_major_bins (r * n_features + f) unless it already holds
// n_rows * n_features entries: one byte a bin when every column fits (see
// RowMajorBins), else two (with the escaped one-byte copy beside them when
// it fits). allow_narrow false asks for the two-byte copy alone (the
// reference the one-byte kernels are checked against).
void ensure_row_major_bins(BinnedData& data, bool allow_narrow = true);

// Rewrites column f of the row-major copy (if there is one) from
// bin_indices, after the column was binned again; a narrow copy whose new
// column does not fit a byte is rebuilt wide.
void update_row_major_column(BinnedData& data, uint64_t f);

// Appends the entries of the column just appended (its n_rows bins) to the
// non-missing index, and its end offset.
void push_non_missing_column(BinnedData& data, std::span<const uint16_t> bins, bool has_missing);

// Recomputes the whole non-missing index from bin_indices.
void rebuild_non_missing_index(BinnedData& data);

// Sets data.cat_overflow from the stored bins: true for a categorical
// column some row of which holds the bin just past its levels. Columns whose
// bins are not all stored (a malformed file) count as false.
void mark_overflow_columns(BinnedData& data);

// Sets data.cat_demoted: true for a column flagged in `cat_features` that is
// categorical, has its lookup flag (cll_is_categorical) clear and the single
// edge 0.0, the state the categorical demotion leaves.
void mark_demoted_columns(BinnedData& data, const std::vector<bool>& cat_features);

}  // namespace korvane
