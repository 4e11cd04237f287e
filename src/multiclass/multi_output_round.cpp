#include "multiclass/multi_output_round.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "boost/dominant_feature.hpp"
#include "boost/leaf_steps.hpp"
#include "leaves/leaf_newton.hpp"
#include "leaves/leaf_post_steps.hpp"
#include "leaves/leaf_robust.hpp"
#include "multiclass/class_columns.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/class_ncl_blend.hpp"
#include "multiclass/multi_output_jobs.hpp"
#include "multiclass/vector_leaf_guard.hpp"
#include "split/feature_pressure.hpp"
#include "tree/monotone_order.hpp"
#include "tree/score_update.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

std::span<const double> class_block(std::span<const double> m, uint64_t n_rows, uint64_t c) {
    return m.subspan(c * n_rows, n_rows);
}

// Negative correlation on the class trees of the shared structures: the
// class-c tree of structure j + 1 is refitted on a blend of class c's
// vectors and those at the margins its trees of structures 0..j have left,
// so it sees them without being driven past them (a shift by the earlier
// trees' outputs would put margins into gradients bounded by 1, and on
// confident rows the Newton leaves multiply it). Blended in place: the
// round reads block c of the class vectors no more once class c is done.
void blend_class_toward_margins(MulticlassRound& st, const MulticlassConstants& k, uint64_t c,
                                ClassMarginMoves& moves) {
    const uint64_t n = st.all_rows.size();
    const std::span<double> g = st.class_grad.subspan(c * n, n), h = st.class_hess.subspan(c * n, n);
    class_ncl_blend(k.targets, k.ncl_lambda, st.model.jensen_train_temp, st.probs, st.labels, c,
                    moves.since(st.train_scores, k.n_classes, c), g, h);
    // Averaged probabilities weigh every row alike, as the round's vectors do.
    if (k.n_rounds == 1 && st.model.prob_avg) std::fill(h.begin(), h.end(), 1.0);
}

// With joint leaf values a sampled row adds its leaf's value scaled by
// (n - 1) / n, n the rows routed there (0 below two rows); other rows add
// the full output.
void add_joint_scores(MulticlassRound& st, const MulticlassConstants& k, const DecisionTree& tree,
                      std::span<const uint32_t> sample, const StructureJointValues& joint, uint64_t c) {
    const uint64_t n = st.all_rows.size();
    std::vector<uint8_t> marked(n, 0);
    for (uint32_t r : sample) marked[r] = 1;
    tree_outputs_binned(tree, st.binned, st.outputs);
    for (uint64_t i = 0; i < n; ++i) {
        double v = st.outputs[i];
        if (marked[i]) {
            const uint64_t leaf = find_leaf_binned(tree, st.binned, i);
            const double cnt = leaf < joint.node_rows.size() ? double(joint.node_rows[leaf]) : 0.0;
            v = cnt >= 2.0 ? v * (cnt - 1.0) / cnt : 0.0;
        }
        st.train_scores[i * k.n_classes + c] += k.learning_rate * v;
    }
}

// Training margins: the joint rule, the full output of honest trees, or
// the leave-one-out value of every sampled row.
void update_train_scores(MulticlassRound& st, const MulticlassConstants& k, const DecisionTree& tree,
                         std::span<const uint32_t> sample, std::span<const double> g_c,
                         std::span<const double> h_c, const StructureJointValues& joint, uint64_t c,
                         std::span<const double> leaf_scale, bool leaves_found) {
    const ClassColumn column{st.train_scores, k.n_classes, c};
    if (joint.present()) {
        add_joint_scores(st, k, tree, sample, joint, c);
    } else if (st.model.honest) {
        tree_outputs_binned(tree, st.binned, st.outputs);
        add_to_column(column, st.outputs, k.learning_rate);
    } else {
        // A robust refit leaves values other than the Newton ones the update
        // would form: margins that followed those would drift from the model,
        // and later trees would fit the drift.
        LeaveOneOut loo = k.loo;
        loo.anchored = loo.anchored || robust_refit_requested(robust_leaf_settings(st.model));
        if (!leaves_found) find_leaves_binned(tree, st.binned, st.leaf_of);
        add_tree_leave_one_out(tree, st.leaf_of, sample, g_c, h_c, loo, column, k.learning_rate * k.lr_scale,
                               leaf_scale);
        // A lookup replaces its leaf's value in prediction; left out here, its
        // effect would be fitted again every round. Anchored margins follow
        // the leaf as stored, so its terms too: an expert's ramp keeps only
        // its intercept in the value, and margins without its slope ran
        // away from the model.
        if (loo.anchored)
            add_leaf_output_offsets(tree, st.binned, st.leaf_of, column, k.learning_rate * k.lr_scale);
        else
            add_lookup_offsets(tree, st.binned, st.leaf_of, column, k.learning_rate * k.lr_scale);
    }
}

