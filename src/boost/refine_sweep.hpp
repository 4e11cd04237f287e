// The refinement sweep of the single-output rounds: every refine_every-th
// round each tree's leaf values are re-estimated on all rows by a Newton
// refit and damped toward their old values; and the copy of the trees'
// leaf state that early stopping restores, since later sweeps refit the
// trees of the best round too.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "boost/round_gradients.hpp"
#include "data/binned_data.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

struct RefineSweepSettings {
    double learning_rate = 0.1;  // times a tree's weight, the scale of its output
    double lambda = 1.0;
    double l1 = 0.0;
    double alpha = 1.0;          // < 1 damps toward the old values
    double count_shrink = 0.0;   // > 0: shrink_leaves_by_count after the refit
    bool poisson = false;        // the Poisson loss's leaf values
    // DART's per-tree weights (1.0 past the end of the list): a tree enters
    // the scores at learning_rate times its weight, and is refit at that scale.
    std::span<const double> tree_weights = {};
    // Each tree's share of its round (1.0 past the end of the list): the
    // values of a round of k trees carry 1 / k of its step, and a refit
    // keeps that share rather than make each tree a whole round's step.
    std::span<const double> tree_shares = {};
    std::span<const int8_t> monotone = {};  // the order each refit keeps (keep_monotone_order)
};

// Evaluation rows whose scores follow the refit trees (so that the losses
// recorded afterwards are those of the model as it stands).
struct SweepEvalRows {
    std::span<const uint16_t> bins;         // feature-major, stride n_rows
    std::span<const uint16_t> lookup_bins;  // may be empty
    uint64_t n_rows = 0;
    std::span<double> scores;
};

// Refits every tree in turn against the scores of the others, keeping
// train_scores (and the evaluation scores, when given) in step; grad and
// hess are work buffers of one per row.
void run_refine_sweep(std::span<DecisionTree> trees, const BinnedData& data, const RoundGradientInputs& gradients,
                      std::span<double> train_scores, std::span<double> grad, std::span<double> hess,
                      std::span<const uint32_t> all_rows, const RefineSweepSettings& settings,
                      const SweepEvalRows* eval);

// The per-node state a sweep rewrites: values, node_h_sum and node_count.
struct TreeLeafState {
    std::vector<double> values, node_h_sum;
    std::vector<uint32_t> node_count;
};

std::vector<TreeLeafState> copy_leaf_state(std::span<const DecisionTree> trees);

// Puts the copied state back into the first trees (as many as both hold).
void restore_leaf_state(std::span<DecisionTree> trees, std::span<const TreeLeafState> state);

}  // namespace korvane
