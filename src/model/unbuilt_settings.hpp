// Settings whose technique the single-output training does not have yet.
// Training refuses them with a message naming the setting rather than
// grow a different model than the one asked for.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "model/model_record.hpp"
#include "data/binned_data.hpp"

namespace korvane {

// Thrown by a training entry that meets such a setting only once the data
// is binned; the Python layer raises it as ValueError.
struct RefusedSetting : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The refusal text for the first such setting of a fit on `data` with
// n_rows rows, or an empty string when every requested technique is built.
std::string unbuilt_training_setting(const KorvaneModel& model, const BinnedData& data,
                                     uint64_t n_rows, bool has_init_score);

// The refusal text for the first derived-feature phase of a fit on raw
// rows (n_rows x n_features) whose technique is not built yet, or an empty
// string. Needs only the settings and the shape, so the training method
// refuses before it converts anything more.
std::string unbuilt_pipeline_setting(const KorvaneModel& model, uint64_t n_rows,
                                     uint64_t n_features, bool has_init_score);

}  // namespace korvane
