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

// Node v's rows, in ascending row order, into leaf_rows[v] for every node
// v < n_nodes (leaf_of holds each row's leaf); the lists are grown when
// short and their storage is reused from tree to tree.
void route_rows_to_nodes(std::span<const uint32_t> leaf_of, uint64_t n_nodes,
                         std::vector<std::vector<uint32_t>>& leaf_rows);

// leaf_rows[v] holds the row ids that reach node v (entries of internal
// nodes are ignored). Only the leaves present before the call are
// candidates. Returns the number of leaves split; 0 = the tree is unchanged.
// `poisson`: grad and hess are the Poisson loss's, and a new leaf's upward
// step is poisson_leaf_value's minimum in place of the Newton step.
uint64_t split_tree_leaves(DecisionTree& tree, const BinnedData& data,
                           std::span<const double> grad, std::span<const double> hess,
                           std::span<const std::vector<uint32_t>> leaf_rows, double lambda_reg,
                           double min_child_weight, double cat_smooth, bool poisson = false);

}  // namespace korvane
