// Two tunings of a finished single-output ensemble against the evaluation
// rows, run on raw feature values: the leaf-linear tuning drops the leaf
// terms unless they pay for themselves, and the soft-leaf bandwidth tuning
// refits the leaves under soft routing and keeps the bandwidth that beats
// hard routing (stored in soft_predict_bandwidth).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boost/post_fit_passes.hpp"

namespace korvane {

// Evaluation loss with every tree at learning_rate x its weight, evaluated
// on `eval_rows` (row-major, `width` per row) softly at `bandwidth` (> 0) or
// hard (0); +infinity without usable evaluation rows (rows x width values).
double eval_loss_at_bandwidth(const KorvaneModel& model, const BinnedData& binned, const EvalSet* eval,
                              std::span<const double> eval_rows, std::optional<std::span<const double>> eval_start,
                              uint64_t width, std::span<const double> scales, double bandwidth);

// Refits every leaf value under soft routing at bandwidth b > 0 over
// max(soft_leaf_passes, 1) passes of backfitting, on the widened rows when
// they are given, else the raw ones. A leaf's terms (and a lookup's cells)
// stay: its value is fitted on top of them.
void soft_leaf_refit_pass(KorvaneModel& model, const PostFitInputs& in, double bandwidth,
                          std::span<const double> scales);

// The leaf-linear tuning (leaf_linear with usable evaluation rows).
void tune_leaf_linear(KorvaneModel& model, const PostFitInputs& in);

// The soft-leaf bandwidth tuning (soft_leaf_bandwidth != 0, "regression"
// or "binary"), with every column's own scale (soft_feature_scales), the
// derived columns' included.
void tune_soft_bandwidth(KorvaneModel& model, const PostFitInputs& in);

// The candidate bandwidths of a setting: the automatic table for a
// negative one, else the setting itself.
std::vector<double> soft_bandwidth_candidates(double setting);

}  // namespace korvane
