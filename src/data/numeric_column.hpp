// Quantile edges and bins of one numeric training column together: the
// pass that finds the edges leaves each value's neighbourhood among them,
// so binning the values afterwards is a step or two each instead of a
// search over all edges.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

struct NumericColumnBins {
    std::vector<double> edges;
    uint64_t non_missing = 0;  // values that are not NaN
};

// The edges quantile_edges_unsorted gives for the non-NaN values of `col`
// and `bin_count` bins, and numeric_bin of every value of `col` into `out`
// (col.size() entries): bit for bit, whatever the values.
NumericColumnBins bin_numeric_column(std::span<const double> col, uint64_t bin_count,
                                     std::span<uint16_t> out);

// The same through those two plain steps; bin_numeric_column falls back to
// it for short columns and for columns holding both signed zeros (whose
// edges may be either zero, as the selection happens to leave them).
NumericColumnBins bin_numeric_column_reference(std::span<const double> col, uint64_t bin_count,
                                               std::span<uint16_t> out);

}  // namespace korvane
