// Leaf-value steps applied to a finished tree: shrinkage by row count,
// along the root-to-leaf path, and scaling; and the table of ancestor split
// features. Each works in place on one tree.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

// Rewrites the value, node_h_sum and node_count of every internal node that
// a row of `rows` passes by the growers' own rule (node_value) on the sums
// of grad and hess over the rows below it. For a tree whose structure came
// from other targets than its leaves: the node values then sit on the
// leaves' scale, as the shrinkage toward parent values needs. `poisson`:
// the growers' Poisson rule, for nodes whose leaves were refit with it.
void refit_internal_values_grown(DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                                 std::span<const double> hess, std::span<const uint32_t> rows, double lambda,
                                 double l1, bool poisson = false);

// Rewrites the value, node_h_sum and node_count of every leaf that a row of
// `rows` reaches with a positive hessian sum: the Newton step
// -T(G) / (H + lambda * max(10 / C, 1)), T the soft threshold at `l1`;
// with blend > 0 mixed into the old value with weight C / (blend + C).
// `poisson`: grad and hess are the Poisson loss's, and an upward step is
// poisson_leaf_value's minimum in place of the Newton step.
void refit_leaf_values_newton(DecisionTree& tree, const BinnedData& data,
                              std::span<const double> grad, std::span<const double> hess,
                              std::span<const uint32_t> rows, double lambda, double blend,
                              double l1, bool poisson = false);
// The same with every row's leaf given: leaf_of[r] is the leaf row r
// reaches (an entry for every row of `rows`), so the tree is not walked.
void refit_leaf_values_newton_at(DecisionTree& tree, std::span<const uint32_t> leaf_of,
                                 std::span<const double> grad, std::span<const double> hess,
                                 std::span<const uint32_t> rows, double lambda, double blend, double l1,
                                 bool poisson = false);

// Rewrites the value, node_h_sum and node_count of every leaf that a row of
// `rows` reaches by the growers' own rule (node_value) on grad and hess:
// the leaves a tree of the same structure grown on those vectors would get.
// leaf_of[r] is the leaf of row r. `poisson` as in node_value.
void refit_leaf_values_grown(DecisionTree& tree, std::span<const uint32_t> leaf_of, std::span<const double> grad,
                             std::span<const double> hess, std::span<const uint32_t> rows, double lambda,
                             double l1, bool poisson = false);

// Scales each leaf (value, lookup and leaf terms) by n / (k + n).
void shrink_leaves_by_count(DecisionTree& tree, double k);

// Pulls every node of the subtree at `node` towards its parent's already
// shrunk value; callers start at the root with values[0] as `parent`.
void hierarchical_shrink(DecisionTree& tree, uint64_t node, double parent, double strength);

// Scales each leaf's value by its gradient signal-to-noise factor
// (m^2 / (m^2 + var / C))^power over the rows that reach it.
void shrink_leaves_by_variance(DecisionTree& tree, const BinnedData& data,
                               std::span<const double> grad, std::span<const uint32_t> rows,
                               double power);

// Multiplies the additive terms of node v (ramp, pair and quadratic
// slopes), each only where its column is long enough to hold it.
void scale_leaf_terms(DecisionTree& tree, uint64_t v, double f);

// Multiplies every output quantity of the tree by `factor`.
void scale_tree(DecisionTree& tree, double factor);

// Per node, the split features of its `depth` nearest ancestors, nearest
// first, NO_FEATURE where there is none; row v is entries v*depth ..
// v*depth + depth - 1.
std::vector<uint32_t> node_row_table(const DecisionTree& tree, uint64_t depth);

}  // namespace korvane
