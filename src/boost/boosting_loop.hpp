// The single-output boosting rounds ("regression", "binary", "poisson",
// "rank"): gradients, trees, score updates, evaluation and early stopping.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boost/training_rows.hpp"
#include "boost/wide_rows.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Trains the ensemble of `model` on `data` and the weighted labels of
// `rows`. Starting margins come from the rows' margins, else from
// `base_score`; evaluation margins of the wrong length are ignored.
// Writes trees, tree weights, validation losses and best_round.
// Returns the level of the caller's margins (start_level.hpp) that the trees
// have still to take: nonzero only when the corrective block refit follows,
// which must weigh the trees as grown from the moved margins; the caller
// hands it to them (hand_level_to_trees) after the refit. `round_margins`,
// when given, receives the training rows' margins as the rounds leave them
// (before the cut to the best round and the passes after the rounds).
// `wide` holds the rows with their derived columns for the passes after the
// rounds that route rows through trees splitting on them.
double train_single_output(KorvaneModel& model, BinnedData& data, const TrainingRows& rows,
                           uint64_t n_features, uint64_t n_rounds, std::span<const double> raw_x,
                           uint64_t n_raw, std::vector<double>* round_margins = nullptr,
                           WideRows wide = {});

// The verbose round line and the early-stopping line, without the line feed.
std::string round_line(uint64_t round_number, double loss, double best_loss, uint64_t best_trees);
std::string early_stopping_line(uint64_t round_number, uint64_t best_trees);

// Room reserved for new trees: a hint, capped so that a huge n_rounds does
// not allocate up front.
uint64_t tree_reserve_hint(uint64_t n_rounds);

// max_leaves, or 2^max_depth saturating at the largest u64.
uint64_t leaf_budget(uint64_t max_leaves, uint64_t max_depth);

}  // namespace korvane
