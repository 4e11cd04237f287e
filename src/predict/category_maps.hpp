// Maps keyed by a signed 64-bit category key.
//
// Ordered maps: iteration order is deterministic, so saving the same model
// twice gives the same bytes.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace korvane {

using CategoryMap = std::map<int64_t, double>;

// One table of categorical fold evidence: tuple key -> {row count, target sums}.
struct CfeEntry {
    double count = 0.0;
    std::vector<double> sums;
};
using CfeTable = std::map<int64_t, CfeEntry>;

}  // namespace korvane
