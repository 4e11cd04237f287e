// The starting-margin model {mean, edges, effects}.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvane {

struct VerticalPrior {
    double mean = 0.0;
    std::vector<std::vector<double>> edges;    // ascending, one list per input column
    std::vector<std::vector<double>> effects;  // one value per slot, per input column
};

// The prior's margin for a raw row: mean plus, per input column with at
// least two effects, the effect of the value's bin (the count of edges
// strictly below a finite value, so a value on an edge falls in the lower
// bin; len(edges) + 1 for a non-finite one). Columns past the prior's are
// never read.
double vertical_prior_margin(const VerticalPrior& prior, std::span<const double> row);

// The bin of v under `edges` as vertical_prior_margin takes it.
uint64_t vertical_prior_bin(const std::vector<double>& edges, double v);

}  // namespace korvane
