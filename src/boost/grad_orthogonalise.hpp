// Orthogonalisation of a round's gradients against the previous round's
// trees: every row's gradient loses min(alpha / k, 1) times the mean
// gradient of its leaf less the mean gradient of all rows, tree after tree;
// with hessians given, the hessian-weighted means (each leaf's Newton step),
// every row losing its own hessian times its leaf's step.
#pragma once

#include <span>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// previous: the k trees the last round added, in index order. Trees of
// fewer than two nodes change nothing. Leaf means are summed in row order.
// h: the rows' hessians, or empty for plain means.
void orthogonalise_gradients(std::span<const DecisionTree> previous, const BinnedData& data,
                             double alpha, std::span<double> g, std::span<const double> h);

}  // namespace korvane
