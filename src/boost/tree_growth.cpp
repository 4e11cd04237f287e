#include "boost/tree_growth.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "boost/dart.hpp"
#include "boost/expert_admission.hpp"
#include "boost/grow_settings.hpp"
#include "boost/in_sample_set.hpp"
#include "boost/leaf_steps.hpp"
#include "boost/boosting_loop.hpp"
#include "boost/fold_ordered.hpp"
#include "boost/grower_dispatch.hpp"
#include "boost/leaf_correction.hpp"
#include "boost/leaf_lookup_steps.hpp"
#include "boost/lookup_gate.hpp"
#include "boost/out_of_sample.hpp"
#include "boost/score_column.hpp"
#include "grow/row_leaf_placement.hpp"
#include "leaves/cat_lookup_refit.hpp"
#include "leaves/leaf_newton.hpp"
#include "leaves/leaf_output_bound.hpp"
#include "leaves/post_shrink_leaves.hpp"
#include "platform/phase_timers.hpp"
#include "tree/monotone_order.hpp"
#include "tree/node_arrays.hpp"
#include "tree/score_update.hpp"

namespace korvane {

bool updates_leave_one_out(const KorvaneModel& m, const BinnedData& data) {
    return m.task == "binary" && !expert_leaf_admission_enabled(m, data.is_categorical) && !m.honest;
}

namespace {

// Leave-one-out values for the sampled rows keep a row's own gradient out
// of its training score.
void update_train_scores_loo(RoundState& st, const RoundSettings& round, const DecisionTree& tree, double scale,
                             const LooScale& loo, std::span<const uint32_t> loo_rows, const GrownLeaves* grown,
                             std::span<const uint32_t> scored_leaves) {
    // Without row sampling the list is every row in order, which the
    // update sums without reading it.
    const bool every_row = loo_rows.data() == st.all_rows.data() && loo_rows.size() == st.all_rows.size() &&
                           loo_rows.size() == st.train_scores.size();
    // Rows routed on their running scores take the leaves that route gives;
    // the others the leaves they grew in, where the grower kept them.
    std::span<const uint32_t> grown_leaves = scored_leaves;
    RowLeafIds placed;
    if (grown_leaves.empty() && grown && routes_as_grown(*grown, tree)) {
        grown_leaves = grown->row_leaf;
        if (grown_leaves.empty() && !grown->ranges.leaves.empty()) {
            const GrownLeafRanges& ranges = grown->ranges;
            // Grown on the list of every row, the leaves hold every row once:
            // the update goes by their ranges, with no leaf id per row.
            if (every_row && ranges.listed.data() == st.all_rows.data() &&
                ranges.listed.size() == st.all_rows.size() &&
                add_tree_predictions_loo_leaf_ranges(tree, st.train_scores, st.gradients, st.hessians, scale,
                                                     round.lambda, loo, ranges.rows, ranges.leaves))
                return;
            placed.resize(st.data.n_rows);  // unset: the placement writes every entry
            place_leaf_rows(ranges.rows, ranges.leaves, placed);
            grown_leaves = placed;
        }
    }
    if (every_row)
        add_tree_predictions_loo_all_rows(tree, st.data, st.train_scores, st.gradients, st.hessians, scale,
                                          round.lambda, loo, grown_leaves);
    else
        add_tree_predictions_loo(tree, st.data, st.train_scores, st.gradients, st.hessians, scale, round.lambda,
                                 loo, loo_rows, grown_leaves);
}

// Whether the grower's leaf ranges hold n rows, each once in a leaf.
bool holds_rows(const GrownLeafRanges& ranges, uint64_t n) {
    uint64_t held = 0;
    for (const LeafRowRange& leaf : ranges.leaves) held += leaf.end - leaf.start;
    return !ranges.leaves.empty() && ranges.rows.size() == n && held == n;
}

}  // namespace

TreeSettings tree_settings(const KorvaneModel& m, const RoundSettings& round, TreeFeatures&& features) {
    TreeSettings s;
    s.lambda = round.lambda;
    if (features.main_effect) {
        s.depth = std::max<uint64_t>(1, std::min(round.depth, m.main_effect_depth));
        s.policy = "depthwise";
        s.extra_trees = false;
        s.full_tree = false;
    } else {
        s.depth = round.depth;
        s.policy = m.grow_policy;
        s.extra_trees = m.extra_trees;
    }
    s.features = std::move(features);
    return s;
}

TreeRows partition_round_tree(const TreeGrowInputs& in, const RoundSettings& round, uint64_t t,
                              const TreeSettings& ts, std::span<const uint32_t> sampled, bool expert_split,
                              platform::Rng& rng) {
    const KorvaneModel& m = in.model;
    TreeRows rows;
    rows.sampled = sampled;
    rows.audit = tree_audit(audit_settings(m), ts.policy == "depthwise", ts.extra_trees, in.data,
                            ts.features.mask, sampled.size());
    rows.part = partition_tree_rows(row_partition_settings(m, expert_split), rows.audit, sampled,
                                    in.data.n_rows, rng, round.round, t);
    return rows;
}

GrownTree grow_round_tree(const TreeGrowInputs& in, const TreeSettings& ts, const TreeRows& rows,
                             bool task, uint64_t seed) {
    const KorvaneModel& m = in.model;
    const std::span<const uint32_t> growing = rows.growing();
    const bool depthwise = ts.policy == "depthwise";
    // The Poisson loss's upward leaf steps stop at its minimum: a Newton
    // step from margins far below the counts would overshoot many-fold.
    const bool poisson = m.task == "poisson";
    const bool audited = rows.audited();
    const RowPartition& part = rows.part;

    JitCatPairConfig jit = model_jit_catpair_config(m, task || ts.full_tree);
    GrowParams p = model_grow_params(m, in.data, ts.depth, ts.lambda, jit);
    p.grad = in.split_grad;
    p.hess = in.split_hess;
    p.rows = growing;
    p.feature_mask = ts.features.mask;
    p.monotone_constraints = in.monotone;
    // Transformed split targets are not the loss's sums: the leaves are refit.
    p.poisson = poisson && !in.transformed;
    p.extra_trees = ts.extra_trees;
    p.sparse_oblique = (task || ts.full_tree) && m.sparse_oblique_splits;
    p.adaptive = ts.policy == "adaptive";
    if (!task) p.root_feature = ts.features.root;
    if (m.honest_arbitration && m.honest && !part.honest_rows.empty())
        p.honest_rows = std::span<const uint32_t>(part.honest_rows);
    p.seed = seed;

    GrownTree out;
    if (growing.empty()) {
        // A rate below one row samples nothing: a single leaf of value 0
        // (the grower's leaf value would divide 0 by a zero lambda).
        NodeArrays leaf = node_arrays_with_capacity(1);
        push_leaf_node(leaf);
        out.tree = into_decision_tree(std::move(leaf));
        return out;
    }
    HeldOutRows held_out;
    if (m.honest || audited) held_out = HeldOutRows{part.honest_rows, rows.audit.mode};
    // Leaf experts replace the leaf-wise and honest growers' lookup leaves.
    if (m.adaptive_leaf_experts && !grows_lookup_leaves_with_experts(ts.policy, held_out, p.extra_trees))
        p.cat_lookup_smooth = 0.0;
    // The score update (and an audited tree's refit) can take each row's
    // leaf from the grower instead of walking the tree.
    out.tree = grow_tree(p, ts.policy, leaf_budget(m.max_leaves, m.max_depth), held_out, &out.row_leaf, &out.grown);
    // Leaves come from the round's own vectors when the split search saw
    // transformed targets (on the trees after one another, only a
    // depth-wise tree) or focused ones; a tree grown on part of its rows
    // gets them from all.
    if (audited || in.focus_refit || (in.transformed && (depthwise || task))) {
        const std::span<const uint32_t> refit_rows = audited ? rows.sampled : growing;
        // Over most of the rows, one block walk of every row is cheaper than
        // a walk per listed row; and the leave-one-out score update walks
        // every row anyway, so it reuses this walk (while the tree still
        // routes as walked) however few rows the refit lists.
        const bool loo_reuses_walk = !task && updates_leave_one_out(m, in.data);
        if (2 * refit_rows.size() >= in.data.n_rows || loo_reuses_walk) {
            RowLeafIds& leaves = out.grown.row_leaf;  // every entry written below
            leaves.resize(in.data.n_rows);
            // An audited tree's grower placed every sampled row: where the
            // sample is every row (a column sample) no row is walked. A row
            // sample leaves rows out all over, and their walk by blocks
            // costs the walk of every row anyway: that tree walks them all.
            const bool placed = audited && refit_rows.size() == in.data.n_rows &&
                                holds_rows(out.grown.ranges, refit_rows.size());
            if (placed)
                place_leaf_rows(out.grown.ranges.rows, out.grown.ranges.leaves, leaves);
            else
                find_leaves_binned(out.tree, in.data, leaves);
            refit_leaf_values_newton_at(out.tree, leaves, in.grad, in.hess, refit_rows, ts.lambda, 0.0, m.l1_reg,
                                        poisson);
            keep_grown_routing(out.grown, out.tree);
        } else {
            refit_leaf_values_newton(out.tree, in.data, in.grad, in.hess, refit_rows, ts.lambda, 0.0, m.l1_reg,
                                     poisson);
        }
        // Ranks and signs have their own scale, and own-fold gradients step
        // on scores the model does not predict with: the lookup cells (and,
        // for the ranks and signs, the parent values the shrinkage pulls
        // toward) follow the leaves onto the round's own vectors.
        if ((in.transformed || in.fold_refit) && m.cat_lookup_smooth > 0.0)
            refit_lookup_cells(out.tree, in.data, in.grad, in.hess, refit_rows, ts.lambda, m.cat_lookup_smooth,
                               m.min_child_weight);
        if (in.transformed && m.hierarchical_shrinkage > 0.0)
            refit_internal_values_grown(out.tree, in.data, in.grad, in.hess, refit_rows, ts.lambda, m.l1_reg);
    } else if (in.fold_refit) {
        // The structure came from the own-fold or blended gradients; the
        // leaves follow the growers' own rule on the model's residual, as a
        // plain round's tree of this shape would have them.
        RowLeafIds& leaves = out.grown.row_leaf;
        leaves.resize(in.data.n_rows);
        find_leaves_binned(out.tree, in.data, leaves);
        refit_leaf_values_grown(out.tree, leaves, in.grad, in.hess, growing, ts.lambda, m.l1_reg, poisson);
        // The lookup cells too: fitted on those gradients, they would step
        // on scores the model does not predict with.
        if (m.cat_lookup_smooth > 0.0)
            refit_lookup_cells(out.tree, in.data, in.grad, in.hess, growing, ts.lambda, m.cat_lookup_smooth,
                               m.min_child_weight);
        // And the parent values the shrinkage pulls the leaves toward: left
        // on those gradients, they drag each leaf toward a residual the
        // model does not have, round after round.
        if (m.hierarchical_shrinkage > 0.0)
            refit_internal_values_grown(out.tree, in.data, in.grad, in.hess, growing, ts.lambda, m.l1_reg, poisson);
        keep_grown_routing(out.grown, out.tree);
    }
    if (in.regradient.loss)
        compute_round_gradients(*in.regradient.loss, in.regradient.scores, in.regradient.grad, in.regradient.hess);
    out.refit_moved = refit_tree_leaves(m, out.tree, in.data, in.grad, in.hess, growing, part.honest_rows, ts.lambda);
    // Stein shrinkage acts on the final leaf estimates, so it follows the
    // refits: run before them, a refit would overwrite it. A parallel task
    // estimates the noise from the targets its splits were chosen on.
    stein_tree_leaves(m, out.tree, in.data, task ? in.split_grad : in.grad, task ? in.split_hess : in.hess,
                      growing, ts.lambda);
    tree_lookup_steps(m, out.tree, in.data, in.grad, in.hess, LookupStepRows{growing, part.honest_rows},
                      ts.lambda, ts.policy);
    return out;
}

void finish_round_tree(RoundState& st, const RoundSettings& round, DecisionTree& tree, double tree_factor,
                       std::span<const uint32_t> loo_rows, std::span<const uint32_t> honest_rows,
                       std::span<const uint32_t> row_leaf, bool refit_moved, const GrownLeaves* grown) {
    const platform::PhaseTimer timer(platform::Phase::score_update);
    KorvaneModel& m = st.model;
    // A tree with score splits routes each training row on its running
    // score, as prediction does: its leaves are estimated on the rows that
    // route reaches, not on the rows the column sent there.
    std::vector<uint32_t> scored_leaves;
    if (st.score_column &&
        st.score_column->route_on_scores(tree, st.score_column->route_margins(st.train_scores), scored_leaves))
        estimate_leaves_on_route(m, tree, st.gradients, st.hessians, loo_rows, honest_rows, round.lambda, st.data,
                                 scored_leaves);
    // The empirical-Bayes prior takes the tree as fitted, before any step
    // below shrinks or clamps it.
    LeafEbPrior fitted;
    if (m.leaf_eb) fitted.add(tree);
    if (tree_factor != 1.0) scale_tree(tree, tree_factor);
    apply_lr_decay(tree, m.lr_decay, round.round, round.n_rounds);
    if (round.oob_shrink < 1.0) scale_tree(tree, round.oob_shrink);
    const double tree_scale = tree_factor * lr_decay_factor(m.lr_decay, round.round, round.n_rounds) *
                              (round.oob_shrink < 1.0 ? round.oob_shrink : 1.0);
    // The leave-one-out update forms Newton values from the sums: the steps
    // below that move a leaf other than by the count shrink (which the
    // update applies itself) must be seen, or each row would move by the
    // tree as fitted rather than as added.
    std::vector<double> before(tree.values);
    if (m.max_delta_step > 0.0) clamp_leaf_outputs(tree, largest_column_bins(st.data), m.max_delta_step);
    if (m.hierarchical_shrinkage > 0.0 && !tree.values.empty())
        hierarchical_shrink(tree, 0, tree.values[0], m.hierarchical_shrinkage);
    bool moved = refit_moved || tree.values != before;
    if (st.count_shrink > 0.0) shrink_leaves_by_count(tree, st.count_shrink);
    before = tree.values;
    late_post_steps(m, tree, st.data, st.gradients, st.all_rows.size(), st.leaf_eb_prior);
    st.leaf_eb_prior.add(fitted);
    // Last of the leaf steps: every one before may move a leaf past a
    // neighbour along a constrained feature.
    const bool reordered = keep_monotone_order(tree, st.monotone, st.data.is_categorical);
    moved = moved || reordered || tree.values != before;
    // Rows routed on their running scores may reach other leaves than the
    // ones they grew in, whose sums then differ from the values' own.
    if (!scored_leaves.empty()) moved = true;
    const LooScale loo = moved || tree_scale != 1.0 ? LooScale(st.count_shrink, tree_scale) : LooScale(st.count_shrink);

    const double scale = round.dart_weight * m.learning_rate;
    gate_leaf_lookups_on_eval(m, tree, st.eval, st.eval_scores, scale);
    if (!updates_leave_one_out(m, st.data)) {
        // A leaf-wise grower already knows every sampled row's leaf, and
        // the others left theirs (or an audited refit walked them) while
        // the tree still routes as grown: the walk is only for the rest.
        std::span<const uint32_t> known = !scored_leaves.empty() ? std::span<const uint32_t>(scored_leaves) : row_leaf;
        RowLeafIds placed;
        if (known.empty() && grown) known = grown_row_leaves(*grown, tree, st.data.n_rows, placed);
        if (!known.empty())
            add_tree_predictions_cached(tree, st.data, known, st.train_scores, scale);
        else
            add_tree_predictions_binned(tree, st.data, st.train_scores, scale);
    } else {
        update_train_scores_loo(st, round, tree, scale, loo, loo_rows, grown, scored_leaves);
    }
    if (st.folds) {
        // The blocks take plain Newton values, so they carry the tree's
        // whole scale themselves.
        st.folds->add_tree(tree, st.data, round.lambda, scale * tree_scale, row_leaf);
    }
    if (st.score_blocks) st.score_blocks->add_tree(tree, st.data, round.lambda, scale * tree_scale, row_leaf);
    LeafCorrectionSettings correction{m.leaf_correction, round.lambda, m.l1_reg, m.leaf_var_shrink, std::nullopt,
                                      tree_factor, st.monotone, m.task == "poisson"};
    if (m.leaf_correction > 0 && m.adaptive_leaf_experts && m.cat_lookup_smooth > 0.0)
        correction.experts = model_leaf_expert_settings(m, st.data, round.lambda);
    run_leaf_correction(tree, st.data, *round.gradients, st.gradients, st.all_rows, st.train_scores, scale,
                        correction, scored_leaves);
    if (st.score_column) st.score_column->add_to_route(tree, scored_leaves, scale);
    // Evaluation rows have no score column: they use the converted tree,
    // routed on their running scores.
    const bool scored = st.score_column && st.score_column->convert(tree);
    if (st.eval && st.eval->n_rows > 0) {
        if (scored)
            add_tree_predictions_bin_matrix_scored(tree, st.eval->bins, st.eval->n_rows, st.eval_scores,
                                                   st.eval->lookup_bins, scale);
        else
            add_tree_predictions_bin_matrix(tree, st.eval->bins, st.eval->n_rows, st.eval_scores,
                                            st.eval->lookup_bins, scale);
    }
    if (st.dart) st.dart->record_tree(tree, st.data, st.eval, tree_factor);
}

void append_round_tree(RoundState& st, const RoundSettings& round, DecisionTree&& tree, double share,
                       std::span<const uint32_t> sampled) {
    st.model.dart_tree_weights.push_back(round.dart_weight);
    if (st.tree_shares) st.tree_shares->push_back(share);
    if (st.oos) {
        std::vector<uint64_t> bits = in_sample_bits(sampled, st.all_rows.size());
        st.oos->add_tree(tree, st.data, bits, st.model.learning_rate * round.dart_weight);
        if (st.round_in_sample) st.round_in_sample->push_back(std::move(bits));
    }
    st.model.trees.push_back(std::move(tree));
}

}  // namespace korvane
