// Per-class trees of a round.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "boost/boosting_loop.hpp"
#include "boost/column_samplers.hpp"
#include "boost/dominant_feature.hpp"
#include "boost/grower_dispatch.hpp"
#include "boost/in_sample_set.hpp"
#include "boost/leaf_lookup_steps.hpp"
#include "boost/leaf_steps.hpp"
#include "boost/row_partition.hpp"
#include "leaves/cat_lookup_refit.hpp"
#include "leaves/leaf_newton.hpp"
#include "multiclass/class_ncl_blend.hpp"
#include "multiclass/class_tree_leaves.hpp"
#include "multiclass/fold_tracks.hpp"
#include "multiclass/multi_output_round.hpp"
#include "multiclass/multiclass_round.hpp"
#include "multiclass/vector_leaf_guard.hpp"
#include "tree/monotone_order.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// Column c of the training margins.
ClassColumn train_column(MulticlassRound& st, const MulticlassConstants& k, uint64_t c) {
    return ClassColumn{st.train_scores, k.n_classes, c};
}

// Negative correlation: the next tree of class c is grown on a blend of the
// round's gradients and those at the margins the class's trees of this
// round have left. A shift by the tree's raw output would add margins to
// gradients, and on confident rows (tiny hessians) the next Newton leaf
// multiplies it until the pair of trees diverges. Under fold-ordered
// boosting the growth vectors blend at the own-fold probabilities and the
// leaves' at the model's.
void blend_toward_margins(MulticlassRound& st, const MulticlassConstants& k, uint64_t c, ClassMarginMoves& moves) {
    const std::span<const double> delta = moves.since(st.train_scores, k.n_classes, c);
    const double temperature = st.model.jensen_train_temp;
    if (!st.folds) {
        class_ncl_blend(k.targets, k.ncl_lambda, temperature, st.probs, st.labels, c, delta, st.grad, st.hess);
        return;
    }
    class_ncl_blend(k.targets, k.ncl_lambda, temperature, st.probs, st.labels, c, delta, st.folds->growth_grad,
                    st.folds->growth_hess);
    class_ncl_blend(k.targets, k.ncl_lambda, temperature, st.folds->plain_probs, st.labels, c, delta, st.grad,
                    st.hess);
}

// The class's gradients: under fold-ordered boosting the growth vectors of
// the round's own-fold probabilities, and the leaves' of the training
// margins' probabilities.
void class_vectors(MulticlassRound& st, const MulticlassConstants& k, uint64_t c) {
    if (!st.folds) {
        class_gradients(k.targets, st.probs, st.labels, c, st.grad, st.hess);
        return;
    }
    class_gradients(k.targets, st.probs, st.labels, c, st.folds->growth_grad, st.folds->growth_hess);
    class_gradients(k.targets, st.folds->plain_probs, st.labels, c, st.grad, st.hess);
}

// Tree j's rows: its own sample, or all rows in order when nothing is sampled.
std::span<const uint32_t> tree_rows(const MulticlassRound& st, const std::vector<std::vector<uint32_t>>& samples,
                                    uint64_t j) {
    return samples.empty() ? st.all_rows : std::span<const uint32_t>(samples[j]);
}

// A sample rate below one row leaves a tree without rows: a single leaf of
// value 0, since the grower's leaf value would divide 0 by a zero lambda.
DecisionTree grow_class_tree(const GrowParams& p, std::string_view policy, uint64_t budget,
                             ClassTreeLeaves* placed) {
    if (!p.rows.empty() && placed) {
        DecisionTree tree = grow_tree(p, policy, budget, {}, &placed->row_leaf, &placed->grown);
        // The leaf-wise grower records no routing of its own.
        keep_grown_routing(placed->grown, tree);
        return tree;
    }
    if (!p.rows.empty()) return grow_tree(p, policy, budget, {});
    if (placed) *placed = ClassTreeLeaves{};  // no placement: the rows are walked
    DecisionTree leaf;
    push_leaf_node(leaf);
    return leaf;
}

}  // namespace

double class_step_scale(const MulticlassConstants& k, uint64_t r) {
    return structure_step_scale(k, ClassTreeRound{r, k.n_rounds, k.trees_per_round, k.loo.tree_scale,
                                                  k.loo.count_shrink});
}

ClassTreeDraws draw_class_tree(MulticlassRound& st, const ColumnSampling& columns, uint64_t r, uint64_t j,
                               std::span<const uint32_t> sample, std::optional<uint64_t> main_effect) {
    KorvaneModel& m = st.model;
    const uint64_t n_features = st.binned.n_features;
    const uint64_t n_rows = st.all_rows.size();
    ClassTreeDraws out;
    out.main_effect = main_effect;
    if (main_effect) {
        out.mask.assign(n_features, 0);
        out.mask[*main_effect] = 1;
    } else {
        out.mask = sample_features_for_round(columns, st.rng, n_features, r, j);
    }
    // Honest trees grow on part of the sample and estimate their leaves on
    // the rest.
    if (m.honest) {
        out.part = partition_tree_rows(row_partition_settings(m, false), Audit{}, sample, n_rows, st.rng, r, j);
        if (out.part.form == PartitionForm::HonestOutOfBag && m.n_refine != 0)
            m.tree_in_sample.push_back(in_sample_bits(sample, n_rows));
    }
    out.seed = st.rng.next_u64();
    return out;
}

