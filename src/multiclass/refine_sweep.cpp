// The refine sweep of the multiclass rounds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "boost/eval_metrics.hpp"
#include "leaves/leaf_newton.hpp"
#include "multiclass/class_start_level.hpp"
#include "multiclass/multiclass_round.hpp"
#include "multiclass/refit_toward.hpp"
#include "tree/monotone_order.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

// The class levels the sweep took from the margins, put back. Each tree is
// refit to the learning rate times its leaves' optimum: a shrinkage that
// every tree shares, so the one direction all trees cover, a class's
// constant, loses most of what they held. That constant is a single number
// per class, fit in full without overfitting and handed to the class's
// first tree that can hold it.
void restore_class_levels(MulticlassRound& st, const MulticlassConstants& k, double lr) {
    const uint64_t n_rows = st.all_rows.size();
    const uint64_t K = k.n_classes;
    const std::vector<double> level =
        fit_class_levels(st.train_scores, ClassLevelLoss{st.labels, k.targets, st.model.jensen_train_temp}, n_rows, K,
                         st.probs, st.grad, st.hess);
    const std::vector<uint8_t> held = hand_class_levels(st.model, level, lr);
    // A class no tree can take the level for keeps its margins as the
    // trees give them.
    for (uint64_t c = 0; c < K; ++c) {
        if (held[c]) continue;
        for (uint64_t r = 0; r < n_rows; ++r) st.train_scores[r * K + c] -= level[c];
    }
    if (st.eval != nullptr)
        for (uint64_t e = 0; e < st.eval->n_rows; ++e)
            for (uint64_t c = 0; c < K; ++c)
                if (held[c]) st.eval_scores[e * K + c] += level[c];
}

// The training margins set to the model's own: the start plus every tree at
// its output. The rounds add a tree to them at each row's leave-one-out
// value, not at the value the model keeps; a sweep takes every tree out at
// the value it keeps, refits it in sample and puts it back, so those
// leave-one-out offsets, taken of the trees as they were grown, would stay
// in the margins for good: the refits would see rows less fitted than the
// model has them and push the model past the optimum at every sweep (iris
// at 300 rounds, training loss 0.036 at round 130 rising to 0.138, test
// loss 0.74 against 0.21 without sweeps).
void model_margins(MulticlassRound& st, const MulticlassConstants& k, double lr, uint64_t per_class) {
    std::copy(st.sweep_start.begin(), st.sweep_start.end(), st.train_scores.begin());
    add_trees_to_margins(st.model.trees, st.binned, st.train_scores, k.n_classes, per_class, lr, st.outputs);
}

}  // namespace

void refine_sweep(MulticlassRound& st, const MulticlassConstants& k) {
    KorvaneModel& m = st.model;
    const double lr = k.learning_rate * k.lr_scale;
    if (!(lr > 0.0) || !std::isfinite(1.0 / lr)) return;
    const uint64_t n_rows = st.all_rows.size();
    const uint64_t per_class = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
    // A NaN alpha counts as not below 1: the refit is kept as it is.
    const bool damp = m.refine_alpha < 1.0;
    const bool has_eval = st.eval != nullptr && st.eval->n_rows > 0;
    const double tree_scale = k.loo.tree_scale;
    std::vector<double> old, grown_h;
    std::vector<uint32_t> grown_n;
    if (st.sweep_start.size() == st.train_scores.size()) model_margins(st, k, lr, per_class);
    for (std::size_t i = 0; i < m.trees.size(); ++i) {
        DecisionTree& tree = m.trees[i];
        // The ordered multi-output rounds append a tree per bucket for each
        // class: a class's run is multiclass_trees_per_class long, not T.
        const uint64_t c = (i / per_class) % k.n_classes;
        const ClassColumn column{st.train_scores, k.n_classes, c};
        softmax_rows(st.train_scores, st.probs, n_rows, k.n_classes);
        class_gradients(k.targets, st.probs, st.labels, c, st.grad, st.hess);
        tree_outputs_binned(tree, st.binned, st.outputs);
        carry_back(st.grad, st.hess, st.outputs, lr);
        add_to_column(column, st.outputs, -lr);
        if (has_eval) add_tree_to_eval_column(tree, *st.eval, ClassColumn{st.eval_scores, k.n_classes, c}, -lr);
        old = tree.values;
        grown_h = tree.node_h_sum;
        grown_n = tree.node_count;
        // The refit is the leaves' optimum given the other trees, and the
        // tree holds it at the learning rate, as the single-output sweep
        // does. Moving each tree a learning-rate step further toward that
        // optimum instead added one more boosting step per tree at every
        // sweep: by round 60 with a sweep every 5 rounds some 400 extra
        // steps per class, T times that with T trees a round.
        // The T trees of a round share one step at growth, each holding 1/T
        // of its Newton values; refit alone, each would take the whole step.
        // Scaling the gradients scales the optimum (no L1 term here).
        if (tree_scale != 1.0)
            for (double& g : st.grad) g *= tree_scale;
        refit_leaf_values_newton(tree, st.binned, st.grad, st.hess, st.all_rows, m.lambda_reg, 0.0, 0.0);
        if (k.loo.count_shrink > 0.0) shrink_leaves_by_count(tree, k.loo.count_shrink);
        // The tree keeps the hessian sums and counts it was grown on: the
        // evidence its splits were chosen with, which the weak-split pruning
        // after n_refine and predict_pruned read, and which its inner nodes
        // still hold. The refit's own sums are taken at nearly fitted
        // margins, where they are tiny; recorded, they made every split of
        // the ensemble look weak, and the pruning merged most of them (on
        // digits, training loss 0.10 against 0.03 when kept).
        tree.node_h_sum.swap(grown_h);
        tree.node_count.swap(grown_n);
        if (damp)
            for (std::size_t j = 0; j < tree.values.size(); ++j)
                tree.values[j] = old[j] + m.refine_alpha * (tree.values[j] - old[j]);
        keep_monotone_order(tree, m.monotone_constraints, st.binned.is_categorical);
        tree_outputs_binned(tree, st.binned, st.outputs);
        add_to_column(column, st.outputs, lr);
        if (has_eval) add_tree_to_eval_column(tree, *st.eval, ClassColumn{st.eval_scores, k.n_classes, c}, lr);
    }
    restore_class_levels(st, k, lr);
}

}  // namespace korvane
