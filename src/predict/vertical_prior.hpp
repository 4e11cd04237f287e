// The starting-margin model {mean, edges, effects}.
#pragma once

#include <vector>

namespace korvane {

struct VerticalPrior {
    double mean = 0.0;
    std::vector<std::vector<double>> edges;    // ascending, one list per input column
    std::vector<std::vector<double>> effects;  // one value per slot, per input column
};

}  // namespace korvane
