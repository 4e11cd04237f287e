/*
 * Tempers one tree's values in place through a chain of steps, each working on what the one before
 * left and skipped when its setting is off.
 */
#include "leaves/post_shrink_leaves.hpp"

#include <algorithm>
#include <cmath>

#include "leaves/leaf_newton.hpp"

namespace korvane {

double lr_decay_factor(double lr_decay, uint64_t round, uint64_t n_rounds) {
    // The early return also catches a NaN lr_decay and keeps the divisor at 1 or more. With
    // lr_decay 0.5 and 11 rounds, round 5 gets 1 - 0.5 * 5 / 10 = 0.75.
    if (n_rounds < 2 || !(lr_decay < 1.0)) return 1.0;
    return 1.0 - (1.0 - lr_decay) * double(round) / double(n_rounds - 1);
}

void apply_lr_decay(DecisionTree& tree, double lr_decay, uint64_t round, uint64_t n_rounds) {
    if (n_rounds < 2 || !(lr_decay < 1.0)) return;
    scale_tree(tree, lr_decay_factor(lr_decay, round, n_rounds));
}

void clamp_node_values(DecisionTree& tree, double cap) {
    if (!(cap > 0.0)) return;
    for (double& v : tree.values)
        if (!std::isnan(v)) v = std::clamp(v, -cap, cap);
}

void post_shrink_leaves(DecisionTree& tree, const PostShrinkSettings& s, uint64_t round,
                        uint64_t n_rounds, uint64_t trees_per_round, double tree_scale,
                        double count_shrink) {
    apply_lr_decay(tree, s.lr_decay, round, n_rounds);
    // The cap binds before tree_scale: with both at 0.5, a value of 0.8 becomes 0.5 and then 0.25.
    clamp_node_values(tree, s.max_delta_step);
    if (trees_per_round >= 2) scale_tree(tree, tree_scale);
    if (count_shrink > 0.0) shrink_leaves_by_count(tree, count_shrink);
    // Count shrinkage comes first here; the single-output rounds run the
    // two shrinkages the other way round.
    if (s.hierarchical_shrinkage > 0.0 && !tree.values.empty())
        hierarchical_shrink(tree, 0, tree.values[0], s.hierarchical_shrinkage);
}

}  // namespace korvane
