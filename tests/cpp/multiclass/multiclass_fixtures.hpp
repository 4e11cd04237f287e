// Hand-built trees and one-feature bin matrices for the multiclass tests.
#pragma once

#include <cstdint>
#include <vector>

#include "../grow/grow_fixtures.hpp"
#include "tree/node_arrays.hpp"

namespace korvane::testing {

// A root split on feature 0 at `bin` with leaf values vl (node 1) and vr
// (node 2); the root's value is 0.
inline DecisionTree stump(uint16_t bin, double vl, double vr) {
    NodeArrays a = node_arrays_with_capacity(3);
    push_leaf_node(a);
    SplitCandidate c = empty_split_candidate(0);
    c.gain = 1.0;
    c.bin = bin;
    apply_split_candidate(a, 0, c, 0.0);
    a.values[1] = vl;
    a.values[2] = vr;
    return into_decision_tree(std::move(a));
}

// A single leaf with `value`.
inline DecisionTree single_leaf(double value) {
    NodeArrays a = node_arrays_with_capacity(1);
    push_leaf_node(a);
    a.values[0] = value;
    return into_decision_tree(std::move(a));
}

// A chain of `splits` splits on feature 0: node 2j sends bins <= j to the
// leaf 2j + 1 and the rest on to node 2j + 2; the last node is a leaf.
inline DecisionTree chain_tree(uint32_t splits) {
    DecisionTree t;
    push_leaf_node(t);
    for (uint32_t j = 0; j < splits; ++j) {
        const uint64_t node = 2 * uint64_t(j);
        const uint64_t left = push_leaf_node(t), right = push_leaf_node(t);
        t.split_features[node] = 0;
        t.split_bins[node] = static_cast<uint16_t>(j);
        t.left_children[node] = static_cast<uint32_t>(left);
        t.right_children[node] = static_cast<uint32_t>(right);
    }
    return t;
}

// One numeric feature with the given bins and `n_bins` bins.
inline BinnedData one_feature(const std::vector<uint16_t>& bins, uint16_t n_bins) {
    return binned_from_columns({bins}, n_bins);
}

}  // namespace korvane::testing
