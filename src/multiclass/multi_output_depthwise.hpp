// The depth-wise grower of a multi-output tree: one structure shared by all
// K classes, its splits chosen from all classes' gradients at once. Nodes
// are expanded depth-first, left before right, so the root is 0, its
// children 1 and 2, node 1's children 3 and 4, and the right subtree of the
// root is numbered after the whole left one. Every node holds class 0's
// provisional Newton value; the rounds replace the leaves per class.
#pragma once

#include <cstdint>
#include <span>

#include "data/binned_data.hpp"
#include "grow/jit_catpair_config.hpp"
#include "multiclass/multi_feature_split.hpp"
#include "tree/decision_tree.hpp"

namespace korvane {

struct MultiOutputGrowSettings {
    MultiSplitSettings split;        // lambda, gamma, min_child_weight, random_strength, cat_smooth, gain_penalty
    double colsample_bylevel = 1.0;  // < 1: each node searches a random share of the allowed features
    uint64_t max_depth = 0;
    bool extra_trees = false;        // random thresholds (unless full_hessian)
    bool full_hessian = false;       // coupled class Hessian in the split search
    bool adaptive = false;           // complexity and balance check of each split
    JitCatPairConfig jit_catpair;
};

// Grows the structure on `rows` (repeats allowed) of the class-major
// gradients in `grads` (probs row-major, may be empty), splitting only on
// features whose mask byte is 1. Node value: -G_0 / (H_0 + lambda +
// lambda / sqrt(max(n, 1))); node_h_sum: the all-class hessian sum;
// node_count: the node's rows. All randomness comes from `seed`, the depth
// and the node id. The data's signal_gate switches the permutation test of
// each split, its split_pessimism the count shrink of the random search.
// Internal faults (std::logic_error): short gradients, a row past the data,
// a mask shorter than the features; std::bad_alloc when the scratch sizes
// overflow.
DecisionTree build_multi_output_tree_depthwise(const BinnedData& data, const ClassGradients& grads,
                                               const MultiOutputGrowSettings& settings,
                                               std::span<const uint32_t> rows,
                                               std::span<const uint8_t> feature_mask, uint64_t seed);

// The adaptive check: whether a split of `gain` at this node is kept. The
// threshold is the kind-cost x size x depth term times the balance factor
// (see split_complexity_threshold); a NaN threshold keeps the split.
bool passes_adaptive_check(double gain, const SplitCandidate& candidate, uint64_t depth, uint64_t max_depth,
                           uint64_t n, uint64_t n_features, double H, double H_root, double HL, double HR);

}  // namespace korvane
