#include "boost/round_trees.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "boost/boosting_loop.hpp"
#include "boost/grower_dispatch.hpp"
#include "boost/split_audit.hpp"
#include "leaves/leaf_newton.hpp"
#include "tree/score_update.hpp"

namespace korvane {

namespace {

// Post-steps of a finished tree that do not depend on other trees.
void apply_post_steps(const KorvaneModel& m, DecisionTree& tree, const RoundSettings& round) {
    // Learning-rate decay over the rounds: 1 - (1 - lr_decay) * r / (n_rounds - 1).
    if (round.n_rounds != 1 && m.lr_decay < 1.0) {
        double f = 1.0 - (1.0 - m.lr_decay) * double(round.round) / double(round.n_rounds - 1);
        scale_tree(tree, f);
    }
    if (m.max_delta_step > 0.0) {
        double cap = m.max_delta_step;
        for (double& v : tree.values)
            if (!std::isnan(v)) v = std::clamp(v, -cap, cap);
    }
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

    std::vector<uint32_t> row_leaf;  // each sampled row's leaf (leaf-wise trees)
    const HeldOutRows held_out{audited ? std::span<const uint32_t>(audit_rows) : std::span<const uint32_t>(),
                               audit.mode};
    const uint64_t budget = leaf_budget(m.max_leaves, m.max_depth);
    DecisionTree tree = grow_tree(p, m.grow_policy, budget, held_out, row_leaf);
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
    } else if (!row_leaf.empty()) {
        // The grower already knows every sampled row's leaf.
        add_tree_predictions_cached(tree, st.data, row_leaf, st.train_scores, scale);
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
