// Each training row's leaf in a class tree, taken from its grower's own
// placement of the rows, as the single-output rounds take it, rather than
// by walking the tree again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"
#include "tree/grown_leaves.hpp"

namespace korvane {

// What a grower leaves of its placement: the leaf-wise grower a leaf per
// row, the others their leaves' ranges, with the routing of the tree grown.
struct ClassTreeLeaves {
    std::vector<uint32_t> row_leaf;
    GrownLeaves grown;
};

// leaf_of[i] = the leaf training row i reaches in `tree` (one entry per
// row). While the tree routes as grown, the grower's placement gives the
// rows it grew on and only the others are walked; otherwise every row is.
void class_tree_leaves(ClassTreeLeaves& placed, const DecisionTree& tree, const BinnedData& binned,
                       std::span<uint32_t> leaf_of);

}  // namespace korvane
