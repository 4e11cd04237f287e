// Merging over-binned numeric columns back down to a target bin count,
// choosing the contiguous groups of bins that best separate the target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data/binned_data.hpp"

namespace korvane {

// Largest B * B * T a column may cost in the dynamic programme; above it
// the column is left unmerged.
inline constexpr uint64_t MERGE_WORK_CAP = 80'000'000;

struct BinMerge {
    std::vector<double> edges;  // strictly increasing subsequence of the old edges
    std::vector<uint16_t> map;  // old bin -> new bin, one entry per old bin
};

// The optimal merge of column f's bins into at most `target_bins` groups
// for the row-major targets (n_rows x k), scoring a group of n rows with
// target sum S as (|S|^2 - n * beta) / (n + alpha); with `weights` (one
// per row, or empty) n is the group's weight. Absent for categorical
// columns, columns of fewer than 8 bins or no more than target_bins bins,
// and columns whose cost exceeds MERGE_WORK_CAP.
std::optional<BinMerge> merge_bins_supervised(uint64_t f, std::span<const uint16_t> bin_indices,
                                              const std::vector<std::vector<double>>& bin_edges,
                                              const std::vector<bool>& is_categorical,
                                              uint64_t target_bins, uint64_t n_rows, uint64_t k,
                                              std::span<const double> targets, double alpha,
                                              double beta, std::span<const double> weights = {});

// Centred merge targets of a training call: row-major n_rows x k, each
// row's multiplied by its sample weight when the call has weights.
struct MergeTargets {
    uint64_t k = 1;
    std::vector<double> values;
    std::vector<double> weights;  // the rows' weights (0 for a weight that is not finite and positive), or empty
};

// Most target values the merge allocates (n_rows x k): 2^30 f64, 8 GiB.
inline constexpr uint64_t MAX_MERGE_TARGET_VALUES = uint64_t{1} << 30;

// Targets for the merge: for "multiclass" the one-hot class vector minus
// the class frequencies, with k = max label + 1 (at least 2; labels
// truncated, NaN and negatives as 0); for every other task y minus its
// mean. With `sample_weight` (one per row) the frequencies and the mean are
// weighted and each row's targets multiplied by its weight, so a row of
// weight 0 leaves every group score alone. Throws std::length_error when
// the class count would need more than MAX_MERGE_TARGET_VALUES values.
MergeTargets supervised_merge_targets(std::span<const double> y, std::string_view task,
                                      std::span<const double> sample_weight = {});

// Merges every numeric column of `data` (in parallel, one task per column)
// down towards `target_bins` and rewrites its bins, its non-missing bin
// values and its edges. alpha = 1 and beta = the mean squared target norm
// (weighted, with weights).
void apply_supervised_merge(BinnedData& data, const MergeTargets& targets, uint64_t target_bins);

}  // namespace korvane
