// Backfitting passes over a finished multiclass ensemble: each tree in turn
// is taken out of its class margins, refit (Newton value, and with
// leaf_linear ridge slopes on the numeric features) on the softmax
// gradients of the whole ensemble carried back to the rest (carry_back),
// damped by refine_alpha and put back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Runs `passes` passes over model.trees with K classes. The margins start
// where the rounds started them (starting_margins of `init_score` and
// class_base_scores) plus every tree's output;
// rows in a tree's tree_in_sample set take no part in its refit. Leaf ids
// are held as 32-bit values, so trees of any node count are served.
void refine_trees_multiclass(KorvaneModel& model, const BinnedData& binned,
                             std::span<const double> labels, uint64_t n_rows, uint64_t n_classes,
                             uint64_t passes, std::optional<std::span<const double>> init_score = std::nullopt);

}  // namespace korvane