DecisionTree grow_drawn_tree(const MulticlassRound& st, const MulticlassConstants& k, uint64_t r,
                             const ClassTreeDraws& d, std::span<const uint32_t> sample, const ClassVectors& v,
                             LeafEbPrior& eb_prior, double& eb_factor, ClassTreeLeaves* placed) {
    const KorvaneModel& m = st.model;
    const uint64_t n_rows = st.all_rows.size();
    GrowParams p = d.main_effect ? k.main_effect_grow : k.grow;
    p.grad = v.growth_grad;
    p.hess = v.growth_hess;
    p.rows = d.part.growing(sample);
    p.feature_mask = d.mask;
    p.seed = d.seed;
    // A main-effect tree is depth-wise whatever the policy.
    const std::string_view policy = d.main_effect ? std::string_view("depthwise") : std::string_view(m.grow_policy);
    DecisionTree tree = grow_class_tree(p, policy, leaf_budget(m.max_leaves, m.max_depth), placed);
    // Grown on own-fold gradients, the leaves still follow the growers' rule
    // on the model's own ones, as a plain round's tree of this shape would.
    if (st.folds && !p.rows.empty()) {
        find_leaves_binned(tree, st.binned, v.leaf_of);
        refit_leaf_values_grown(tree, v.leaf_of, v.grad, v.hess, p.rows, p.lambda, p.l1_reg);
        if (p.cat_lookup_smooth > 0.0)
            refit_lookup_cells(tree, st.binned, v.grad, v.hess, p.rows, p.lambda, p.cat_lookup_smooth,
                               m.min_child_weight);
    }

    // Leaf finishing: Stein shrinkage, the honest re-estimates and the leaf
    // lookups act on the raw leaf values, before the shrinkages.
    const std::span<const uint32_t> growing = p.rows;
    stein_tree_leaves(m, tree, st.binned, v.grad, v.hess, growing, m.lambda_reg);
    if (m.honest) {
        // A class's softmax steps are two-moded: the robust estimates may
        // only temper the Newton step (see RobustLeafSettings).
        RobustLeafSettings robust = robust_leaf_settings(m);
        robust.within_newton = true;
        refit_leaf_values_robust(tree, st.binned, v.grad, v.hess, d.part.honest_rows, m.lambda_reg, robust);
    }
    if (!growing.empty())  // a tree without rows stays a zero leaf
        tree_lookup_steps(m, tree, st.binned, v.grad, v.hess, LookupStepRows{growing, d.part.honest_rows},
                          m.lambda_reg, policy);
    // The empirical-Bayes prior takes the tree as fitted, as a single-output
    // fit's does: the stored trees carry the round's share and the caps.
    LeafEbPrior fitted;
    if (m.leaf_eb) fitted.add(tree);
    post_shrink_leaves(tree, k.post, r, k.n_rounds, k.trees_per_round, k.loo.tree_scale, k.loo.count_shrink);
    eb_factor = late_post_steps(m, tree, st.binned, v.grad, n_rows, eb_prior);
    eb_prior.add(fitted);
    keep_monotone_order(tree, p.monotone_constraints, st.binned.is_categorical);
    return tree;
}

ClassTree grow_finished_tree(MulticlassRound& st, const MulticlassConstants& k, const ColumnSampling& columns,
                             uint64_t r, uint64_t j, std::span<const uint32_t> sample,
                             std::optional<uint64_t> main_effect, ClassTreeLeaves* placed) {
    ClassTreeDraws d = draw_class_tree(st, columns, r, j, sample, main_effect);
    const ClassVectors v{st.folds ? std::span<const double>(st.folds->growth_grad) : st.grad,
                         st.folds ? std::span<const double>(st.folds->growth_hess) : st.hess, st.grad, st.hess,
                         st.leaf_of};
    ClassTree out;
    out.tree = grow_drawn_tree(st, k, r, d, sample, v, st.leaf_eb_prior, out.eb_factor, placed);
    out.part = std::move(d.part);
    return out;
}

std::optional<uint64_t> main_effect_feature(MulticlassRound& st, const MulticlassConstants& k, uint64_t r) {
    const KorvaneModel& m = st.model;
    if (st.binned.n_features == 0 || k.main_effect_interval == 0 || (r + 1) % k.main_effect_interval != 0)
        return std::nullopt;
    return pick_main_effect_feature(st.binned, st.grad, st.hess, false, 0, m.gamma, m.split_pessimism,
                                    m.lambda_reg);
}

