// The pre-binned training entry: from a configured (or previously trained)
// model and a copy of a dataset's bins to a trained model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// The road both training entries share once the model's derived-feature
// state is settled: base scores by task, the starting margins (a caller's
// init_score; the vertical prior is reset), the rounds, and finally the
// bins moved into the model's `binned`.
void train_from_bins(KorvaneModel& model, BinnedData data, std::span<const double> y,
                     uint64_t n_rows, std::optional<std::span<const double>> sample_weight,
                     std::optional<std::span<const double>> init_score,
                     std::span<const double> raw_x, uint64_t n_raw, uint64_t n_rounds,
                     const EvalSet* eval, std::optional<std::span<const double>> eval_init_score);

// Trains `model` on `data` (moved into the model's `binned` at the end).
// The caller has checked lengths; a refused setting combination
// (multiclass_setting_refusal) throws RefusedSetting before any work.
void fit_binned_in_pool(BinnedData data, KorvaneModel& model, std::span<const double> y,
                        uint64_t n_rows, std::optional<std::span<const double>> sample_weight,
                        std::optional<std::span<const double>> init_score,
                        std::span<const double> raw_x, uint64_t n_raw, uint64_t n_rounds,
                        const EvalSet* eval);

}  // namespace korvane
