// Replacing the per-row targets of the split search by their centred ranks
// or their signs, with unit hessians.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

// (transformed values, unit hessians) in row order for the criterion
// "rank" or "sign"; absent for any other criterion or no values.
std::optional<std::pair<std::vector<double>, std::vector<double>>> split_target_transform(
    std::span<const double> values, std::string_view criterion);

}  // namespace korvane
