// The leaf steps of a training tree that read the model record: the
// settings of the robust refit, of expert admission and of the post-steps
// after the shrinkages, built here so the kernels see only what they use.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "leaves/expert_leaves.hpp"
#include "leaves/leaf_post_steps.hpp"
#include "leaves/leaf_robust.hpp"
#include "model/model_record.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// The robust options with the model's honest_tau.
RobustLeafSettings robust_leaf_settings(const KorvaneModel& m);

ExpertSettings expert_settings(const KorvaneModel& m);

// Re-estimates the leaves of a grown tree: honest trees on their honest
// rows (with honest_tau), other trees on their growing rows when a robust
// option is set. True when a robust refit moved a leaf of a tree that is not
// honest: its values are then no longer the Newton values of its sums.
// within_newton: the robust estimates only temper the Newton steps.
bool refit_tree_leaves(const KorvaneModel& m, DecisionTree& tree, const BinnedData& data,
                       std::span<const double> grad, std::span<const double> hess,
                       std::span<const uint32_t> growing, std::span<const uint32_t> honest, double lambda,
                       bool within_newton = false);

// Stein shrinkage of a grown tree's leaves on the rows it was grown on,
// when stein_leaves is set and honest is not (honest leaves are estimated
// on rows the splits never saw).
void stein_tree_leaves(const KorvaneModel& m, DecisionTree& tree, const BinnedData& data,
                       std::span<const double> grad, std::span<const double> hess,
                       std::span<const uint32_t> growing, double lambda);

// The leaves of a tree estimated again on another route (`row_leaf`, one
// leaf per data row), as the grown tree had them: the grower's Newton
// values over `rows`, then the robust refit and the Stein shrinkage where
// the settings ask for them; an honest tree's honest refit over `honest`
// instead. A tree with score splits grows on the score column, while its
// training rows, like any row in prediction, take the route of their
// running scores: its values must be those of the rows that route reaches,
// or each tree moves those rows by values fitted to others.
void estimate_leaves_on_route(const KorvaneModel& m, DecisionTree& tree, std::span<const double> grad,
                              std::span<const double> hess, std::span<const uint32_t> rows,
                              std::span<const uint32_t> honest, double lambda, const BinnedData& data,
                              std::span<const uint32_t> row_leaf);

// Empirical-Bayes scaling against `prior` (the fit's trees as fitted, each
// before its share, caps and shrinkage); sibling smoothing, sign
// confidence over the first n_rows rows of `grad`, and the Newton decrement
// cap with lambda_reg, in that order. Returns the empirical-Bayes factor (1
// when the tree was not scaled).
double late_post_steps(const KorvaneModel& m, DecisionTree& tree, const BinnedData& data,
                       std::span<const double> grad, uint64_t n_rows, const LeafEbPrior& prior);

}  // namespace korvane
