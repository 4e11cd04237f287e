// Settings whose technique the single-output training does not have yet.
// Training refuses them with a message naming the setting rather than
// grow a different model than the one asked for.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// Thrown by a training entry that meets such a setting only once the data
// is binned; the Python layer raises it as ValueError.
struct RefusedSetting : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// "{setting} switches on {technique}, which is not built yet".
std::string refuse(std::string_view setting, std::string_view technique);

// The refusal text for the first such setting of a fit on `data` with
// n_rows rows, or an empty string when every requested technique is built.
std::string unbuilt_training_setting(const KorvaneModel& model, const BinnedData& data,
                                     uint64_t n_rows, bool has_init_score);

// The refusal text for the first setting that the grower of the model's
// grow policy (or a depth-wise main-effect tree) would use unbuilt, or an
// empty string.
std::string unbuilt_grower_setting(const KorvaneModel& model, const BinnedData& data);

}  // namespace korvane