// One-round probability averaging: every node of every class tree of the
// round becomes the smoothed share of class c among the rows that end in
// it (its leaf rows only, so internal nodes take the prior).
void probability_averaging_finish(MulticlassRound& st, const MulticlassConstants& k,
                                  std::span<const MultiOutputTreeJob> jobs, std::span<const DecisionTree> structures) {
    const KorvaneModel& m = st.model;
    const uint64_t K = k.n_classes, T = structures.size();
    std::vector<double> prior(K, 0.5);
    for (double y : st.labels) {
        const uint64_t c = class_of_label(y);
        if (c < K) prior[c] += 1.0;
    }
    double total = 0.0;
    for (double p : prior) total += p;
    total = std::max(total, 1e-12);
    for (double& p : prior) p /= total;
    const double alpha = std::fmax(m.label_smooth, 0.0) * double(K);
    const uint64_t first = st.model.trees.size() - K * T;
    for (uint64_t j = 0; j < T; ++j) {
        const DecisionTree& s = structures[j];
        const MultiOutputTreeJob& job = jobs[j];
        const std::vector<uint32_t>& rows = m.honest && !job.honest_rows.empty() ? job.honest_rows : job.rows;
        const uint64_t n_nodes = s.values.size();
        std::vector<double> N(n_nodes, 0.0), C(n_nodes * K, 0.0);
        for (uint32_t r : rows) {
            const uint64_t leaf = find_leaf_binned(s, st.binned, r);
            const uint64_t c = class_of_label(st.labels[r]);
            N[leaf] += 1.0;
            if (c < K) C[leaf * K + c] += 1.0;
        }
        for (uint64_t c = 0; c < K; ++c) {
            DecisionTree& tree = st.model.trees[first + c * T + j];
            for (uint64_t v = 0; v < n_nodes && v < tree.values.size(); ++v)
                tree.values[v] = N[v] > 0.0 ? (C[v * K + c] + alpha * prior[c]) / (alpha + N[v]) : prior[c];
        }
    }
}

}  // namespace

double structure_step_scale(const MulticlassConstants& k, const ClassTreeRound& round) {
    const double share = round.trees_per_round > 1 ? round.tree_scale : 1.0;
    return k.learning_rate * k.lr_scale / (share > 0.0 ? share : 1.0);
}

void class_major_gradients(MulticlassRound& st, const MulticlassConstants& k) {
    const uint64_t n = st.all_rows.size();
    for (uint64_t c = 0; c < k.n_classes; ++c)
        class_gradients(k.targets, st.probs, st.labels, c, st.class_grad.subspan(c * n, n),
                        st.class_hess.subspan(c * n, n));
    // Averaged probabilities weigh every row alike.
    if (k.n_rounds == 1 && st.model.prob_avg) std::fill(st.class_hess.begin(), st.class_hess.end(), 1.0);
}

std::optional<uint64_t> multi_output_main_effect_feature(const KorvaneModel& m, const BinnedData& binned,
                                                         std::span<const double> class_grad,
                                                         std::span<const double> class_hess, uint64_t n_rows,
                                                         uint64_t n_classes, uint64_t r) {
    const uint64_t n_features = binned.n_features;
    if (n_features == 0 || m.main_effect_interval == 0 || (r + 1) % m.main_effect_interval != 0) return std::nullopt;
    std::vector<PressurePair> pairs;
    pairs.reserve(n_features);
    for (uint64_t f = 0; f < n_features; ++f) {
        double p = 0.0;
        for (uint64_t c = 0; c < n_classes; ++c)
            p += feature_pressure(binned, f, class_block(class_grad, n_rows, c), class_block(class_hess, n_rows, c),
                                  m.split_pessimism, m.lambda_reg);
        pairs.emplace_back(f, p);
    }
    return select_dominant_feature(std::move(pairs), false, 0, m.gamma);
}

DecisionTree refit_class_tree(const KorvaneModel& m, const PostShrinkSettings& post, const DecisionTree& structure,
                              const BinnedData& binned, uint64_t c, std::span<const double> g_c,
                              std::span<const double> h_c, const ClassTreeRows& rows,
                              const StructureJointValues& joint, const StructureLookups& lookups,
                              const ClassTreeRound& round, LeafEbPrior& fitted) {
    DecisionTree tree = structure;
    if (m.honest || robust_refit_requested(robust_leaf_settings(m)))
        refit_tree_leaves(m, tree, binned, g_c, h_c, rows.rows, rows.honest_rows, rows.lambda, true);
    else
        refit_leaf_values_newton(tree, binned, g_c, h_c, rows.rows, rows.lambda, 0.0, 0.0);
    if (joint.present()) {
        const uint64_t K = joint.values.size() / std::max<uint64_t>(joint.node_rows.size(), 1);
        for (uint64_t v = 0; v < tree.values.size() && v < joint.node_rows.size(); ++v)
            if (joint.node_rows[v] != 0 && c < K) tree.values[v] = joint.values[v * K + c];
    }
    fit_class_tree_lookups(m, tree, binned, g_c, h_c,
                           ClassLookupRows{rows.rows, rows.split_rows, rows.honest_rows, rows.lambda}, lookups, c);
    if (m.leaf_eb) fitted.add(tree);
    post_shrink_leaves(tree, post, round.round, round.n_rounds, round.trees_per_round, round.tree_scale,
                       round.count_shrink);
    return tree;
}

