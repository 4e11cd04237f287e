// The grower settings of the per-class trees.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "grow/grow_params.hpp"
#include "grow/jit_catpair_config.hpp"
#include "model/model_record.hpp"

namespace korvane {

// A class tree: the single-output settings, with no L1 term, no variance
// shrinkage, no gain prior and no thermal noise. Rows, gradients, mask and
// seed are set per tree; `jit` and `monotone` must outlive the result.
GrowParams class_grow_params(const KorvaneModel& model, const BinnedData& binned, const JitCatPairConfig& jit,
                             std::span<const int8_t> monotone);

// A main-effect tree: depth-wise with depth max(1, min(max_depth,
// main_effect_depth)), without random thresholds, oblique splits or the
// categorical-pair search.
GrowParams main_effect_grow_params(const KorvaneModel& model, const GrowParams& class_tree);

}  // namespace korvane
