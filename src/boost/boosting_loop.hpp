// The single-output boosting rounds ("regression", "binary", "poisson",
// "rank"): gradients, trees, score updates, evaluation and early stopping.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "boost/eval_set.hpp"
#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Trains the ensemble of `model` on `data`. Starting margins come from
// init_score, else from `base_score`; eval_init_score of the wrong length
// is ignored. Writes trees, tree weights, validation losses and best_round.
// Returns the level of the caller's margins (start_level.hpp) that the trees
// have still to take: nonzero only when the corrective block refit follows,
// which must weigh the trees as grown from the moved margins; the caller
// hands it to them (hand_level_to_trees) after the refit. `round_margins`,
// when given, receives the training rows' margins as the rounds leave them
// (before the cut to the best round and the passes after the rounds).
double train_single_output(KorvaneModel& model, BinnedData& data, std::span<const double> y,
                           uint64_t n_rows, uint64_t n_features, uint64_t n_rounds,
                           const EvalSet* eval, std::span<const double> raw_x, uint64_t n_raw,
                           std::optional<std::span<const double>> init_score,
                           std::optional<std::span<const double>> eval_init_score,
                           std::optional<std::span<const double>> sample_weight,
                           std::vector<double>* round_margins = nullptr);

// The verbose round line and the early-stopping line, without the line feed.
std::string round_line(uint64_t round_number, double loss, double best_loss, uint64_t best_trees);
std::string early_stopping_line(uint64_t round_number, uint64_t best_trees);

// Room reserved for new trees: a hint, capped so that a huge n_rounds does
// not allocate up front.
uint64_t tree_reserve_hint(uint64_t n_rounds);

// max_leaves, or 2^max_depth saturating at the largest u64.
uint64_t leaf_budget(uint64_t max_leaves, uint64_t max_depth);

}  // namespace korvane