void grow_class_trees(MulticlassRound& st, const MulticlassConstants& k, uint64_t r) {
    if (class_trees_as_tasks(st, k, r)) {
        grow_class_trees_as_tasks(st, k, r);
        return;
    }
    KorvaneModel& m = st.model;
    const double train_scale = k.learning_rate * k.lr_scale;
    const uint64_t n_rows = st.all_rows.size();
    // Read after the round start has rebuilt the usage average.
    const ColumnSampling columns = column_sampling(m);
    const bool ncl = k.trees_per_round >= 2 && k.ncl_lambda > 0.0 && n_rows > 0;
    // The class step guard (see vector_leaf_guard.hpp) serves the trees whose
    // margins take the leave-one-out Newton values of the round's gradients.
    // Fold tracks refit every tree's leaves on their own folds, which a shrunk
    // leaf would not reach: fold-ordered rounds are left as they were.
    const bool guarded = !m.honest && st.folds == nullptr;
    const double step_scale = class_step_scale(k, r);
    const ClassStepRound guard_round{st.binned, st.probs, st.labels, k.targets, m.jensen_train_temp,
                                      m.monotone_constraints};
    ClassMarginMoves moves;
    ClassTreeLeaves placed;
    ClassLeafSums sums;
    for (uint64_t c = 0; c < k.n_classes; ++c) {
        class_vectors(st, k, c);
        if (ncl) moves.start(st.train_scores, k.n_classes, c);
        // Every class draws its own row samples, one per tree; without
        // sampling every tree takes all rows in order and nothing is drawn.
        std::vector<std::vector<uint32_t>> samples;
        if (!samples_all_rows(k.rows)) samples = sample_rows_for_round(k.rows, st.rng, n_rows, k.trees_per_round);
        // On a main-effect round the class's first tree may go to the one
        // feature that clearly dominates its gradients.
        const std::optional<uint64_t> main_effect = main_effect_feature(st, k, r);
        for (uint64_t j = 0; j < k.trees_per_round; ++j) {
            const std::span<const uint32_t> sample = tree_rows(st, samples, j);
            // Honest trees take no leaf per row from their grower.
            ClassTree grown = grow_finished_tree(st, k, columns, r, j, sample, j == 0 ? main_effect : std::nullopt,
                                                 m.honest ? nullptr : &placed);
            DecisionTree& tree = grown.tree;
            if (m.honest) {
                // Honest leaves never saw most of their rows: no leave-one-out.
                tree_outputs_binned(tree, st.binned, st.outputs);
                add_to_column(train_column(st, k, c), st.outputs, train_scale);
            } else {
                // Under negative correlation only a class's first tree steps
                // from the round's margins.
                class_tree_leaves(placed, tree, st.binned, st.leaf_of);
                const bool guard = guarded && !(ncl && j > 0);
                // One pass over the sample sums for the guard and the margins.
                const ClassSumRound sum_round{guard_round.probs, guard_round.labels, guard_round.targets};
                class_leaf_sums(st.leaf_of, sample, st.grad, st.hess, tree.values.size(), guard ? &sum_round : nullptr,
                                c, sums);
                std::vector<double> leaf_scale;
                if (guard)
                    leaf_scale =
                        guard_class_step(guard_round, c, tree, sample, step_scale, st.outputs, st.leaf_of, sums);
                // The margins follow the tree as stored, leaf_eb scaling included.
                leaf_scale = with_tree_factor(std::move(leaf_scale), tree.values.size(), grown.eb_factor);
                add_tree_leave_one_out(tree, st.leaf_of, sums, st.grad, st.hess, k.loo, train_column(st, k, c),
                                       train_scale, leaf_scale);
                if (k.loo.anchored)
                    add_leaf_output_offsets(tree, st.binned, st.leaf_of, train_column(st, k, c), train_scale);
                else
                    add_lookup_offsets(tree, st.binned, st.leaf_of, train_column(st, k, c), train_scale);
            }
            if (st.folds) {
                // Honest trees walked no leaves above; the record walks them.
                const std::span<const uint32_t> leaves = m.honest ? std::span<const uint32_t>() : st.leaf_of;
                add_fold_track_tree(*st.folds, tree, st.binned, leaves, m.lambda_reg, train_scale * k.loo.tree_scale,
                                    c);
            }
            if (st.eval != nullptr && st.eval->n_rows > 0)
                add_tree_to_eval_column(tree, *st.eval, ClassColumn{st.eval_scores, k.n_classes, c},
                                        k.learning_rate);
            if (j + 1 < k.trees_per_round && ncl) blend_toward_margins(st, k, c, moves);
            m.dart_tree_weights.push_back(1.0);
            m.trees.push_back(std::move(tree));
        }
    }
}

}  // namespace korvane
