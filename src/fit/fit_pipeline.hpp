// The body of a training call made with raw matrices: bins the training
// rows, adds the derived columns, bins the evaluation rows with the
// training edges, and hands over to the rounds, which leave the bins in the
// model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Evaluation rows as the caller converted them; the pipeline takes them
// over and keeps eval_x only while a later phase needs the raw rows.
struct FitEvalRows {
    std::vector<double> x;  // row-major, n_rows x the training width
    std::vector<double> y;  // n_rows values
    uint64_t n_rows = 0;
};

// Arguments of a training call, checked by the caller: x holds n_rows x
// n_features values, y n_rows values, init_score n_rows values (n_rows x K
// for "multiclass"), sample_weight n_rows values, eval_init_score one value
// (or K) per evaluation row.
struct FitInputs {
    std::span<const double> x;
    uint64_t n_rows = 0;
    uint64_t n_features = 0;
    std::span<const double> y;
    uint64_t n_rounds = 0;
    std::optional<FitEvalRows> eval;
    std::optional<std::span<const double>> init_score;
    std::optional<std::span<const double>> eval_init_score;
    std::optional<std::span<const double>> sample_weight;
};

// Trains `model` from the raw rows. A refused setting combination
// (multiclass_setting_refusal) throws RefusedSetting before any work. Runs
// on the calling thread's pool.
void run_fit_pipeline(KorvaneModel& model, FitInputs inputs);

// Phase 1: the training bins, over-binned and merged against the target
// with `supervised_bins` (its rows weighed by `weights`, one per row or
// empty), carrying the model's split-search settings.
BinnedData bin_training_rows(const KorvaneModel& model, std::span<const double> x,
                             uint64_t n_rows, uint64_t n_features, std::span<const double> y,
                             std::span<const double> weights = {});

// Edge lists of the derived columns appended by the statistic phases, kept
// to bin the same columns of the evaluation rows.
struct DerivedEdges {
    std::vector<std::vector<double>> ctr, cfe, resid;
};

// Phase 8: the evaluation rows binned with the training edges: the raw
// columns, then the derived columns in training order. `raw_width` is the
// training width.
EvalSet build_eval_set(const KorvaneModel& model, const BinnedData& data, uint64_t raw_width,
                       const DerivedEdges& derived, FitEvalRows rows, bool has_init_score);

}  // namespace korvane
