// A cheap bound on an ensemble's margins, read from its leaves: when it is
// small, no row's output can leave the finite range after any number of
// trees, and nothing needs to walk the rows to show it.
#pragma once

#include <cstdint>
#include <optional>

#include "predict/predict_rows.hpp"

namespace korvane {

// Largest |leaf value| of `tree`, NaN when a leaf is NaN: the whole output
// of a tree whose leaves are its values, the constant part of any other.
double largest_leaf_magnitude(const DecisionTree& tree);

// Largest |value| a hard walk of `tree` can return: its largest leaf
// magnitude, NaN when a leaf is NaN, +inf when a leaf's value depends on
// the row (linear terms, lookup tables).
double tree_output_bound(const DecisionTree& tree);

// An upper bound on |margin| after the first n trees, for every n and
// every row whose starting margins lie within ±start_bound: the start plus
// each tree's bound times its |weight x rate|, plus the category offsets.
// +inf when a tree has no bound or predict walks softly; NaN when a leaf is
// NaN.
double ensemble_margin_bound(const EnsembleView& model, double start_bound);

// Where the tree weights take the margins out of the finite range: the
// first tree whose own output, |weight x rate| times its largest leaf
// magnitude, is not finite (`own_output`), or at which the sum of those
// outputs from start_bound stops being finite. Trees with a NaN leaf are
// passed over: no weight makes or mends those.
struct WeightOverflow {
    uint64_t tree = 0;
    bool own_output = false;
    double leaf = 0.0;  // the tree's largest leaf magnitude
    double rate = 0.0;  // the rate its weight multiplies
};
std::optional<WeightOverflow> first_weight_overflow(const EnsembleView& model, double start_bound);

}  // namespace korvane
