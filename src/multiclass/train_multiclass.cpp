#include "multiclass/train_multiclass.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "boost/boosting_loop.hpp"
#include "boost/eval_metrics.hpp"
#include "boost/feature_usage.hpp"
#include "boost/grow_settings.hpp"
#include "boost/training_checks.hpp"
#include "data/binning.hpp"
#include "leaves/prune_weak_splits.hpp"
#include "multiclass/class_gradients.hpp"
#include "multiclass/class_grow_params.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/class_margins.hpp"
#include "multiclass/class_start_level.hpp"
#include "multiclass/fold_tracks.hpp"
#include "multiclass/multiclass_eval.hpp"
#include "multiclass/multi_output_round.hpp"
#include "multiclass/multiclass_round.hpp"
#include "multiclass/ordered_multi_output_round.hpp"
#include "multiclass/ordered_buckets.hpp"
#include "multiclass/refine_trees_multiclass.hpp"
#include "multiclass/split_leaves_multiclass.hpp"
#include "multiclass/swept_leaf_state.hpp"
#include "multiclass/swept_model_means.hpp"
#include "platform/env.hpp"
#include "platform/stderr_log.hpp"
#include "platform/stop.hpp"

namespace korvane {

namespace {

MulticlassConstants read_constants(const KorvaneModel& m, uint64_t k, uint64_t n_rounds) {
    MulticlassConstants c;
    c.n_classes = k;
    c.n_rounds = n_rounds;
    c.trees_per_round = std::max<uint64_t>(m.n_trees_per_round, 1);
    c.learning_rate = m.learning_rate;
    c.lr_scale = m.multiclass_tree_lr_scale;
    c.ncl_lambda = m.ncl_lambda;
    c.targets = ClassTargets{k, m.label_smooth, m.class_weights};
    c.post = PostShrinkSettings{m.lr_decay, m.max_delta_step, m.hierarchical_shrinkage};
    const double tree_scale = c.trees_per_round >= 2 ? 1.0 / double(c.trees_per_round) : 1.0;
    // Ordered boosting shrinks leaves by their row counts, unless the
    // trees are averaged as probabilities.
    const double count_shrink = m.ordered_boost && !m.prob_avg ? 4.0 : 0.0;
    c.loo = LeaveOneOut{m.lambda_reg, tree_scale, count_shrink};
    c.loo.clamp = m.max_delta_step;
    c.loo.decrement_cap = m.newton_decrement_cap;
    // An expert leaf's value is its fit's intercept, not the Newton value of
    // its sums, and its terms carry the rest of its output: the margins
    // follow the leaf as stored.
    c.loo.anchored = m.adaptive_leaf_experts;
    c.rows = row_sampling(m);
    c.main_effect_interval = m.main_effect_interval;
    return c;
}

// The margins a round's softmax is taken of: every row's own track when a
// score track is in force, else the training margins.
std::span<const double> gradient_source(std::span<const double> train_scores, const OrderedBuckets* buckets,
                                        const FoldTracks* folds, std::span<double> grad_scores) {
    if (buckets) {
        bucket_grad_scores(*buckets, grad_scores);
        return grad_scores;
    }
    if (folds) {
        fold_grad_scores(*folds, grad_scores);
        return grad_scores;
    }
    return train_scores;
}

void check_inputs(const BinnedData& binned, std::span<const double> labels, uint64_t n_rows,
                  uint64_t n_features, const EvalSet* eval) {
    if (labels.size() < n_rows || binned.n_rows != n_rows || binned.n_features != n_features)
        throw std::out_of_range("train_multiclass: labels or bins do not match the training rows and columns");
    if (eval && !eval_set_covers(*eval, binned))
        throw std::out_of_range("train_multiclass: evaluation rows do not cover the columns");
}

// After the rounds: the cut to the best round (with the trees' leaves as they
// stood then, when sweeps changed them since), the start's level handed to
// the first trees, the leaf-split passes, then the refinement passes.
void finish_training(KorvaneModel& m, const BinnedData& binned, std::span<const double> labels,
                     uint64_t n_rows, uint64_t k, bool has_eval, const MulticlassStopping& stopping,
                     const StopSettings& stop, std::optional<std::span<const double>> init_score,
                     const SweptLeafState* best_leaves, uint64_t swept,
                     std::span<const double> start_move, double tree_share) {
    cut_to_best_round(m, has_eval, stopping, stop);
    if (best_leaves && m.trees.size() == m.best_round) best_leaves->restore(m.trees);
    if (!start_move.empty()) hand_class_levels(m, start_move, m.learning_rate * m.multiclass_tree_lr_scale);
    for (uint64_t pass = 0; pass < m.n_leaf_splits; ++pass)
        split_leaves_multiclass(m, binned, labels, n_rows, k, init_score);
    if (m.n_refine != 0) {
        refine_trees_multiclass(m, binned, labels, n_rows, k, m.n_refine, init_score);
        // Trees a sweep refit are read against the whole model's step.
        const std::vector<std::vector<double>> means =
            swept != 0 ? swept_model_means(m, binned, n_rows, k, swept) : std::vector<std::vector<double>>{};
        // Each of a round's trees holds tree_share of its Newton values (1/T
        // of T): its splits are read at a whole step, as the single-output
        // rounds read theirs. At face value the test took T trees a round for
        // T times weaker and collapsed most of their splits (tiny99-multi,
        // vector leaves, 4 trees a round: training loss 0.030 before the
        // passes, 0.338 after).
        const std::vector<double> shares(m.trees.size(), tree_share);
        prune_trees(m.trees, m.lambda_reg, m.split_pessimism, m.gamma, shares, means);
    }
}

}  // namespace

void train_multiclass(KorvaneModel& m, BinnedData& binned, std::span<const double> labels,
                      uint64_t n_rows, uint64_t n_features, uint64_t n_rounds, const EvalSet* eval,
                      std::optional<std::span<const double>> init_score,
                      std::optional<std::span<const double>> eval_init_score) {
    check_inputs(binned, labels, n_rows, n_features, eval);
    labels = labels.first(n_rows);

    // Set-up.
    const uint64_t k = class_count(labels);
    m.n_classes = k;
    std::vector<double> train_scores = starting_margins(n_rows, k, init_score, m.class_base_scores);
    std::vector<double> probs(train_scores.size(), 0.0), grad(n_rows, 0.0), hess(n_rows, 0.0);
    std::vector<double> outputs(n_rows, 0.0);
    std::vector<uint32_t> leaf_of(n_rows, 0);
    m.trees.reserve(m.trees.size() + tree_reserve_hint(saturating_product(k, n_rounds)));
    m.dart_tree_weights.clear();
    platform::Rng rng(m.seed);
    std::vector<uint32_t> all_rows(n_rows);
    std::iota(all_rows.begin(), all_rows.end(), 0u);
    const uint64_t eval_n = eval ? eval->n_rows : 0;
    std::vector<double> eval_scores =
        eval ? starting_margins(eval_n, k, eval_init_score, m.class_base_scores) : std::vector<double>{};
    // Every round of a fit takes the same path.
    const bool pair_rounds =
        std::max<uint64_t>(m.n_trees_per_round, 1) == 1 && k >= 2 && m.multiclass_pair_sequence && !m.honest;
    // Rounds whose trees cannot take a class's level in full (multi-output,
    // confused-pair) or whose refine sweeps shrink every tree toward zero
    // start from the caller's margins moved to their class levels; the first
    // trees take the move once the rounds are over.
    const bool has_start = init_score && init_score->size() == n_rows * k;
    std::vector<double> start_move;
    if (moves_class_start(m, has_start, pair_rounds)) {
        const ClassLevelLoss loss{labels, ClassTargets{k, m.label_smooth, m.class_weights}, m.jensen_train_temp};
        start_move = fit_class_levels(train_scores, loss, n_rows, k, probs, grad, hess);
        for (uint64_t e = 0; e < eval_n; ++e)
            for (uint64_t c = 0; c < k; ++c) eval_scores[e * k + c] += start_move[c];
    }
    std::vector<int8_t> monotone(m.monotone_constraints.begin(), m.monotone_constraints.end());
    monotone.resize(n_features, 0);
    // Score tracks: ordered buckets for multi-output trees, else folds.
    const bool ordered_multi = ordered_multi_output(m, n_rows);
    std::optional<OrderedBuckets> buckets;
    m.multiclass_trees_per_class = std::max<uint64_t>(m.n_trees_per_round, 1);
    m.multiclass_tree_lr_scale = 1.0;
    if (ordered_multi) {
        const uint64_t n_buckets = bucket_count(n_rows, m.ordered_n_buckets);
        m.multiclass_trees_per_class = saturating_product(n_buckets, m.multiclass_trees_per_class);
        m.multiclass_tree_lr_scale = 1.0 / double(n_buckets);
        buckets = deal_ordered_buckets(n_rows, k, n_buckets, m.seed, train_scores);
    }
    const FoldOrderedDecision fob = fold_ordered_decision(m.fold_ordered, m.multi_output_tree, ordered_multi, n_rows);
    if (platform::env_value("KVN_DEBUG_FOB"))
        platform::write_stderr_line(
            fold_ordered_decision_line(m.fold_ordered, m.multi_output_tree, ordered_multi, n_rows, fob));
    std::optional<FoldTracks> folds;
    if (fob.use_fob) folds = deal_fold_tracks(fob.fob_f, m.seed, train_scores, n_rows, k);
    std::vector<double> grad_scores(buckets || folds ? train_scores.size() : 0, 0.0);
    ensure_row_major_bins(binned);

    MulticlassConstants constants = read_constants(m, k, n_rounds);
    const JitCatPairConfig jit = model_jit_catpair_config(m, true);
    constants.grow = class_grow_params(m, binned, jit, monotone);
    constants.main_effect_grow = main_effect_grow_params(m, constants.grow);
    // Class-major gradients exist only for multi-output trees.
    const uint64_t class_cells = m.multi_output_tree ? checked_matrix_entries(n_rows, k) : 0;
    std::vector<double> class_grad(class_cells, 0.0), class_hess(class_cells, 0.0);
    MulticlassRound state{m,     binned, labels,   train_scores, eval_scores, eval,   probs,
                          grad,  hess,   rng,      all_rows,     leaf_of,     outputs, class_grad, class_hess};
    state.buckets = buckets ? &*buckets : nullptr;
    state.folds = folds ? &*folds : nullptr;
    ClassTaskScratch task_scratch;
    state.task_scratch = &task_scratch;
    const StopSettings stop{m.early_stopping_rounds, m.verbose,
                            saturating_product(m.multiclass_trees_per_class, k)};
    MulticlassStopping stopping;
    const bool sweeps = m.refine_every != 0;
    const std::vector<double> sweep_start = sweeps ? train_scores : std::vector<double>{};
    state.sweep_start = sweep_start;
    uint64_t swept = 0;  // trees a sweep has refit
    SweptLeafState best_leaves;
    const bool keep_best = sweeps && eval != nullptr && m.early_stopping_rounds != 0 && !m.keep_all_trees;
    // Class weights so light that no class's hessian sum reaches the floor
    // on a child's twice over leave every tree one leaf: refused before
    // any round, on the first round's hessians in vectors of their own.
    if (n_rounds > 0 && m.class_weights.size() == k) {
        std::vector<double> first_probs(train_scores.size()), first_grad(n_rows), first_hess(n_rows), sums(k, 0.0);
        softmax_rows_tempered(train_scores, first_probs, n_rows, k, m.jensen_train_temp);
        const ClassTargets targets{k, m.label_smooth, m.class_weights};
        for (uint64_t c = 0; c < k; ++c) {
            class_gradients(targets, first_probs, labels, c, first_grad, first_hess);
            for (double h : first_hess) sums[c] += h;
        }
        if (std::string bad = class_floor_refusal(m, sums, n_rows); !bad.empty()) throw RefusedSetting(bad);
    }
    for (uint64_t r = 0; r < n_rounds; ++r) {
        platform::poll_stop();
        // Round start: the usage average the column samples read, then the
        // round's probabilities of the margins its gradients come from.
        recompute_feature_usage_ema(m.trees, m.diversity_penalty, m.diversity_decay, n_features,
                                    m.feature_usage_ema);
        softmax_rows_tempered(gradient_source(train_scores, state.buckets, state.folds, grad_scores), probs, n_rows,
                              k, m.jensen_train_temp);
        // Under fold-ordered boosting those feed the split search; the
        // leaves fit the model's own residual.
        if (folds) softmax_rows_tempered(train_scores, folds->plain_probs, n_rows, k, m.jensen_train_temp);
        // Path choice: multi-output trees first, then confused-pair trees,
        // else the per-class path.
        if (m.multi_output_tree) {
            class_major_gradients(state, constants);
            if (state.buckets)
                train_ordered_multi_output_round(state, constants, *state.buckets, r);
            else
                train_multi_output_round(state, constants, r);
        } else if (pair_rounds) {
            grow_pair_tree(state, constants, r);
        } else {
            grow_class_trees(state, constants, r);
        }
        if (folds) {
            const uint64_t moved_zero = end_fold_track_round(
                *folds, TrackGradients{constants.targets, labels, m.jensen_train_temp, probs});
            if (r < 3)
                for (uint64_t t = 0; t < moved_zero; ++t) report_track_divergence(*folds, train_scores, r);
        }
        // The sweep ends its round: the round's loss is that of the model
        // it leaves.
        if (sweeps && (r + 1) % m.refine_every == 0) {
            refine_sweep(state, constants);
            swept = m.trees.size();
        }
        if (eval) {
            const double loss = multiclass_log_loss(eval_scores, eval->y, eval_n, k);
            m.val_losses.push_back(loss);
            const bool stop_now = stopping.record(stop, loss, r);
            // Later sweeps change these trees: the best round's model is
            // the trees as they stood then.
            if (keep_best && stopping.best_rounds == r + 1) best_leaves.copy(m.trees);
            if (stop_now) break;
        }
    }
    // Margins past the finite range would make every prediction NaN.
    const StartMargins start{has_start ? *init_score : std::span<const double>(), k};
    if (std::string bad = non_finite_scores(m, train_scores, start); !bad.empty()) throw RefusedSetting(bad);
    finish_training(m, binned, labels, n_rows, k, eval != nullptr, stopping, stop, init_score,
                    keep_best ? &best_leaves : nullptr, std::min<uint64_t>(swept, m.trees.size()), start_move,
                    constants.loo.tree_scale);
}

}  // namespace korvane
