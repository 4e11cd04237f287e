// Each training row's leaf as the grower placed it, kept with the routing of
// the tree it grew: steps after growth may prune or split leaves, so the
// leaves are used only while the tree still routes every row as it did.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/uninitialised_vector.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// A row the grower never saw (left out by sampling).
inline constexpr uint32_t NOT_PLACED = 0xFFFFFFFFu;

// Each row's leaf id. Its producers write every entry, so a resize leaves
// them unset: a fresh buffer each tree saves its zero fill.
using RowLeafIds = platform::UninitialisedVector<uint32_t>;

// A leaf's range [start, end) of a grower's row buffer and its node id.
struct LeafRowRange {
    uint64_t start = 0;
    uint64_t end = 0;
    uint32_t id = 0;
};

// The leaves as the depth-wise grower left them: its row buffer, of which
// each leaf owns a range (rows in partition order, not ascending), and the
// list it was given. Handed over instead of a leaf id per row, so that a
// score update over every row needs no placement pass.
struct GrownLeafRanges {
    platform::UninitialisedVector<uint32_t> rows;
    std::vector<LeafRowRange> leaves;
    std::span<const uint32_t> listed;  // the grower's input list, which `rows` permutes
};

struct GrownLeaves {
    RowLeafIds row_leaf;  // one entry per row of the data, or empty
    GrownLeafRanges ranges;  // the grower's leaves where row_leaf is empty
    // The routing fields of the tree as grown.
    std::vector<uint32_t> split_features;
    std::vector<uint16_t> split_bins;
    std::vector<uint32_t> left_children, right_children;
    std::vector<bool> missing_goes_left, is_cat_split;
    std::vector<std::vector<uint64_t>> cat_left_masks;
};

// Records t's routing beside the leaves; a tree that routes by more than
// numeric and categorical bins keeps no leaves.
void keep_grown_routing(GrownLeaves& g, const DecisionTree& t);

// Whether t routes exactly as recorded.
bool routes_as_grown(const GrownLeaves& g, const DecisionTree& t);

// g.row_leaf while t routes exactly as recorded, else empty.
std::span<const uint32_t> leaves_if_routed_as_grown(const GrownLeaves& g, const DecisionTree& t);

}  // namespace korvane
