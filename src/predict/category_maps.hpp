// Maps keyed by a signed 64-bit category key.
//
// Ordered maps: iteration order is deterministic, so saving the same model
// twice gives the same bytes.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "predict/cfe_table.hpp"

namespace korvane {

using CategoryMap = std::map<int64_t, double>;

}  // namespace korvane
