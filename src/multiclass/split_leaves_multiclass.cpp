#include "multiclass/split_leaves_multiclass.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "boost/eval_metrics.hpp"
#include "grow/split_tree_leaves.hpp"
#include "multiclass/class_columns.hpp"
#include "multiclass/class_gradients.hpp"
#include "multiclass/class_margins.hpp"
#include "multiclass/refine_trees_multiclass.hpp"
#include "tree/monotone_order.hpp"
#include "tree/score_update.hpp"

namespace korvane {

namespace {

// The new leaves' values are Newton steps on the gradients with the tree in
// place: each adds its step to its parent's value, as a grown tree adds to
// the margins, so a tree that carries the margins' level keeps it.
void keep_parent_values(DecisionTree& t, uint64_t n_before) {
    for (uint64_t v = 0; v < n_before; ++v) {
        if (t.split_features[v] == LEAF_FEATURE) continue;
        const uint64_t left = t.left_children[v], right = t.right_children[v];
        if (left < n_before || right < n_before) continue;  // an old split
        t.values[left] += t.values[v];
        t.values[right] += t.values[v];
    }
}

}  // namespace

uint64_t split_leaves_multiclass(KorvaneModel& m, const BinnedData& binned, std::span<const double> labels,
                                 uint64_t n_rows, uint64_t k, std::optional<std::span<const double>> init_score) {
    if (k == 0) return 0;
    if (labels.size() < n_rows || binned.n_rows != n_rows)
        throw std::out_of_range("split_leaves_multiclass: labels or bins do not match the training rows");
    const double lr = m.learning_rate * m.multiclass_tree_lr_scale;
    const uint64_t per_class = std::max<uint64_t>(m.multiclass_trees_per_class, 1);
    auto class_of_tree = [&](std::size_t i) { return (i / per_class) % k; };

    // Where the rounds started: from class_base_scores alone the new leaves
    // would take up the caller's margins a second time.
    std::vector<double> margins = starting_margins(n_rows, k, init_score, m.class_base_scores);
    std::vector<double> probs(margins.size()), grad(n_rows), hess(n_rows), outputs(n_rows);
    add_trees_to_margins(m.trees, binned, margins, k, per_class, lr, outputs);

    const ClassTargets plain{k, 0.0, {}};  // no smoothing, no class weights
    std::vector<uint32_t> leaf_of(n_rows);
    std::vector<std::vector<uint32_t>> leaf_rows;
    uint64_t n_split = 0;
    for (std::size_t i = 0; i < m.trees.size(); ++i) {
        DecisionTree& t = m.trees[i];
        const ClassColumn column{margins, k, class_of_tree(i)};
        softmax_rows(margins, probs, n_rows, k);
        class_gradients(plain, probs, labels.first(n_rows), column.c, grad, hess);
        tree_outputs_binned(t, binned, outputs);
        add_to_column(column, outputs, -lr);
        find_leaves_binned(t, binned, leaf_of);
        const uint64_t n_nodes = t.split_features.size();
        route_rows_to_nodes(leaf_of, n_nodes, leaf_rows);
        n_split += split_tree_leaves(t, binned, grad, hess, std::span(leaf_rows).first(n_nodes), m.lambda_reg,
                                     m.min_child_weight, m.cat_smooth);
        keep_parent_values(t, n_nodes);
        keep_monotone_order(t, m.monotone_constraints, binned.is_categorical);
        tree_outputs_binned(t, binned, outputs);
        add_to_column(column, outputs, lr);
    }
    refine_trees_multiclass(m, binned, labels, n_rows, k, 1, init_score);
    return n_split;
}

}  // namespace korvane
