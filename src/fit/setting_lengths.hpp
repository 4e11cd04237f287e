// Settings given one entry per column or per class. A list of another
// length would be read short (missing entries count as false, 0 or 1) or
// with entries nobody meant: a silently different model, so training
// refuses it, and so it refuses class weights no loss can take.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "model/model_record.hpp"

namespace korvane {

// The refusal text for the first such setting whose length does not fit,
// or an empty string. An empty list always fits (the setting is off).
// cat_features, monotone_constraints and feature_gain_prior take one entry
// per column of x; class_weights one per class: two for "binary"
// (negative, positive), the class count of `y` for "multiclass", and no
// other task reads it. Then class_weight_refusal's value checks.
std::string setting_length_refusal(const KorvaneModel& model, uint64_t n_columns, std::span<const double> y,
                                   std::span<const double> sample_weight = {});

// The class_weights part alone: its length, then "class_weights entry {c}
// is {v}; weights must be finite and non-negative" for the first NaN,
// infinite or negative entry, the refusal of entries that are all 0, and
// of weights under which no row of `y` (with its `sample_weight`, when
// given) weighs more than 0. A class weighted 0 is honoured: its rows add
// nothing to the gradients, as rows of sample weight 0 do.
std::string class_weight_refusal(const KorvaneModel& model, std::span<const double> y,
                                 std::span<const double> sample_weight = {});

}  // namespace korvane
