// Summaries of an ensemble's make-up, read from the tree records: leaf and
// internal-node counts, split kinds, leaf lookup kinds and per-feature split
// usage. Pure functions of the trees (and the training bins where a split's
// column kind matters).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// Per tree: (leaves, internal nodes).
std::vector<std::pair<uint64_t, uint64_t>> tree_node_counts(std::span<const DecisionTree> trees);

// (numeric, categorical, categorical_on_numeric, oblique, cat_pair) counts of
// internal nodes; all zero without training bins.
std::array<uint64_t, 5> split_kind_counts(std::span<const DecisionTree> trees,
                                          const BinnedData* binned);

// (single, pair, triple, numeric, total_cells) over the present leaf lookups.
std::array<uint64_t, 5> lookup_kind_counts(std::span<const DecisionTree> trees);

// Per raw feature (max(n_features, 1) entries): the internal nodes splitting
// on it; oblique nodes count both their features, derived columns none.
std::vector<double> feature_split_counts(std::span<const DecisionTree> trees, uint64_t n_features);

}  // namespace korvane
