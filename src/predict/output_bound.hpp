// A cheap bound on an ensemble's margins, read from its leaves: when it is
// small, no row's output can leave the finite range after any number of
// trees, and nothing needs to walk the rows to show it.
#pragma once

#include "predict/predict_rows.hpp"

namespace korvane {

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

}  // namespace korvane
