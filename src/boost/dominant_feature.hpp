// The main-effect feature of a round: one column whose pressure clearly
// dominates all others, or none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"

namespace korvane {

// (feature, pressure).
using PressurePair = std::pair<uint64_t, double>;

// Among the pairs with a finite positive pressure (and, when `exclude`, not
// the excluded feature): the strongest one when it exceeds the threshold
// and either holds a fair share of the total and is at least 1.03 times
// the runner-up, or is at least 1.75 times the runner-up.
std::optional<uint64_t> select_dominant_feature(std::vector<PressurePair> pairs, bool exclude,
                                                uint64_t excluded, double threshold);

// select_dominant_feature over the pressures of every column of the data.
std::optional<uint64_t> pick_main_effect_feature(const BinnedData& data, std::span<const double> grad,
                                                 std::span<const double> hess, bool exclude,
                                                 uint64_t excluded, double threshold,
                                                 double pessimism, double lambda);

}  // namespace korvane
