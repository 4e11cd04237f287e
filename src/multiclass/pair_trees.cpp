// The confused-pair tree of a round.
#include <optional>
#include <utility>
#include <vector>

#include "boost/column_samplers.hpp"
#include "multiclass/fold_tracks.hpp"
#include "multiclass/multiclass_round.hpp"
#include "multiclass/pair_gradients.hpp"

namespace korvane {

namespace {

// A copy of `tree` whose outputs are `factor` times the original's: leaf
// values, leaf terms and lookup values all scaled.
DecisionTree scaled_copy(const DecisionTree& tree, double factor) {
    DecisionTree t = tree;
    for (std::vector<double>* v : {&t.values, &t.ramp_slopes, &t.leaf_pair_slopes, &t.quad_slopes})
        for (double& x : *v) x *= factor;
    for (std::optional<CatLookup>& lookup : t.cat_lookups) {
        if (!lookup) continue;
        for (double& x : lookup->bin_values) x *= factor;
        lookup->default_value *= factor;
    }
    return t;
}

}  // namespace

void grow_pair_tree(MulticlassRound& st, const MulticlassConstants& k, uint64_t r) {
    KorvaneModel& m = st.model;
    const uint64_t n_rows = st.all_rows.size();
    const ClassPair pair = confused_pair(st.probs, st.labels, k.n_classes);
    if (st.folds) {
        // Grown on the own-fold pair gradients; the leaves fit the model's.
        pair_gradients(k.targets, st.probs, st.labels, pair, st.folds->growth_grad, st.folds->growth_hess);
        pair_gradients(k.targets, st.folds->plain_probs, st.labels, pair, st.grad, st.hess);
    } else {
        pair_gradients(k.targets, st.probs, st.labels, pair, st.grad, st.hess);
    }
    std::vector<std::vector<uint32_t>> samples;
    if (!samples_all_rows(k.rows)) samples = sample_rows_for_round(k.rows, st.rng, n_rows, 1);
    const std::span<const uint32_t> sample = samples.empty() ? st.all_rows : std::span<const uint32_t>(samples[0]);
    const ColumnSampling columns = column_sampling(m);
    ClassTree grown = grow_finished_tree(st, k, columns, r, 0, sample, main_effect_feature(st, k, r));
    DecisionTree& tree = grown.tree;
    // The margins follow the tree as stored, leaf_eb scaling included.
    const std::vector<double> leaf_scale = with_tree_factor({}, tree.values.size(), grown.eb_factor);

    // The tree moves class a up and class b down by the same amount: the
    // leave-one-out value on the training rows, the tree's output on the
    // evaluation rows.
    const double step = k.learning_rate * k.lr_scale;
    find_leaves_binned(tree, st.binned, st.leaf_of);
    for (const auto& [c, sign] : {std::pair{pair.a, 1.0}, std::pair{pair.b, -1.0}}) {
        const ClassColumn column{st.train_scores, k.n_classes, c};
        add_tree_leave_one_out(tree, st.leaf_of, sample, st.grad, st.hess, k.loo, column, sign * step, leaf_scale);
        if (k.loo.anchored)
            add_leaf_output_offsets(tree, st.binned, st.leaf_of, column, sign * step);
        else
            add_lookup_offsets(tree, st.binned, st.leaf_of, column, sign * step);
    }
    if (st.eval != nullptr && st.eval->n_rows > 0) {
        add_tree_to_eval_column(tree, *st.eval, ClassColumn{st.eval_scores, k.n_classes, pair.a}, k.learning_rate);
        add_tree_to_eval_column(tree, *st.eval, ClassColumn{st.eval_scores, k.n_classes, pair.b}, -k.learning_rate);
    }
    // Without this the fold tracks would never move: every round would take
    // the starting probabilities and fit the same pair again.
    if (st.folds) add_fold_track_pair_tree(*st.folds, tree, st.binned, st.leaf_of, m.lambda_reg, step, pair);

    // Stored as K class trees in class order.
    for (uint64_t c = 0; c < k.n_classes; ++c) {
        m.dart_tree_weights.push_back(1.0);
        if (c == pair.a)
            m.trees.push_back(tree);
        else
            m.trees.push_back(scaled_copy(tree, c == pair.b ? -1.0 : 0.0));
    }
}

}  // namespace korvane
