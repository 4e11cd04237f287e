// Derived-feature phases of a fit on raw rows whose technique is not built
// yet: refused before anything is converted or binned.
#pragma once

#include <cstdint>
#include <string>

#include "model/model_record.hpp"

namespace korvane {

// The refusal text for the first derived-feature phase of a fit on raw
// rows (n_rows x n_features) whose technique is not built yet, or an empty
// string. Needs only the settings and the shape, so the training method
// refuses before it converts anything more.
std::string unbuilt_pipeline_setting(const KorvaneModel& model, uint64_t n_rows,
                                     uint64_t n_features, bool has_init_score);

}  // namespace korvane
