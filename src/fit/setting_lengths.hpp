// Settings given one entry per column or per class. A list of another
// length would be read short (missing entries count as false, 0 or 1) or
// with entries nobody meant: a silently different model, so training
// refuses it.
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
// other task reads it.
std::string setting_length_refusal(const KorvaneModel& model, uint64_t n_columns, std::span<const double> y);

}  // namespace korvane
