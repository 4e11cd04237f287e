// Whole-tree lookup steps run after a tree is grown: re-estimating the
// lookup leaves of a tree on another row list (the honest rows), and giving
// the leaves of an oblivious tree one-feature categorical lookups.
#pragma once

#include <span>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// For every leaf with a categorical lookup: the value becomes the rows'
// Newton step -G / ((lambda + H) + lambda / sqrt(max(n, 1))) (kept when no
// row reaches it or H <= 0) and the cells are refilled from the rows with
// that value as prior of strength s. Numeric lookups stay as they are.
void refit_leaf_cat_lookups(DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint32_t> rows, double lambda,
                            double s, double min_child_weight);

// For every leaf with a categorical lookup: the cells are refilled from the
// rows' gradients and hessians with the leaf's current value as prior of
// strength s and as the default. For a tree grown on other targets than
// the ones its leaves were refit on (transformed split targets, own-fold
// gradients): the cells then step on the same vectors as the value.
void refit_lookup_cells(DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                        std::span<const double> hess, std::span<const uint32_t> rows, double lambda, double s,
                        double min_child_weight);

// Each leaf with at least 2 rows gets the one-feature lookup of the best
// categorical column with lookup bins when its gain is positive; its value
// stays and serves as the cells' prior. Other leaves keep what they had.
void fit_oblivious_cat_lookups(DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                               std::span<const double> hess, std::span<const uint32_t> rows, double lambda,
                               double gamma, double min_child_weight, double s);

}  // namespace korvane
