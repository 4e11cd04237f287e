// Derived-feature phases of a fit on raw rows whose technique is not built
// yet: refused before anything is converted or binned.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// The refusal text for the first derived-feature phase of a fit on raw
// rows (n_rows x n_features) whose technique is not built yet, or an empty
// string. Needs only the settings and the shape, so the training method
// refuses before it converts anything more.
std::string unbuilt_pipeline_setting(const KorvaneModel& model, uint64_t n_rows,
                                     uint64_t n_features, bool has_init_score);

// The refusal text of the rounds the task trains with on `data`: the
// multiclass table (with the class count of the labels `y`) for
// "multiclass", the single-output one otherwise.
std::string unbuilt_rounds_setting(const KorvaneModel& model, const BinnedData& data,
                                   uint64_t n_rows, bool has_init_score, std::span<const double> y);

// Multiclass training takes no sample weights.
inline constexpr const char* MULTICLASS_SAMPLE_WEIGHT =
    "sample_weight is not used by multiclass training; use class_weights";

}  // namespace korvane
