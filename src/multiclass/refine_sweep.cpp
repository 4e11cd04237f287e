// The refine sweep of the multiclass rounds.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "boost/eval_metrics.hpp"
#include "leaves/leaf_newton.hpp"
#include "multiclass/multiclass_round.hpp"
#include "multiclass/refit_toward.hpp"
#include "tree/monotone_order.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

void refine_sweep(MulticlassRound& st, const MulticlassConstants& k) {
    KorvaneModel& m = st.model;
    const double lr = k.learning_rate * k.lr_scale;
    const uint64_t n_rows = st.all_rows.size();
    const uint64_t per_class = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
    // A NaN alpha counts as not below 1: the refit is kept as it is.
    const bool damp = m.refine_alpha < 1.0;
    std::vector<double> old;
    std::vector<uint8_t> reached;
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
        old = tree.values;
        refit_leaf_values_newton(tree, st.binned, st.grad, st.hess, st.all_rows, m.lambda_reg, 0.0, 0.0);
        if (k.loo.count_shrink > 0.0) shrink_leaves_by_count(tree, k.loo.count_shrink);
        // Leaves no row reaches keep their value; the others take the step.
        reached.assign(tree.values.size(), 0);
        for (uint32_t r : st.all_rows) reached[find_leaf_binned(tree, st.binned, r)] = 1;
        for (std::size_t j = 0; j < tree.values.size(); ++j)
            if (reached[j]) tree.values[j] = refit_toward(old[j], tree.values[j], lr);
        if (damp)
            for (std::size_t j = 0; j < tree.values.size(); ++j)
                tree.values[j] = old[j] + m.refine_alpha * (tree.values[j] - old[j]);
        keep_monotone_order(tree, m.monotone_constraints, st.binned.is_categorical);
        tree_outputs_binned(tree, st.binned, st.outputs);
        add_to_column(column, st.outputs, lr);
    }
}

}  // namespace korvane
