// The last check of a fit: after the rounds and every pass that rewrites
// the trees (leaf splits, refinement, leaf tunings, the corrective refit),
// no output the model offers on its own training rows may be NaN or
// infinite: not predict's, nor that of any first n trees
// (predict_truncated, predict_checkpoints). The training methods then
// refuse a model holding any value the model file cannot hold
// (module/train_replacing.hpp), with the writer's own walk, which sits in
// persist/, above this stage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "model/model_record.hpp"

namespace korvane {

// Throws RefusedSetting (non_finite_outputs) for the first training row
// whose output leaves the finite range. `model` holds its training bins;
// raw_x is the n_rows x n_raw matrix it was fitted on, `init_score` the
// caller's margins (one per row, K for "multiclass"), `start_margins` the
// margins the rounds started from (init_score or the vertical prior), if
// any. A bound read from the leaves settles most fits without a walk.
void check_training_outputs(const KorvaneModel& model, std::span<const double> raw_x, uint64_t n_rows,
                            uint64_t n_raw, std::optional<std::span<const double>> init_score,
                            std::optional<std::span<const double>> start_margins);

}  // namespace korvane
