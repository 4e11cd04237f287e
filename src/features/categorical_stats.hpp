// The categorical statistics as the fit pipeline and the prediction
// transform call them: ordered target statistics (below) and categorical
// fold evidence (features/fold_evidence.hpp).
//
// Ordered target statistics turn the informative categorical columns, the
// pairs of the kept ones and, for "binary", their triples into a smoothed
// target-mean column computed without the row's own block of rows, a
// log-count column and, for pairs and triples, a residual column (the
// combination's mean minus its members' mean). The fit stores full-data
// lookup maps that give new rows the same columns.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "features/fold_evidence.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Rewrites every ordered-statistic field of the model and returns the
// training columns (n_rows values each): per kept single its value and
// count column, then value, count and residual per kept pair and per kept
// triple; "multiclass": value and count per kept single and class. No
// column without `ordered_ctr`, with `ordered_ctr_top_features` 0, or
// without rows or columns. x is row-major n_rows x n_features raw values,
// y holds n_rows targets; single-output statistics weigh each row by
// `weights` (one per row, or empty), so a row of weight 0 changes no column
// ("multiclass" takes no sample weights). A class count too large to
// address throws std::bad_alloc.
DerivedColumns fit_ordered_ctr(KorvaneModel& model, std::span<const double> x,
                               std::span<const double> y, uint64_t n_rows, uint64_t n_features,
                               std::span<const double> weights = {});

// The columns of new row-major rows (n_rows x c), in training order, read
// from the stored maps: exactly ordered_ctr_column_count columns. Every
// column the tables name must be below c (the prediction methods check
// the width first); an entry naming one past it, or lacking its map,
// still yields its columns, computed as for an unseen category, so that
// no later column moves.
DerivedColumns apply_ordered_ctr(const KorvaneModel& model, std::span<const double> x,
                                 uint64_t n_rows, uint64_t c);

// 2 per entry of `ordered_ctr_features`, 3 per pair and 3 per triple.
uint64_t ordered_ctr_column_count(const KorvaneModel& model);

}  // namespace korvane
