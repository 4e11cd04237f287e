// The two steps that follow categorical fold evidence in a fit, both idle
// unless fold evidence kept tuples: raw categorical columns with too many
// levels are demoted to present/missing, and a short out-of-fold boosting
// run gives residual evidence per tuple key.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Levels of column f as the two steps count them: its edges, plus one for
// a categorical column.
uint64_t column_cardinality(const BinnedData& data, uint64_t f);

// Whether raw column f < n_features flagged in `cat_features` would be
// demoted: more levels than `min_card`, or binned numerically behind
// hashed lookup bins.
bool column_needs_demotion(const BinnedData& data, const std::vector<bool>& cat_features, uint64_t f,
                           uint64_t min_card);

// With `cfe_demote_raw` and fold-evidence tuples: every such column keeps
// its missing rows and puts every other row in bin 0, with edges [0.0],
// `cll_is_categorical` cleared and `is_categorical` kept.
void demote_raw_categorical_columns(const KorvaneModel& model, BinnedData& binned, uint64_t n_features);

// Rewrites `cfe_resid_tables` (emptied) and `cfe_resid_prior` (0) and, with
// `cfe_residual_rounds` > 0, at least 80 rows, fold-evidence tuples and a
// "regression" or "binary" task, returns one out-of-fold residual column
// per tuple and their combined column. The rows fall into cfe_fold_count
// folds by a shuffle seeded from `seed`. x is row-major n_rows x
// n_features; `weights` (one per row, or empty) weigh the rows of the run
// and of the key statistics, so a row of weight 0 changes no column.
std::vector<std::vector<double>> fit_cfe_residual(KorvaneModel& model, const BinnedData& binned,
                                                  std::span<const double> x, std::span<const double> y,
                                                  uint64_t n_rows, uint64_t n_features,
                                                  std::span<const double> weights = {});

}  // namespace korvane
