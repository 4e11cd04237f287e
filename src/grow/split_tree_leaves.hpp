// Deepening a finished tree in place: every leaf with enough rows is offered
// one more split from the row-path search over all features, and a split
// with a positive gain turns the leaf into a node with two new leaves.
// Used by the leaf-splitting passes after the rounds (single-output and
// multiclass).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// leaf_rows[v] holds the row ids that reach node v (entries of internal
// nodes are ignored). Only the leaves present before the call are
// candidates. Returns the number of leaves split; 0 = the tree is unchanged.
uint64_t split_tree_leaves(DecisionTree& tree, const BinnedData& data,
                           std::span<const double> grad, std::span<const double> hess,
                           std::span<const std::vector<uint32_t>> leaf_rows, double lambda_reg,
                           double min_child_weight, double cat_smooth);

}  // namespace korvane
