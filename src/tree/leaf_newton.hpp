// Leaf-value steps applied to a finished tree: shrinkage by row count,
// along the root-to-leaf path, and scaling; and the table of ancestor split
// features. Each works in place on one tree.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/decision_tree.hpp"

namespace korvane {

// Scales each leaf (value, lookup and leaf terms) by n / (k + n).
void shrink_leaves_by_count(DecisionTree& tree, double k);

// Pulls every node of the subtree at `node` towards its parent's already
// shrunk value; callers start at the root with values[0] as `parent`.
void hierarchical_shrink(DecisionTree& tree, uint64_t node, double parent, double strength);

// Multiplies every output quantity of the tree by `factor`.
void scale_tree(DecisionTree& tree, double factor);

// Per node, the split features of its `depth` nearest ancestors, nearest
// first, NO_FEATURE where there is none; row v is entries v*depth ..
// v*depth + depth - 1.
std::vector<uint32_t> node_row_table(const DecisionTree& tree, uint64_t depth);

}  // namespace korvane
