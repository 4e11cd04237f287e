// The multiclass rounds: K class margins per row, softmax over them, one
// set of class trees per round, the evaluation log loss with early
// stopping, the in-loop refine sweep and the passes over the finished
// ensemble.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Trains the "multiclass" ensemble of `model` on `binned` (whose row-major
// copy it fills). Margins start from init_score when it holds exactly
// n_rows x K values, else from class_base_scores when it holds K, else 0;
// the evaluation margins likewise. Writes n_classes, the trees in
// class-major blocks per round, their weights, val_losses and best_round.
// Throws std::bad_alloc before the first round when an n x K matrix
// cannot exist.
void train_multiclass(KorvaneModel& model, BinnedData& binned, std::span<const double> labels,
                      uint64_t n_rows, uint64_t n_features, uint64_t n_rounds, const EvalSet* eval,
                      std::optional<std::span<const double>> init_score,
                      std::optional<std::span<const double>> eval_init_score);

}  // namespace korvane
