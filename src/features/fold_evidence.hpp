// Categorical fold evidence as the fit pipeline and the prediction
// transform call it: the fit chooses column tuples among the categorical
// columns, keeps a table of per-key target statistics for each, and
// returns training columns computed out of fold; new rows get the same
// columns from the stored tables.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "encode/cfe_evidence.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Rewrites `cfe_tuples`, `cfe_tables`, `cfe_prior` and `cfe_n_out` and
// returns the training columns (n_rows values each). Nothing is kept and no
// column returned when `cat_fold_evidence` is off, with fewer than 40 rows,
// without a categorical column, or when no single column scores above 0.
// x is row-major n_rows x n_features, y holds n_rows targets, `weights`
// their rows' sample weights (or nothing: every row counts once); a key's
// statistics weigh its rows, so a row of weight 0 changes no column. A
// multiclass target matrix too large to address throws std::bad_alloc.
DerivedColumns fit_cfe(KorvaneModel& model, std::span<const double> x, std::span<const double> y,
                       uint64_t n_rows, uint64_t n_features, std::span<const double> weights = {});

// Receives fit_cfe_into's training columns in their final order, a batch at
// a time, so that a caller can bin each batch and let its values go.
// `expect` (optional) first hears how many columns will come.
struct CfeColumnSink {
    std::function<void(uint64_t)> expect;
    std::function<void(DerivedColumns&&)> take;
};

// fit_cfe handing its columns to `sink` as they are done; the model fields
// are written once every column has gone out.
void fit_cfe_into(KorvaneModel& model, std::span<const double> x, std::span<const double> y,
                  uint64_t n_rows, uint64_t n_features, const CfeColumnSink& sink,
                  std::span<const double> weights = {});

// Whether fit_cfe gets past its first checks for this model and shape.
bool cfe_would_fit(const KorvaneModel& model, uint64_t n_rows, uint64_t n_features);

// The fold-evidence columns of new row-major rows (n_rows x c), in training
// order; empty when the model kept no tuple. Every tuple column must be
// below c (the prediction methods check the width first).
DerivedColumns apply_cfe(const KorvaneModel& model, std::span<const double> x, uint64_t n_rows,
                         uint64_t c);

// The residual-evidence columns of new rows: one per residual table, then
// their aggregate; empty without residual tables.
DerivedColumns apply_cfe_residual(const KorvaneModel& model, std::span<const double> x,
                                  uint64_t n_rows, uint64_t c);

// How many columns apply_cfe and apply_cfe_residual add to each row.
uint64_t cfe_column_count(const KorvaneModel& model);
uint64_t cfe_residual_column_count(const KorvaneModel& model);

}  // namespace korvane
