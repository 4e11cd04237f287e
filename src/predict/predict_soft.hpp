// Two evaluators of one tree on a raw row that depart from hard routing:
// soft evaluation (a numeric split sends a logistic share of the row's
// weight to each side) and shrunk evaluation (each node's routed result is
// pulled toward the node's own value when its training hessian is small).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// Weighted sum over the leaves a row reaches, each leaf giving its whole
// raw-row output (value, ramp, pair and quadratic terms, or its lookup's
// cell), so that a small bandwidth gives the hard result. `scales` holds one
// scale per feature (a missing or non-positive entry counts as 1.0).
double tree_value_soft(const DecisionTree& tree, const BinnedData& binned,
                       std::span<const double> row, std::span<const double> scales,
                       double bandwidth);

// The (node, weight) pairs at which the soft walk of a row ends: leaves,
// and internal nodes whose blend has no shares; ends is cleared first.
void soft_route_ends(const DecisionTree& tree, const BinnedData& binned, std::span<const double> row,
                     std::span<const double> scales, double bandwidth,
                     std::vector<std::pair<uint64_t, double>>& ends);

// Soft scales of features 0 .. n-1 from their edge lists: (last - first) /
// count when there are at least two edges and the spread is positive, else
// 1.0 (also for a feature without edge list). Features past n count 1.0.
std::vector<double> soft_leaf_feature_scales(const std::vector<std::vector<double>>& bin_edges, uint64_t n);

// Soft scales of every column the trees can split on: the raw ones and the
// derived ones (interactions, encodings, virtual features), each from its
// own edge list. A row never holds the virtual columns, so scales sized by
// the row would leave them at 1.0, far off their spread.
inline std::vector<double> soft_feature_scales(const BinnedData& binned) {
    return soft_leaf_feature_scales(binned.bin_edges, binned.bin_edges.size());
}

// Shrunk output of the subtree at `node` entered at `depth`: callers pass
// node 0, depth 0 and tau > 0. Leaves give their bare value.
double tree_value_shrunk(const DecisionTree& tree, uint64_t node, const BinnedData& binned,
                         std::span<const double> row, uint64_t depth, double tau);

// The shrunk output of every leaf of a tree whose rows never blend (no
// categorical, pair or oblique split): the walk's result depends on the
// leaf alone, so it is folded once per leaf, bottom-up along the leaf's
// path exactly as the walk folds it. `out` gets one value per node (internal
// nodes keep their own value). False when a node has two parents, whose
// value would depend on the path taken.
bool shrunk_leaf_values(const DecisionTree& tree, double tau, std::vector<double>& out);

}  // namespace korvane
