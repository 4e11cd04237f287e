// The missing-slot road: nodes whose listed columns have missing entries,
// read from the one-byte row-major copy with each column's missing rows
// summed in a slot of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "split/histogram.hpp"

namespace korvane::detail {

// Whether a node of n rows takes the road: the one-byte copy, the
// histogram's shape, and no listed column the per-feature path would walk
// through its non-missing index (a sparse column of the all-rows node, or
// of a marked node when the switch is on), as those sums come out in
// another order.
bool missing_slot_applies(const BinnedData& data, std::span<const uint64_t> features,
                          const NodeHistogram& hist, size_t n, bool all_rows, bool sparse_blocks);

// Whether a node of n rows (of the data's n_rows) reads the feature-major
// bins, two bytes a column a row, rather than the one-byte row-major copy:
// from one row in 8 on, most cache lines of a column hold one of its rows
// (a 64 B line holds 32 rows), while a sparser node would fetch a line a
// column a row. At 100,000 rows x 28 columns the levels of 12,000 to 50,000
// rows took as long as without missing values, against a third longer read
// from the row-major copy.
constexpr uint64_t FEATURE_MAJOR_MIN_SHARE = 8;
inline bool reads_feature_major(uint64_t n, uint64_t n_rows) { return n * FEATURE_MAJOR_MIN_SHARE >= n_rows; }

// Whether listed nodes of `rows` rows in all fit the road's gathered rows.
bool missing_rows_fit(uint64_t rows, size_t k);

// One node on the road (its rows checked to be in range by the caller; a
// listed node of more rows than missing_rows_fit allows is left alone:
// false). The beside tasks run in the node's region.
bool build_missing_slots(const BinnedData& data, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         std::span<const uint64_t> features, bool all_rows, NodeHistogram& hist,
                         BesideTasks* beside);

// Columns [c0, c1) of a listed node on the road (features as u64 and as
// the u32 list feat), as build_missing_slots gives them, and with a parent
// its sibling's; true when a bin is beyond the slots. A node of a batch so
// shares its columns among threads without a region of its own: each group
// fetches the node's rows itself, from the feature-major bins when
// reads_feature_major.
bool build_missing_group(const BinnedData& data, std::span<const double> grad, std::span<const double> hess,
                         const HistogramJob& job, std::span<const uint64_t> features, const uint32_t* feat,
                         bool contiguous, size_t c0, size_t c1);

// The listed nodes of a batch on the road (their rows together within
// missing_rows_fit), each with its sibling after it: their rows gathered in
// one region, their column groups built in a second.
void build_missing_slot_jobs(const BinnedData& data, std::span<const double> grad,
                             std::span<const double> hess, std::span<const HistogramJob> jobs,
                             std::span<const uint64_t> features);

}  // namespace korvane::detail
