// The chain of post-steps a multiclass class tree passes through after its
// leaves are fitted: learning-rate decay, value clamp, per-round tree
// scaling, count shrinkage and hierarchical shrinkage, in that order. The
// decay and the clamp are also steps of the single-output rounds.
#pragma once

#include <cstdint>

#include "tree/decision_tree.hpp"

namespace korvane {

struct PostShrinkSettings {
    double lr_decay = 1.0;                // < 1 decays the trees over the rounds
    double max_delta_step = 0.0;          // > 0 clamps node values
    double hierarchical_shrinkage = 0.0;  // > 0 shrinks nodes toward their parents
};

// 1 - (1 - lr_decay) * round / (n_rounds - 1) when n_rounds >= 2 and
// lr_decay < 1, else 1.
double lr_decay_factor(double lr_decay, uint64_t round, uint64_t n_rounds);

// Scales the whole tree by lr_decay_factor.
void apply_lr_decay(DecisionTree& tree, double lr_decay, uint64_t round, uint64_t n_rounds);
// The factor apply_lr_decay scales by, 1 where it leaves the tree alone.
double lr_decay_factor(double lr_decay, uint64_t round, uint64_t n_rounds);

// Clamps every node value (not leaf terms or lookups) to [-cap, cap] when
// cap > 0; NaN values stay NaN.
void clamp_node_values(DecisionTree& tree, double cap);

// The decay, the clamp, the factor `tree_scale` when trees_per_round >= 2,
// shrink_leaves_by_count with `count_shrink` when it is > 0, and the
// hierarchical shrinkage.
void post_shrink_leaves(DecisionTree& tree, const PostShrinkSettings& settings, uint64_t round,
                        uint64_t n_rounds, uint64_t trees_per_round, double tree_scale,
                        double count_shrink);

}  // namespace korvane