double finish_class_tree(const KorvaneModel& m, const BinnedData& binned, DecisionTree& tree, LeafEbPrior& prior,
                         const LeafEbPrior& fitted) {
    const double factor =
        leaf_eb_shrink(prior, m.trees.size(), LeafEbSettings{m.leaf_eb, m.leaf_eb_min_trees, m.leaf_eb_scale}, tree);
    prior.add(fitted);
    smooth_sibling_leaves(tree, m.leaf_sibling_smooth);
    cap_newton_decrement(tree, m.lambda_reg, m.newton_decrement_cap);
    keep_monotone_order(tree, m.monotone_constraints, binned.is_categorical);
    return factor;
}

void train_multi_output_round(MulticlassRound& st, const MulticlassConstants& k, uint64_t r) {
    KorvaneModel& m = st.model;
    const uint64_t n = st.all_rows.size(), K = k.n_classes;
    const uint64_t T = m.n_trees_per_round;
    const std::optional<uint64_t> main_effect =
        multi_output_main_effect_feature(m, st.binned, st.class_grad, st.class_hess, n, K, r);
    const std::vector<MultiOutputTreeJob> jobs =
        build_multi_output_jobs(m, st.rng, n, st.binned.n_features, r, T, main_effect);
    const ClassGradients grads{st.class_grad, st.class_hess, st.probs, K, n};
    const MultiOutputJobShared shared = multi_output_job_shared(m, st.binned, grads);
    const std::vector<DecisionTree> structures = run_multi_output_jobs(jobs, shared, k.n_rounds, k.ncl_lambda);
    const std::vector<StructureJointValues> joints =
        round_joint_values(m, st.binned, st.labels, st.probs, K, jobs, structures);
    const std::vector<StructureLookups> lookups = round_shared_lookups(
        m, st.binned, st.labels, st.probs, st.class_grad, st.class_hess, K, jobs, structures, joints);

    const ClassTreeRound round{r, k.n_rounds, T, k.loo.tree_scale, k.loo.count_shrink};
    const bool ncl = T >= 2 && k.ncl_lambda > 0.0 && n > 0;
    // The guard serves the class trees whose margins take the leave-one-out
    // Newton values: honest leaves are estimated apart from the rows that
    // grew them, joint values carry their own bound on the step, and the
    // one-round averaged probabilities replace every leaf afterwards.
    const bool guarded = !m.honest && !(k.n_rounds == 1 && m.prob_avg);
    const double step_scale = structure_step_scale(k, round);
    const ClassStepRound guard_round{st.binned, st.probs, st.labels, k.targets, m.jensen_train_temp,
                                      m.monotone_constraints};
    ClassMarginMoves moves;
    for (uint64_t c = 0; c < K; ++c) {
        const std::span<const double> g_c = class_block(st.class_grad, n, c), h_c = class_block(st.class_hess, n, c);
        if (ncl) moves.start(st.train_scores, K, c);
        for (uint64_t j = 0; j < T; ++j) {
            const MultiOutputTreeJob& job = jobs[j];
            const ClassTreeRows rows{job.rows, job.split_rows, job.honest_rows, job.lambda};
            LeafEbPrior fitted;
            DecisionTree tree = refit_class_tree(m, k.post, structures[j], st.binned, c, g_c, h_c, rows, joints[j],
                                                 lookups[j], round, fitted);
            const double eb_factor = finish_class_tree(m, st.binned, tree, st.leaf_eb_prior, fitted);
            // A guarded tree's leaves stay in st.leaf_of for the update;
            // shrinking leaves moves no row. Under negative correlation the later trees
            // of a class step from the margins its earlier trees left, toward
            // or against the round's gradients by design: only the first
            // tree's step is the round's.
            const bool guard = guarded && !joints[j].present() && !(ncl && j > 0);
            std::vector<double> leaf_scale;
            if (guard) {
                find_leaves_binned(tree, st.binned, st.leaf_of);
                leaf_scale = guard_class_step(guard_round, c, tree, job.rows, step_scale, st.outputs, st.leaf_of);
            }
            // The margins follow the tree as stored, leaf_eb scaling included.
            leaf_scale = with_tree_factor(std::move(leaf_scale), tree.values.size(), eb_factor);
            update_train_scores(st, k, tree, job.rows, g_c, h_c, joints[j], c, leaf_scale, guard);
            if (st.eval != nullptr && st.eval->n_rows > 0)
                add_tree_to_eval_column(tree, *st.eval, ClassColumn{st.eval_scores, K, c}, k.learning_rate);
            if (m.n_refine > 0 && !job.in_sample_bits.empty()) m.tree_in_sample.push_back(job.in_sample_bits);
            m.dart_tree_weights.push_back(1.0);
            m.trees.push_back(std::move(tree));
            if (ncl && j + 1 < T) blend_class_toward_margins(st, k, c, moves);
        }
    }
    if (k.n_rounds == 1 && m.prob_avg) probability_averaging_finish(st, k, jobs, structures);
}

}  // namespace korvane
