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

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// The evaluation rows the audit reads (raw rows may be empty: no audit)
// and their starting margins (base_score when absent).
struct CorrectiveEvalView {
    std::span<const double> raw_x;
    std::span<const double> y;
    uint64_t n_rows = 0;
    std::optional<std::span<const double>> margins;
};

// The view of `eval` with the caller's evaluation margins, which count only
// when they cover its rows.
std::optional<CorrectiveEvalView> corrective_eval_view(const EvalSet* eval,
                                                       std::optional<std::span<const double>> margins);

// Replaces model.dart_tree_weights with the accepted block weights, or
// leaves the model unchanged. x is row-major, n_rows x c raw values;
// margins are the rounds' starting scores (base_score when absent).
void run_corrective_block_refit(KorvaneModel& model, const BinnedData& binned, std::span<const double> x,
                                uint64_t n_rows, uint64_t c, std::span<const double> y,
                                std::optional<std::span<const double>> margins,
                                std::optional<CorrectiveEvalView> eval);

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
