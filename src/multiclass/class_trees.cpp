// Per-class trees of a round.
#include <utility>

#include "boost/boosting_loop.hpp"
#include "boost/grower_dispatch.hpp"
#include "multiclass/multiclass_round.hpp"

namespace korvane {

namespace {

// Column c of the training margins.
ClassColumn train_column(MulticlassRound& st, const MulticlassConstants& k, uint64_t c) {
    return ClassColumn{st.train_scores, k.n_classes, c};
}

// The negative-correlation shift: the next tree of the class is grown on
// g + ncl_lambda * s * (this tree's output).
void shift_gradients(MulticlassRound& st, const MulticlassConstants& k, const DecisionTree& tree) {
    tree_outputs_binned(tree, st.binned, st.outputs);
    const double f = k.ncl_lambda * k.loo.tree_scale;
    for (std::size_t i = 0; i < st.grad.size(); ++i) st.grad[i] += f * st.outputs[i];
}

}  // namespace

void grow_class_trees(MulticlassRound& st, const MulticlassConstants& k, uint64_t r) {
    KorvaneModel& m = st.model;
    const double train_scale = k.learning_rate * k.lr_scale;
    for (uint64_t c = 0; c < k.n_classes; ++c) {
        class_gradients(k.targets, st.probs, st.labels, c, st.grad, st.hess);
        // Without row sampling every tree of the class takes all rows in
        // order and draws nothing; without feature sampling every column
        // is allowed (the settings that sample are refused until the
        // samplers serve this path). The main-effect tree would be chosen here.
        const std::span<const uint32_t> sample = st.all_rows;
        for (uint64_t j = 0; j < k.trees_per_round; ++j) {
            GrowParams p = k.grow;
            p.grad = st.grad;
            p.hess = st.hess;
            p.rows = sample;
            p.seed = st.rng.next_u64();
            DecisionTree tree = grow_tree(p, m.grow_policy, leaf_budget(m.max_leaves, m.max_depth), {});

            // Leaf finishing. Stein shrinkage, honest refits and leaf
            // lookups come before this step, empirical-Bayes scaling,
            // sibling smoothing and the Newton-decrement cap after it; their
            // settings are refused for multiclass until they are built.
            post_shrink_leaves(tree, k.post, r, k.n_rounds, k.trees_per_round, k.loo.tree_scale,
                               k.loo.count_shrink);

            find_leaves_binned(tree, st.binned, st.leaf_of);
            add_tree_leave_one_out(tree, st.leaf_of, sample, st.grad, st.hess, k.loo,
                                   train_column(st, k, c), train_scale);
            if (st.eval != nullptr && st.eval->n_rows > 0)
                add_tree_to_eval_column(tree, *st.eval, ClassColumn{st.eval_scores, k.n_classes, c},
                                        k.learning_rate);
            if (j + 1 < k.trees_per_round && k.ncl_lambda > 0.0 && !st.grad.empty())
                shift_gradients(st, k, tree);
            m.dart_tree_weights.push_back(1.0);
            m.trees.push_back(std::move(tree));
        }
    }
}

}  // namespace korvane
