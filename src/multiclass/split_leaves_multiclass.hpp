// A leaf-split pass over a finished multiclass ensemble: each tree in turn
// is taken out of its class margins, its leaves are offered one more split
// on the plain softmax gradients of the rest, and it is put back; one
// refinement pass of the whole ensemble follows.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// One pass over model.trees with K classes. The margins start from
// class_base_scores (when it has K entries, never from the fit's starting
// scores) plus every tree's output. Leaves are split with the model's
// lambda_reg, min_child_weight and cat_smooth; tree_in_sample is not read.
// Returns the number of leaves split over all trees.
uint64_t split_leaves_multiclass(KorvaneModel& model, const BinnedData& binned,
                                 std::span<const double> labels, uint64_t n_rows,
                                 uint64_t n_classes);

}  // namespace korvane
