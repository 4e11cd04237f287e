#include "boost/refine_sweep.hpp"

#include <algorithm>

#include "leaves/leaf_newton.hpp"
#include "leaves/leaf_output_bound.hpp"
#include "tree/monotone_order.hpp"
#include "tree/score_update.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

// The value part of each training row's output (0 at a lookup leaf, whose
// cells are its output and do not follow its value), for a tree whose
// leaves carry terms.
void value_parts(const DecisionTree& tree, const BinnedData& data, std::span<double> out) {
    for (uint64_t r = 0; r < out.size(); ++r) {
        const uint64_t leaf = find_leaf_binned(tree, data, r);
        out[r] = leaf < tree.cat_lookups.size() && tree.cat_lookups[leaf] ? 0.0 : tree.values[leaf];
    }
}

// Whether a leaf without a lookup adds terms to its value.
bool has_term_leaves(const DecisionTree& tree) {
    for (uint64_t v = 0; v < tree.split_features.size(); ++v)
        if (tree.split_features[v] == LEAF_FEATURE && !(v < tree.cat_lookups.size() && tree.cat_lookups[v]) &&
            leaf_has_output_terms(tree, v))
            return true;
    return false;
}

}  // namespace

void run_refine_sweep(std::span<DecisionTree> trees, const BinnedData& data, const RoundGradientInputs& gradients,
                      std::span<double> train_scores, std::span<double> grad, std::span<double> hess,
                      std::span<const uint32_t> all_rows, const RefineSweepSettings& s,
                      const SweepEvalRows* eval) {
    // A NaN alpha counts as not below 1: the refit is kept as it is.
    const bool damp = s.alpha < 1.0;
    std::vector<double> old, value_part;
    for (std::size_t t = 0; t < trees.size(); ++t) {
        DecisionTree& tree = trees[t];
        // The tree is taken out and put back at the scale it holds in the
        // scores and in prediction: a refit value counts at the tree's DART
        // weight, as the old one did.
        const double scale = t < s.tree_weights.size() ? s.learning_rate * s.tree_weights[t] : s.learning_rate;
        const bool whole = tree_outputs_leaf_value(tree) || !has_term_leaves(tree);
        if (whole) {
            add_tree_predictions_binned(tree, data, train_scores, -scale);
            compute_round_gradients(gradients, train_scores, grad, hess);
        } else {
            // A leaf with terms refits its value with its terms held. Its
            // value (an intercept at bin 0) can lie far from what the leaf
            // outputs: taken out of the scores it would leave them where a
            // single Newton step of a curved loss lands far from the
            // optimum. The gradients are taken with the tree in place and
            // carried back along the same curvature to the scores without
            // the values.
            value_part.resize(train_scores.size());
            value_parts(tree, data, value_part);
            compute_round_gradients(gradients, train_scores, grad, hess);
            for (uint64_t r = 0; r < train_scores.size(); ++r) grad[r] -= hess[r] * (scale * value_part[r]);
        }
        if (eval)
            add_tree_predictions_bin_matrix(tree, eval->bins, eval->n_rows, eval->scores, eval->lookup_bins,
                                            -scale);
        old = tree.values;
        // Leaves no row reaches keep their values: in the refit's units for the while.
        const double share = t < s.tree_shares.size() ? s.tree_shares[t] : 1.0;
        if (share != 1.0)
            for (double& v : tree.values) v /= share;
        refit_leaf_values_newton(tree, data, grad, hess, all_rows, s.lambda, 0.0, s.l1, s.poisson);
        if (share != 1.0)
            for (double& v : tree.values) v *= share;
        if (s.count_shrink > 0.0) shrink_leaves_by_count(tree, s.count_shrink);
        if (damp)
            for (std::size_t j = 0; j < tree.values.size(); ++j)
                tree.values[j] = old[j] + s.alpha * (tree.values[j] - old[j]);
        keep_monotone_order(tree, s.monotone, data.is_categorical);
        if (whole) {
            add_tree_predictions_binned(tree, data, train_scores, scale);
        } else {
            for (uint64_t r = 0; r < train_scores.size(); ++r) train_scores[r] -= scale * value_part[r];
            value_parts(tree, data, value_part);
            for (uint64_t r = 0; r < train_scores.size(); ++r) train_scores[r] += scale * value_part[r];
        }
        if (eval)
            add_tree_predictions_bin_matrix(tree, eval->bins, eval->n_rows, eval->scores, eval->lookup_bins,
                                            scale);
    }
}

std::vector<TreeLeafState> copy_leaf_state(std::span<const DecisionTree> trees) {
    std::vector<TreeLeafState> out;
    out.reserve(trees.size());
    for (const DecisionTree& t : trees) out.push_back({t.values, t.node_h_sum, t.node_count});
    return out;
}

void restore_leaf_state(std::span<DecisionTree> trees, std::span<const TreeLeafState> state) {
    const std::size_t n = std::min(trees.size(), state.size());
    for (std::size_t i = 0; i < n; ++i) {
        trees[i].values = state[i].values;
        trees[i].node_h_sum = state[i].node_h_sum;
        trees[i].node_count = state[i].node_count;
    }
}

}  // namespace korvane
