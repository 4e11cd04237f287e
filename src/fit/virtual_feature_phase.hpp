// The virtual-feature phase of the fit pipeline: searches derived formulas
// that explain the mean model's residual on an honest part and appends the
// accepted ones as the last columns of the training and evaluation bins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// The deterministic one-in-five holdout of the training rows: {training
// rows, evaluation rows}, both ascending; none below 160 rows or when the
// training part has fewer than 64 rows or the evaluation part fewer than 32.
struct HoldoutRows {
    std::vector<uint64_t> train, eval;
};
std::optional<HoldoutRows> ltso_holdout_rows(uint64_t seed, uint64_t n_rows);

// Up to 31 strictly ascending quantile edges of the finite values.
std::vector<double> virtual_column_edges(std::span<const double> column);

// The phase (runs only for "binary" and "regression" with at least two raw
// columns, one of them numeric). `eval`, when given, carries raw_x. With
// `weights` (one per training row) the residual's mean is weighted and the
// search weighs the training rows (a holdout's too) by them.
void add_virtual_features(KorvaneModel& model, BinnedData& binned, std::span<const double> x,
                          std::span<const double> y, uint64_t n_rows, uint64_t n_raw, EvalSet* eval,
                          std::span<const double> weights = {});

}  // namespace korvane
