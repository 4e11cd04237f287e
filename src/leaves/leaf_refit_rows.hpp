// What the refinement passes (single-output and multiclass) share about a
// tree's rows: the rows of each leaf, the tree's in-sample rows that stay
// out of its refit, the features a leaf's slope slots name, and the output
// at a known leaf as refinement sees it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

// Row r is in the bit set (bit r % 64 of word r / 64); a null or short set
// holds no row.
bool in_tree_sample(const std::vector<uint64_t>* bits, uint32_t r);

// Rows of each node in ascending row order: node v's rows are
// order[start[v] .. start[v + 1]).
void rows_by_leaf(std::span<const uint32_t> leaf_of, uint64_t n_nodes, std::vector<uint64_t>& start,
                  std::vector<uint32_t>& order);

// The features of leaf v's slots, in slot order: named, numeric and inside
// the data.
std::vector<uint32_t> leaf_slot_features(const DecisionTree& t, const BinnedData& b, uint64_t v);

// Output of a tree at a row's known leaf: the value plus the leaf terms
// (lookups are not consulted).
inline double refine_output(const DecisionTree& t, const BinnedData& b, uint64_t leaf, uint64_t row) {
    return t.values[leaf] + eval_leaf_terms(t, leaf, b.bin_indices.data(), b.bin_indices.size(), b.n_rows, row);
}

// Writes each fitted slope to the first of leaf v's slots naming its
// feature (a later coefficient of the same feature replaces an earlier
// one); candidate[s] of an unnamed slot stays 0. candidate has k entries.
void slopes_to_slots(const DecisionTree& t, uint64_t v, std::span<const uint32_t> features,
                     std::span<const double> slopes, std::span<double> candidate);

}  // namespace korvane
