// Applying stored edges to values that were not part of the training
// binning: new rows (prediction, evaluation), single raw values (raw-row
// routing), and columns appended to or replaced in an existing BinnedData.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/binned_data.hpp"

namespace korvane {

// Bins of column f of the row-major rows x (n_rows x n_features): a column
// without edges is all MISSING_BIN; a categorical value must equal one of
// the edges exactly, else it is MISSING_BIN, or the overflow bin (the level
// count) when `cat_overflow` flags the column and the value is not NaN; a
// column `cat_demoted` flags puts every value but NaN in bin 0.
// Every binner below follows the same rule.
std::vector<uint16_t> apply_edges_to_column(uint64_t f, std::span<const double> x,
                                            uint64_t n_rows, uint64_t n_features,
                                            const std::vector<std::vector<double>>& edges,
                                            const std::vector<bool>& is_categorical,
                                            const std::vector<bool>& cat_overflow = {},
                                            const std::vector<bool>& cat_demoted = {});

// Feature-major bins (f * n_rows + r) of the rows, one parallel task per
// column.
std::vector<uint16_t> bin_rows_feature_major(std::span<const double> x, uint64_t n_rows,
                                             uint64_t n_features,
                                             const std::vector<std::vector<double>>& edges,
                                             const std::vector<bool>& is_categorical,
                                             const std::vector<bool>& cat_overflow = {},
                                            const std::vector<bool>& cat_demoted = {});

// Row-major bins (r * n_features + f) of the rows, filled in parallel by
// row. Zero columns give an empty matrix.
std::vector<uint16_t> bin_rows_row_major(std::span<const double> x, uint64_t n_rows,
                                         uint64_t n_features,
                                         const std::vector<std::vector<double>>& edges,
                                         const std::vector<bool>& is_categorical,
                                         const std::vector<bool>& cat_overflow = {},
                                            const std::vector<bool>& cat_demoted = {});

// Feature-major category-lookup bins: categorical columns by exact match of
// their edges (else MISSING_BIN, or the overflow bin as above), every other
// column 0.
std::vector<uint16_t> bin_lookup_rows(std::span<const double> x, uint64_t n_rows,
                                      uint64_t n_features, const std::vector<bool>& is_categorical,
                                      const std::vector<std::vector<double>>& edges,
                                      const std::vector<bool>& cat_overflow = {},
                                            const std::vector<bool>& cat_demoted = {});

// Category bin of row[f] for raw-row routing: the index of its level (its
// truncated key) among the column's edges, as binning gives; else -1 (also
// for NaN).
int64_t category_bin_of_value(uint64_t f, std::span<const double> row, const BinnedData& data);

// Numeric bin of x; absent for NaN or a column without edges.
std::optional<uint64_t> numeric_bin_of_value(std::span<const double> edges, double x);

// Appends one numeric column per vector (n_rows values each) with fresh
// quantile edges for `bin_count` bins.
void append_quantile_columns(BinnedData& data, const std::vector<std::vector<double>>& columns,
                             uint64_t bin_count);

// Appends to `out` the bins of the first min(columns, edges) columns under
// the given numeric edges (an edge-less column bins every value to 0).
void append_binned_columns(std::vector<uint16_t>& out, uint64_t n_rows,
                           const std::vector<std::vector<double>>& columns,
                           const std::vector<std::vector<double>>& edges);

// Appends to `out` the bins of the first min(columns, lists) columns under
// the given ascending category lists; unknown values take the overflow bin
// len(list).
void append_category_columns(std::vector<uint16_t>& out, uint64_t n_rows,
                             const std::vector<std::vector<double>>& columns,
                             const std::vector<std::vector<double>>& lists);

// Replaces column `col` (replace = true) or appends a column (replace =
// false) with quantile bins of `values`; returns the column's index.
uint64_t set_quantile_column(BinnedData& data, bool replace, uint64_t col,
                             std::span<const double> values, uint64_t bin_count);

}  // namespace korvane
