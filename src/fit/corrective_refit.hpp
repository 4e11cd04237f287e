// The corrective block refit: after the single-output rounds the trees are
// cut into a few contiguous blocks and one weight per block is fitted so
// that the block-weighted ensemble fits the training targets best
// ("regression": ridge least squares pulled toward 0; "binary": Newton on
// the logistic likelihood pulled toward 1). The weights become the tree
// weights only when an optional cross-validation and an optional check on
// the evaluation rows show a large enough improvement.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/training_rows.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Replaces model.dart_tree_weights with the accepted block weights, or
// leaves the model unchanged. x is row-major, n_rows x c raw values; the
// rows' margins are the rounds' starting scores (base_score when absent),
// and each row's loss counts at its weight in the fit, the
// cross-validation and the penalties, which count the rows of positive
// weight. The check on the evaluation rows reads their raw rows and
// margins (the caller's only when they cover the rows).
void run_corrective_block_refit(KorvaneModel& model, const BinnedData& binned, std::span<const double> x, uint64_t c,
                                const TrainingRows& rows);

// First tree of each of B blocks over T trees: floor(b T / B).
std::vector<uint64_t> corrective_block_starts(uint64_t n_trees, uint64_t n_blocks);

// Fold count for an audit fraction a (clamped to [0, 0.5], NaN as 0):
// round(1 / a) within [2, 10]; 0 when a is 0 (no cross-validation).
uint64_t corrective_fold_count(double audit_fraction);

// The folds of the cross-validation over n_rows rows with n_blocks blocks,
// or nothing when it does not run (no audit fraction, fewer than 80 rows,
// too few rows per fold or outside the largest fold).
std::optional<std::vector<uint64_t>> corrective_folds(double audit_fraction, uint64_t seed, bool binary,
                                                      uint64_t n_rows, uint64_t n_blocks);

// The fold of training row i among K.
uint64_t corrective_fold_of(uint64_t seed, bool binary, uint64_t row, uint64_t n_folds);

}  // namespace korvane
