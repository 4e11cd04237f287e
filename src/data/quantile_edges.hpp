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

// The steps the edge rule is built from, shared with the column binner.

// Ranks of the order statistics the edges of m values read, ascending and
// without repeats.
std::vector<std::size_t> quantile_positions(std::size_t m, uint64_t bin_count);

// The edges for `bin_count` bins of m values whose maximum is `max`, from
// the values of the ranks of quantile_positions (rank_values[j] the value
// of rank ranks[j]).
std::vector<double> pick_quantile_edges(std::span<const std::size_t> ranks, std::span<const double> rank_values,
                                        std::size_t m, double max, uint64_t bin_count);

// Places the order statistic of every rank in [pb, pe) at its sorted
// position. [first, last) holds exactly the values of ranks offset ..
// offset + (last - first) - 1. Costs O(m log P) for P ranks instead of a
// full sort's O(m log m).
void select_order_statistics(double* first, double* last, std::size_t offset, const std::size_t* pb,
                             const std::size_t* pe);

// Sorts the sample and returns up to `count` evenly spaced values of it,
// strictly increasing: splitters that cut values like the sample into
// buckets of about equal size.
std::vector<double> sample_splitters(std::vector<double>& sample, std::size_t count);

// The same splitters from a sample sorted already.
std::vector<double> pick_splitters(std::span<const double> sample, std::size_t count);

// Selects the value of every rank (ascending) among values laid out in
// buckets of disjoint, ascending value ranges, and returns them in rank
// order. Bucket b holds the ranks [rank_start[b], rank_start[b + 1]) and
// its values at data + data_start[b] (reordered in place). The flag
// `equal_means_identical` says that values which compare equal are the
// same bits (they do not hold both signed zeros): then any selection
// method gives the same values, and constant buckets and buckets of one
// rank take shortcuts. Without it the selection is exactly the order
// statistics recursion, whose zero is the one it happens to leave.
std::vector<double> select_in_buckets(double* data, std::span<const std::size_t> data_start,
                                      std::span<const std::size_t> rank_start, std::span<const std::size_t> ranks,
                                      bool equal_means_identical);

// numeric_bin of every value against non-empty ascending edges into `out`,
// with a branch-free search: the comparisons of a binary search over a few
// hundred edges are unpredictable, and arithmetic selects keep the
// pipeline full. Many values against many edges go through a table of
// value cells (sorted_lookup.hpp), which leaves a step or two per value.
void bin_numeric_values(std::span<const double> values, std::span<const double> edges,
                        std::span<uint16_t> out);

}  // namespace korvane
