// The pre-binned training entry: from a configured (or previously trained)
// model and a copy of a dataset's bins to a trained model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/training_rows.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// The road both training entries share once the model's derived-feature
// state is settled: base scores by task, the starting margins (the rows'
// margins, the caller's init_score; else the vertical prior, which is reset
// first), the rounds, and finally the bins moved into the model's `binned`.
// Weights that are not finite and non-negative, or all 0, throw
// RefusedSetting.
void train_from_bins(KorvaneModel& model, BinnedData data, const TrainingRows& rows,
                     std::span<const double> raw_x, uint64_t n_raw, uint64_t n_rounds);

// Trains `model` on `data` (moved into the model's `binned` at the end).
// The caller has checked lengths; a refused setting combination
// (multiclass_setting_refusal) throws RefusedSetting before any work.
void fit_binned_in_pool(BinnedData data, KorvaneModel& model, const TrainingRows& rows,
                        std::span<const double> raw_x, uint64_t n_raw, uint64_t n_rounds);

}  // namespace korvane
