// Whether expert leaf admission can run for the model: it needs a single
// tree per round of a "binary" or "regression" model whose leaves hold
// nothing but plain values, and a numeric column to fit experts on.
#pragma once

#include <vector>

#include "model/model_record.hpp"

namespace korvane {

bool expert_leaf_admission_enabled(const KorvaneModel& model, const std::vector<bool>& is_categorical);

}  // namespace korvane
