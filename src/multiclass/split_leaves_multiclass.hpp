// A leaf-split pass over a finished multiclass ensemble: each tree in turn
// has its leaves offered one more split on the plain softmax gradients of
// the whole ensemble, a new leaf taking its parent's value plus its Newton
// step; one refinement pass of the whole ensemble follows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// One pass over model.trees with K classes. The margins start where the
// rounds started them (starting_margins of `init_score` and
// class_base_scores) plus every tree's output; the refinement pass after
// it starts from the same margins. Leaves are split with the model's
// lambda_reg, min_child_weight and cat_smooth; tree_in_sample is not read.
// Returns the number of leaves split over all trees.
uint64_t split_leaves_multiclass(KorvaneModel& model, const BinnedData& binned,
                                 std::span<const double> labels, uint64_t n_rows,
                                 uint64_t n_classes,
                                 std::optional<std::span<const double>> init_score = std::nullopt);

}  // namespace korvane
