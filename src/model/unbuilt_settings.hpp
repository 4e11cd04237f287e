// Settings whose technique the single-output training does not have yet.
// Training refuses them with a message naming the setting rather than
// grow a different model than the one asked for.
#pragma once

#include <cstdint>
#include <string>

#include "model/model_record.hpp"
#include "tree/binned_data.hpp"

namespace korvane {

// The refusal text for the first such setting of a fit on `data` with
// n_rows rows, or an empty string when every requested technique is built.
std::string unbuilt_training_setting(const KorvaneModel& model, const BinnedData& data,
                                     uint64_t n_rows, bool has_init_score);

}  // namespace korvane
