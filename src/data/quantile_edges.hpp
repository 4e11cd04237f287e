// Upper bin edges of numeric columns from their quantiles, and the
// branch-free numeric bin search shared by training and new-row binning.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"

namespace korvane {

// Bins are u16 with MISSING_BIN (0xFFFF) reserved, so a numeric column uses
// at most 65535 bins (largest index 65534) whatever bin count is asked for.
inline constexpr uint64_t MAX_NUMERIC_BINS = 0xFFFF;

// Upper bin edges of a numeric column from its non-NaN values sorted
// ascending, for `bin_count` bins (capped at MAX_NUMERIC_BINS): strictly
// increasing, at most that many, the last one the column maximum.
std::vector<double> quantile_edges(std::span<const double> sorted, uint64_t bin_count);

// The same edges from unsorted non-NaN values, found by selecting only the
// order statistics the edges need (the values are reordered in place).
std::vector<double> quantile_edges_unsorted(std::span<double> values, uint64_t bin_count);

// numeric_bin of every value against non-empty ascending edges into `out`,
// with a branch-free search: the comparisons of a binary search over a few
// hundred edges are unpredictable, and arithmetic selects keep the
// pipeline full.
void bin_numeric_values(std::span<const double> values, std::span<const double> edges,
                        std::span<uint16_t> out);

}  // namespace korvane
