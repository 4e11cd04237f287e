// The rows of a list grouped by the node they reach in a tree, each node's
// rows in list order: the whole-tree leaf steps make one routing pass and
// then one pass per leaf.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

struct RowsByNode {
    std::vector<uint64_t> offsets;  // node i owns rows[offsets[i], offsets[i + 1])
    std::vector<uint32_t> rows;
    std::span<const uint32_t> of(uint64_t node) const {
        return std::span<const uint32_t>(rows).subspan(offsets[node], offsets[node + 1] - offsets[node]);
    }
};

// Routes every row with find_leaf_binned (a counting sort by leaf).
RowsByNode rows_by_node(const DecisionTree& tree, const BinnedData& data, std::span<const uint32_t> rows);

}  // namespace korvane
