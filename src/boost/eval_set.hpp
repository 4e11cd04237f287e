// Evaluation rows binned with the training edges, as the training rounds
// read them.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane {

struct EvalSet {
    std::vector<uint16_t> bins;         // feature-major: f * n_rows + r
    std::vector<uint16_t> lookup_bins;  // category-lookup bins, same layout (may be empty)
    std::vector<double> y;
    std::vector<double> raw_x;          // row-major raw rows (may be empty)
    uint64_t n_rows = 0;
};

}  // namespace korvane
