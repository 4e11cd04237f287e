// Bottom-up collapse of splits whose two leaf children do not differ enough
// for their hessian sums, used after the refinement passes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/decision_tree.hpp"

namespace korvane {

// Collapses, children first, every split of the subtree at `node` whose
// children are both leaves (after their own pruning) with positive hessian
// sums Hl, Hr and ((vl - vr) / share)^2 / max(1/(lambda + Hl) + 1/(lambda + Hr), 1e-12)
// <= threshold; the node takes the hessian-weighted mean of the two values.
// `share` is the part of a whole Newton step the tree's values carry (1 / k
// for a tree of a round of k trees), so that the test reads Newton steps.
// `model_means`, when it covers both children, holds per node the mean over
// its rows of the margins the whole model gives (the tree's own class): a
// tree that carries only a small share of the fit, next to trees that
// cover the same signal, has its split read at the model's step across it
// when that is larger than (vl - vr) / share.
// Returns whether `node` is a leaf afterwards. Walks with an explicit stack,
// so the depth of a tree never limits it.
bool prune_weak_splits(DecisionTree& tree, uint64_t node, double lambda, double threshold, double share = 1.0,
                       std::span<const double> model_means = {});

// The settings the training loops prune with: lambda = max(lambda_reg,
// 1e-12) and threshold = min(4 * split_pessimism + 0.75 + max(gamma, 0), 4),
// NaN parts giving 1e-12, 0 inside the max, and 4.
double prune_lambda(double lambda_reg);
double prune_threshold(double split_pessimism, double gamma);

// prune_weak_splits from the root of every tree with at least one node,
// with prune_lambda and prune_threshold; tree t's share is entry t of
// `shares` (1.0 past its end), its model means entry t of `model_means`
// (none past its end).
void prune_trees(std::span<DecisionTree> trees, double lambda_reg, double split_pessimism, double gamma,
                 std::span<const double> shares = {}, std::span<const std::vector<double>> model_means = {});

}  // namespace korvane
