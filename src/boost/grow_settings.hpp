// The grower settings of a training tree, read from the model record at one
// place for the loop and the multiclass rounds.
#pragma once

#include <cstdint>

#include "data/binned_data.hpp"
#include "grow/grow_params.hpp"
#include "grow/jit_catpair_config.hpp"
#include "model/model_record.hpp"

namespace korvane {

// The categorical-pair settings of a tree; only a full tree may use them.
JitCatPairConfig model_jit_catpair_config(const KorvaneModel& model, bool full_tree);

// Grower settings from the model for a tree of the given depth and lambda;
// the caller fills the row, gradient, mask, seed and constraint views.
GrowParams model_grow_params(const KorvaneModel& model, const BinnedData& data, uint64_t depth,
                             double lambda, const JitCatPairConfig& jit);

}  // namespace korvane
