// Evaluation of one tree on one raw row of f64 values (the model's feature
// row), and on one row of a row-major bin matrix.
//
// All walks are iterative: a blend (a row that cannot be routed) keeps its
// pending half on a small explicit stack instead of recursing, and every walk
// stops with an error after as many steps as the tree has nodes.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "predict/raw_row.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// A leaf's output on a raw row: its lookup when it has one, else its value
// plus its ramp, pair and quadratic terms.
double leaf_value_raw(const DecisionTree& tree, uint64_t leaf, const BinnedData& binned,
                      std::span<const double> row);

// Sum of a leaf's ramp terms on a raw row (0 when it has none).
double leaf_ramp_raw(const DecisionTree& tree, uint64_t leaf, const BinnedData& binned,
                     std::span<const double> row);

// Output of the subtree rooted at `start` (0 for the whole tree). Unknown
// categories and undecided category pairs blend both children.
double tree_value_raw(const DecisionTree& tree, uint64_t start, const BinnedData& binned,
                      std::span<const double> row);

// As tree_value_raw for trees that hold score splits, which route on `score`
// (the row's running ensemble margin before this tree).
double tree_value_raw_scored(const DecisionTree& tree, uint64_t start, const BinnedData& binned,
                             std::span<const double> row, double score);

// Fast form for trees whose internal nodes are all numeric splits and whose
// leaves carry no terms or lookups.
double tree_value_raw_plain(const DecisionTree& tree, const BinnedData& binned,
                            std::span<const double> row);

// Leaf id a raw row reaches, never blending: an unknown category goes right,
// an undecided category pair and a score split follow the missing direction.
uint32_t leaf_index_raw(const DecisionTree& tree, const BinnedData& binned,
                        std::span<const double> row);

// Row `row` of a row-major bin matrix (bin of feature f at
// row * n_features + f), for trees without oblique, cat-pair or score-split
// nodes and without lookups. The plain form also needs no leaf terms.
double tree_value_row_bins(const DecisionTree& tree, std::span<const uint16_t> bins,
                           uint64_t n_features, uint64_t row);
double tree_value_row_bins_plain(const DecisionTree& tree, std::span<const uint16_t> bins,
                                 uint64_t n_features, uint64_t row);

}  // namespace korvane
