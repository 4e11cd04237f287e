// Quantile edges and bins of one numeric training column together: the
// pass that finds the edges leaves each value's neighbourhood among them,
// so binning the values afterwards is a step or two each instead of a
// search over all edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/sorted_lookup.hpp"

namespace korvane {

struct NumericColumnBins {
    std::vector<double> edges;
    uint64_t non_missing = 0;  // values that are not NaN
};

// Columns this long take the bucket path; shorter ones are cheap either way.
inline constexpr std::size_t NUMERIC_BUCKET_MIN_ROWS = 16384;

// The value buckets of bin_numeric_column's passes: splitters from a
// strided sample of the column and their lookup. They read only the sample,
// so a caller may find them straight from a row-major matrix, ahead of and
// apart from the column's passes. Empty for a column shorter than
// NUMERIC_BUCKET_MIN_ROWS, which bin_numeric_column bins by the plain steps.
struct ColumnBuckets {
    std::vector<double> splitters;
    std::optional<SortedLookup> lookup;
};

// The buckets of columns f0 .. f1 - 1 of the row-major x (n_rows x
// n_features), from one pass over the sampled rows.
std::vector<ColumnBuckets> numeric_column_buckets(const double* x, std::size_t n_rows, std::size_t n_features,
                                                  std::size_t f0, std::size_t f1);

// The edges quantile_edges_unsorted gives for the non-NaN values of `col`
// and `bin_count` bins, and numeric_bin of every value of `col` into `out`
// (col.size() entries): bit for bit, whatever the values. `buckets`, when
// found beforehand (from the same values, by numeric_column_buckets), spare
// finding them here.
NumericColumnBins bin_numeric_column(std::span<const double> col, uint64_t bin_count, std::span<uint16_t> out,
                                     const ColumnBuckets& buckets = {});

// The same through those two plain steps; bin_numeric_column falls back to
// it for short columns and for columns holding both signed zeros (whose
// edges may be either zero, as the selection happens to leave them).
NumericColumnBins bin_numeric_column_reference(std::span<const double> col, uint64_t bin_count,
                                               std::span<uint16_t> out);

}  // namespace korvane
