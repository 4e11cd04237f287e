#include "boost/round_trees.hpp"

#include <utility>

#include "boost/split_audit.hpp"
#include "grow/grow_depthwise.hpp"
#include "grow/grow_depthwise_honest.hpp"
#include "leaves/leaf_newton.hpp"
#include "leaves/post_shrink_leaves.hpp"
#include "tree/score_update.hpp"

namespace korvane {

namespace {

// Post-steps of a finished tree that do not depend on other trees.
void apply_post_steps(const KorvaneModel& m, DecisionTree& tree, const RoundSettings& round) {
    apply_lr_decay(tree, m.lr_decay, round.round, round.n_rounds);
    clamp_node_values(tree, m.max_delta_step);
    if (m.hierarchical_shrinkage > 0.0 && !tree.values.empty())
        hierarchical_shrink(tree, 0, tree.values[0], m.hierarchical_shrinkage);
}

}  // namespace

void build_round_trees(RoundState& st, const RoundSettings& round) {
    KorvaneModel& m = st.model;
    // With a sampling rate of 1 and no bootstrap every tree takes all rows
    // in order and consumes no random numbers; every column is allowed.
    std::span<const uint32_t> sampled = st.all_rows;
    std::span<const uint8_t> mask = st.full_mask;

    const Audit audit = tree_audit(m, st.data, mask, sampled.size());
    std::vector<uint32_t> growing_rows, audit_rows;
    const bool audited = audit_active(m, audit, sampled.size());
    if (audited) split_off_audit_rows(sampled, audit.fraction, st.rng, growing_rows, audit_rows);
    std::span<const uint32_t> growing = audited ? std::span<const uint32_t>(growing_rows) : sampled;

    JitCatPairConfig jit = model_jit_catpair_config(m, true);
    GrowParams p = model_grow_params(m, st.data, round.depth, round.lambda, jit);
    p.grad = st.gradients;
    p.hess = st.hessians;
    p.rows = growing;
    p.feature_mask = mask;
    p.monotone_constraints = st.monotone;
    p.seed = st.rng.next_u64();

    DecisionTree tree;
    if (m.grow_policy == "depthwise" && audit.mode != 0 && audited && !audit_rows.empty() && !m.extra_trees)
        tree = build_tree_depthwise_honest(p, audit_rows, audit.mode);
    else
        tree = build_tree_depthwise(p);
    // A tree grown on part of its rows gets its leaves from all of them.
    if (audited)
        refit_leaf_values_newton(tree, st.data, st.gradients, st.hessians, sampled, round.lambda, 0.0, m.l1_reg);
    apply_post_steps(m, tree, round);

    const double weight = 1.0;
    const double scale = weight * m.learning_rate;
    if (m.task == "binary") {
        // Leave-one-out values for the sampled rows keep a row's own
        // gradient out of its training score (no count shrink here).
        add_tree_predictions_loo(tree, st.data, st.train_scores, st.gradients, st.hessians, scale,
                                 round.lambda, 0.0, sampled);
    } else {
        add_tree_predictions_binned(tree, st.data, st.train_scores, scale);
    }
    if (st.eval && st.eval->n_rows > 0)
        add_tree_predictions_bin_matrix(tree, st.eval->bins, st.eval->n_rows, st.eval_scores,
                                        st.eval->lookup_bins, scale);
    m.dart_tree_weights.push_back(weight);
    m.trees.push_back(std::move(tree));
}

}  // namespace korvane
