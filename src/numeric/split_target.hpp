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
// "rank" or "sign"; absent for any other criterion or no values. With
// `weights` (one per row, or empty) both are multiplied by the row's weight,
// as the rounds weigh gradients and hessians, and a rank is the weighted
// mid-rank among the rows of positive weight, so a row of weight 0 moves
// no other row's rank.
std::optional<std::pair<std::vector<double>, std::vector<double>>> split_target_transform(
    std::span<const double> values, std::string_view criterion, std::span<const double> weights = {});

}  // namespace korvane
