// Building a tree: appending and splitting nodes in NodeArrays, turning the
// arrays into a DecisionTree, and routing a binned row by a proposed split.
//
// Nodes are numbered in creation order from root 0; splitting a node appends
// its left child and then its right child, so a child's id always exceeds
// its parent's.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// Empty arrays with room for `capacity` nodes.
NodeArrays node_arrays_with_capacity(uint64_t capacity);

// Appends a fresh leaf and returns its id. Works on a NodeArrays or on a
// DecisionTree, which carries the same per-node columns (tests and benches
// build finished trees node by node).
template <class Nodes>
uint64_t push_leaf_node(Nodes& a) {
    uint64_t id = a.split_features.size();
    a.split_features.push_back(LEAF_FEATURE);
    a.split_bins.push_back(0);
    a.values.push_back(0.0);
    a.left_children.push_back(0);
    a.right_children.push_back(0);
    a.missing_goes_left.push_back(true);
    a.is_oblique_split.push_back(false);
    a.is_cat_split.push_back(false);
    a.cat_left_masks.emplace_back();
    a.oblique_features.push_back(NO_FEATURE);
    a.oblique_features.push_back(NO_FEATURE);
    a.oblique_weights.push_back(0.0f);
    a.oblique_weights.push_back(0.0f);
    a.oblique_thresholds.push_back(0.0f);
    a.cat_lookups.emplace_back();
    a.node_h_sum.push_back(0.0);
    a.node_count.push_back(0);
    a.cat_pair_feat2.push_back(NO_FEATURE);
    a.cat_pair_bucket_map_a.emplace_back();
    a.cat_pair_bucket_map_b.emplace_back();
    a.cat_pair_cell_mask.push_back(0);
    a.cat_pair_k_buckets.push_back(0);
    return id;
}

// Turns leaf `node` into an axis, categorical or oblique split; returns the
// (left, right) ids of the two new leaves.
std::pair<uint64_t, uint64_t> set_node_split(NodeArrays& arrays, uint64_t node, uint32_t feature,
                                             uint16_t bin, double value, bool missing_goes_left,
                                             bool is_oblique_split, bool is_cat_split,
                                             std::vector<uint64_t> cat_left_mask,
                                             std::array<uint32_t, 2> oblique_features,
                                             std::array<float, 2> oblique_weights,
                                             float oblique_threshold);

// Writes any kind of candidate into leaf `node` with `value` as the node's
// value; returns the (left, right) ids.
std::pair<uint64_t, uint64_t> apply_split_candidate(NodeArrays& arrays, uint64_t node,
                                                    SplitCandidate candidate, double value);

// The finished tree, with no leaf terms yet.
DecisionTree into_decision_tree(NodeArrays arrays);

// True when binned row `row` goes to the left child of the candidate's split.
// Growers call it per row when partitioning a node, so it stays inline.
inline bool split_goes_left(const SplitCandidate& c, const BinnedData& binned, uint64_t row) {
    const uint16_t* bins = binned.bin_indices.data();
    const uint64_t n = binned.n_rows;
    if (c.is_oblique_split) {
        uint32_t f0 = c.oblique_features[0], f1 = c.oblique_features[1];
        if (f0 == NO_FEATURE) return c.missing_goes_left;
        uint16_t b0 = bins[row + n * f0];
        if (b0 == MISSING_BIN) return c.missing_goes_left;
        double s = static_cast<double>(b0) * static_cast<double>(c.oblique_weights[0]);
        if (f1 == NO_FEATURE) return s <= static_cast<double>(c.oblique_threshold);
        uint16_t b1 = bins[row + n * f1];
        if (b1 == MISSING_BIN) return c.missing_goes_left;
        s += static_cast<double>(b1) * static_cast<double>(c.oblique_weights[1]);
        return s <= static_cast<double>(c.oblique_threshold);
    }
    if (c.is_cat_pair_split) {
        uint16_t a = bins[row + n * c.feature];
        uint16_t b = bins[row + n * c.cat_pair_feat2];
        uint64_t k = c.cat_pair_k_buckets;
        if (a != MISSING_BIN && b != MISSING_BIN && a < c.cat_pair_bucket_map_a.size() &&
            b < c.cat_pair_bucket_map_b.size() && k != 0) {
            uint64_t cell = static_cast<uint64_t>(c.cat_pair_bucket_map_a[a]) * k +
                            c.cat_pair_bucket_map_b[b];
            if (cell <= 63) return (c.cat_pair_cell_mask >> cell) & 1u;
        }
        return c.missing_goes_left;
    }
    uint16_t b = bins[row + n * c.feature];
    if (b == MISSING_BIN) return c.missing_goes_left;
    if (c.is_cat_split) {
        uint64_t word = b / 64u;
        if (word >= c.cat_left_mask.size()) return false;
        return (c.cat_left_mask[word] >> (b % 64u)) & 1u;
    }
    return b <= c.bin;
}

}  // namespace korvane
