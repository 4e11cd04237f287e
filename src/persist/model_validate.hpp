// The invariants every model the system writes satisfies, checked on
// loading: the reader takes values as they stand, and prediction relies on
// these relations (ids and features index arrays without checks), so a
// file that breaks one is refused rather than trusted.
#pragma once

#include <string>

#include "model/model_record.hpp"

namespace korvane::persist {

// Empty when the model is sound, else the first violation found, naming the
// record and field (for example "tree 3: left child 9 of node 2 is not a
// later node below the node count 7").
std::string validate_model(const KorvaneModel& model);

}  // namespace korvane::persist
