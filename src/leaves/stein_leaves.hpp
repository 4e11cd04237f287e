// James-Stein shrinkage of a new tree's leaf values toward their common
// value, estimated from the rows the tree was grown on: once for all leaves,
// or level by level along the root-to-leaf paths.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

struct SteinSettings {
    double lambda = 1.0;
    bool clamp_noise = true;  // noise variance kept in [0.02, 2]; else only floored at 1e-12
    bool per_level = false;
};

// Rewrites the values of the leaves that the rows reach with a positive
// hessian sum; every other entry of the tree is left as it is.
// `row_leaf`, when not empty, gives each data row's leaf in place of a walk.
void stein_shrink_leaves(DecisionTree& tree, const BinnedData& binned, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         const SteinSettings& settings, std::span<const uint32_t> row_leaf = {});

}  // namespace korvane
