// Starting margins of an n x K class-margin matrix.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane {

// K values per row: `given` when it holds exactly rows x K, else the base
// scores in every row when they hold K, else zeros. A given vector of
// another length is ignored without falling back to the base scores.
// Throws std::bad_alloc when rows x K cannot be held.
std::vector<double> starting_margins(uint64_t rows, uint64_t k,
                                     std::optional<std::span<const double>> given,
                                     std::span<const double> base);

}  // namespace korvane
