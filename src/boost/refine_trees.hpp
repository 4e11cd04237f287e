// Backfitting passes over a finished single-output ensemble: each tree in
// turn is taken out of the running scores, its leaves (values, and with
// leaf_linear / ramp / leaf_quadratic their slope terms) are refit to the
// residual gradients, the refit is scaled by a line-searched step factor,
// written back and added to the scores again.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "boost/training_rows.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// The loss a refit takes its Newton steps on: "binary" the logistic loss,
// "poisson" its own loss, every other task squared error on the margin.
enum class RefitLoss { Squared, Logistic, Poisson };
RefitLoss refit_loss(std::string_view task);

// The scale of tree t's output in the scores and in prediction:
// learning_rate x multiclass_tree_lr_scale x its DART weight (1.0 past the
// end of dart_tree_weights).
double tree_output_scale(const KorvaneModel& model, std::size_t t);

// Runs `passes` passes over model.trees on the task's RefitLoss, each row's
// loss counting at its weight in `rows` (a row of weight 0 stays out of
// every refit and step). Scores start from the rows' margins (the margins
// the rounds started from: init_score or the vertical prior) when they hold
// n_rows entries, else from base_score, plus every tree's output at its
// tree_output_scale; each tree is refit and stepped at that scale. Rows in
// a tree's tree_in_sample set stay out of its refit and step sums; with
// passes > 1 and more than 100 rows each pass refits on a fresh ~80 %
// subset of the rows. `tree_shares` holds each tree's share of its round
// (1.0 past its end): a tree of a round of k trees carries 1 / k of the
// round's step in its values, so its refit is stepped at that share of its
// output scale and written back with it, rather than grown into a whole
// round's step.
void refine_trees(KorvaneModel& model, const BinnedData& binned, const TrainingRows& rows, uint64_t passes,
                  std::span<const double> tree_shares = {});

// Entry t of `tree_shares`, or 1.0 past its end.
double tree_share(std::span<const double> tree_shares, std::size_t t);

// The factor alpha by which a tree's candidate output u (scaled by s)
// enters the scores, from the rows with refit[r] set, each row's loss at
// its weight w[r] (w empty: every row counts once). Logistic and Poisson:
// up to 5 Newton updates of the loss from 1; squared error: the
// least-squares multiplier -sum((score - y) u) / (s sum(u^2)), or 1 when
// sum(u^2) <= 1e-30. Either is limited to [0, 2].
double refine_step_factor(RefitLoss loss, double s, std::span<const double> scores, std::span<const double> y,
                          std::span<const double> u, std::span<const uint8_t> refit,
                          std::span<const double> w = {});

}  // namespace korvane
