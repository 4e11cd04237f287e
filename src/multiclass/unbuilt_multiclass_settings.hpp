// Settings the multiclass rounds would use through a technique that is not
// built for them yet. Training refuses them with a message naming the
// setting rather than grow a different model than the one asked for.
// Settings the multiclass rounds give no role (DART, GOSS, gradient
// shaping, schedules, thermal noise and the like) are not refused: they
// have no effect there.
#pragma once

#include <cstdint>
#include <string>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"

namespace korvane {

// The refusal text for the first such setting of a multiclass fit with K
// classes on `data`, or an empty string.
std::string unbuilt_multiclass_setting(const KorvaneModel& model, const BinnedData& data,
                                       uint64_t n_classes);

}  // namespace korvane
