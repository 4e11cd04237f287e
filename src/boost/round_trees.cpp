#include "boost/round_trees.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "boost/base_scores.hpp"
#include "boost/boosting_loop.hpp"
#include "boost/dominant_feature.hpp"
#include "boost/expert_admission.hpp"
#include "boost/goss.hpp"
#include "boost/grower_dispatch.hpp"
#include "boost/in_sample_set.hpp"
#include "boost/row_partition.hpp"
#include "boost/row_samplers.hpp"
#include "boost/split_audit.hpp"
#include "boost/tree_feature_choice.hpp"
#include "leaves/leaf_newton.hpp"
#include "leaves/post_shrink_leaves.hpp"
#include "tree/node_arrays.hpp"
#include "tree/score_update.hpp"

namespace korvane {

namespace {

// What one tree of the round grows with, besides its rows.
struct TreeSettings {
    uint64_t depth = 0;
    std::string_view policy;
    bool extra_trees = false;
    bool full_tree = true;  // false for the main-effect stump-like tree
    TreeFeatures features;
};

TreeSettings tree_settings(const KorvaneModel& m, const RoundSettings& round, TreeFeatures&& features) {
    TreeSettings s;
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

// Post-steps of a finished tree that do not depend on other trees.
void apply_post_steps(const KorvaneModel& m, DecisionTree& tree, const RoundSettings& round,
                      double tree_factor) {
    if (tree_factor != 1.0) scale_tree(tree, tree_factor);
    apply_lr_decay(tree, m.lr_decay, round.round, round.n_rounds);
    clamp_node_values(tree, m.max_delta_step);
    if (m.hierarchical_shrinkage > 0.0 && !tree.values.empty())
        hierarchical_shrink(tree, 0, tree.values[0], m.hierarchical_shrinkage);
}

// Grows tree t of the round on its sampled rows, runs its leaf and post
// steps, adds it to the scores and appends it to the model.
void grow_and_add_tree(RoundState& st, const RoundSettings& round, uint64_t t, double tree_factor,
                       bool goss, std::span<const uint32_t> sampled, TreeSettings&& ts) {
    KorvaneModel& m = st.model;
    const uint64_t n_rows = st.all_rows.size();
    const bool depthwise = ts.policy == "depthwise";
    const std::span<const uint8_t> mask = ts.features.mask;

    // Row partition: honest, audit holdout or expert calibration rows.
    const Audit audit = tree_audit(audit_settings(m), depthwise, ts.extra_trees, st.data, mask, sampled.size());
    const bool expert_split = expert_leaf_admission_enabled(m, st.data.is_categorical) &&
                              !(m.bagging_temperature > 0.0) && !goss;
    const RowPartition part = partition_tree_rows(row_partition_settings(m, expert_split), audit, sampled,
                                                  n_rows, st.rng, round.round, t);
    if (part.form == PartitionForm::HonestOutOfBag && m.n_refine != 0)
        m.tree_in_sample.push_back(in_sample_bits(sampled, n_rows));
    const std::span<const uint32_t> growing = part.growing(sampled);
    const bool audited = part.form == PartitionForm::AuditHoldout;

    JitCatPairConfig jit = model_jit_catpair_config(m, ts.full_tree);
    GrowParams p = model_grow_params(m, st.data, ts.depth, round.lambda, jit);
    p.grad = st.gradients;
    p.hess = st.hessians;
    p.rows = growing;
    p.feature_mask = mask;
    p.monotone_constraints = st.monotone;
    p.extra_trees = ts.extra_trees;
    p.sparse_oblique = ts.full_tree && m.sparse_oblique_splits;
    p.adaptive = ts.policy == "adaptive";
    p.root_feature = ts.features.root;
    if (m.honest_arbitration && m.honest && !part.honest_rows.empty())
        p.honest_rows = std::span<const uint32_t>(part.honest_rows);
    p.seed = st.rng.next_u64();

    DecisionTree tree;
    std::vector<uint32_t> row_leaf;  // each sampled row's leaf (leaf-wise trees)
    if (growing.empty()) {
        // A rate below one row samples nothing: a single leaf of value 0
        // (the grower's leaf value would divide 0 by a zero lambda).
        NodeArrays leaf = node_arrays_with_capacity(1);
        push_leaf_node(leaf);
        tree = into_decision_tree(std::move(leaf));
    } else {
        HeldOutRows held_out;
        if (m.honest || audited) held_out = HeldOutRows{part.honest_rows, audit.mode};
        tree = grow_tree(p, ts.policy, leaf_budget(m.max_leaves, m.max_depth), held_out, &row_leaf);
    }
    // A tree grown on part of its rows gets its leaves from all of them.
    if (audited)
        refit_leaf_values_newton(tree, st.data, st.gradients, st.hessians, sampled, round.lambda, 0.0, m.l1_reg);
    apply_post_steps(m, tree, round, tree_factor);

    const double weight = 1.0;
    const double scale = weight * m.learning_rate;
    const bool plain_update = m.task != "binary" || expert_leaf_admission_enabled(m, st.data.is_categorical);
    if (plain_update || m.honest) {
        // A leaf-wise grower already knows every sampled row's leaf.
        if (!row_leaf.empty())
            add_tree_predictions_cached(tree, st.data, row_leaf, st.train_scores, scale);
        else
            add_tree_predictions_binned(tree, st.data, st.train_scores, scale);
    } else {
        // Leave-one-out values for the sampled rows keep a row's own
        // gradient out of its training score (no count shrink here).
        add_tree_predictions_loo(tree, st.data, st.train_scores, st.gradients, st.hessians, scale,
                                 round.lambda, 0.0, sampled);
    }
    if (st.eval && st.eval->n_rows > 0)
        add_tree_predictions_bin_matrix(tree, st.eval->bins, st.eval->n_rows, st.eval_scores,
                                        st.eval->lookup_bins, scale);
    m.dart_tree_weights.push_back(weight);
    m.trees.push_back(std::move(tree));
}

}  // namespace

void build_round_trees(RoundState& st, const RoundSettings& round) {
    KorvaneModel& m = st.model;
    const uint64_t n_rows = st.all_rows.size();
    const uint64_t n_columns = st.data.n_features;
    // Several trees per round come with their own path and per-round
    // reductions; until then a round's count is the configured one.
    const uint64_t count = trees_per_round(m, n_columns);
    const double tree_factor = count > 1 ? 1.0 / double(count) : 1.0;

    // Every m-th round, the first tree may go to a clearly dominant feature.
    std::optional<uint64_t> main_effect;
    if (!m.cyclic_features && n_columns > 0 && m.main_effect_interval != 0 &&
        (round.round + 1) % m.main_effect_interval == 0)
        main_effect = pick_main_effect_feature(st.data, st.gradients, st.hessians, false, 0, m.gamma,
                                               m.split_pessimism, round.lambda);
    RoundFeatureChoice features(feature_choice_settings(m),
                                RoundFeatureInputs{&st.data, st.gradients, st.hessians, round.lambda,
                                                   round.round, count, false, main_effect});

    const RowSampling sampling = row_sampling(m);
    const bool goss = goss_applies(m, count);
    std::vector<std::vector<uint32_t>> samples;
    if (count >= 2) samples = sample_rows_for_round(sampling, st.rng, n_rows, count);
    for (uint64_t t = 0; t < count; ++t) {
        std::vector<uint32_t> drawn;
        std::span<const uint32_t> sampled = st.all_rows;  // rate 1 without bootstrap: no draws
        if (goss) {
            drawn = goss_select(goss_settings(m), round.round, round.n_rounds, st.rng, st.gradients,
                                st.hessians);
            features.gradients_changed();
            sampled = drawn;
        } else if (count >= 2) {
            sampled = samples[t];
        } else if (!samples_all_rows(sampling)) {
            drawn = sample_row_indices(sampling.bootstrap, st.rng, n_rows, sampling.rate);
            sampled = drawn;
        }
        std::optional<TreeFeatures> chosen = features.choose(t, st.rng);
        if (!chosen) break;  // the cyclic schedule found no feature worth a revisit
        grow_and_add_tree(st, round, t, tree_factor, goss, sampled,
                          tree_settings(m, round, std::move(*chosen)));
    }
}

}  // namespace korvane
