// The plain depth-wise trees of the short boosting runs that derived
// features are chosen or fitted with (interaction pairs, residual
// evidence): no sampling, noise, penalties or leaf terms.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

struct PreliminaryTreeSettings {
    double lambda = 1.0;
    double gamma = 0.0;
    double min_child_weight = 1.0;
    uint64_t max_depth = 6;
    uint64_t seed = 0;
};

// One tree on `rows` of `data`; `mask` holds one byte per column (1 =
// allowed).
DecisionTree grow_preliminary_tree(const BinnedData& data, std::span<const double> grad,
                                   std::span<const double> hess, std::span<const uint32_t> rows,
                                   std::span<const uint8_t> mask, const PreliminaryTreeSettings& s);

}  // namespace korvane
