#include "boost/round_trees.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "boost/bagging_temperature.hpp"
#include "boost/base_scores.hpp"
#include "boost/cyclic_schedule.hpp"
#include "boost/dominant_feature.hpp"
#include "boost/expert_admission.hpp"
#include "boost/fold_ordered.hpp"
#include "boost/goss.hpp"
#include "boost/in_sample_set.hpp"
#include "boost/leaf_steps.hpp"
#include "boost/negative_correlation.hpp"
#include "boost/round_tree_tasks.hpp"
#include "boost/row_samplers.hpp"
#include "boost/score_column.hpp"
#include "boost/tree_feature_choice.hpp"
#include "boost/tree_growth.hpp"
#include "platform/phase_timers.hpp"
#include "split/feature_pressure.hpp"

namespace korvane {

namespace {

TreeGrowInputs grow_inputs(const RoundState& st) {
    return TreeGrowInputs{st.model,         st.data,      st.split_targets.grad(), st.split_targets.hess(),
                          st.gradients,     st.hessians,  st.monotone,
                          st.split_settings.transform,
                          residual_focus_active(st.split_settings.focus) || !st.split_settings.row_scale.empty(),
                          st.folds != nullptr || !st.blend_grad.empty()};
}

// The trees of a round of k >= 2 trees as parallel tasks, finished in task order.
void build_batch_round(RoundState& st, const RoundSettings& round, uint64_t count,
                       std::optional<uint64_t> main_effect) {
    const KorvaneModel& m = st.model;
    // Without sampling every task takes all rows in order, the list the
    // score updates recognise, and nothing is drawn.
    const RowSampling sampling = row_sampling(m);
    std::vector<std::vector<uint32_t>> samples;
    if (!samples_all_rows(sampling)) samples = sample_rows_for_round(sampling, st.rng, st.all_rows.size(), count);
    std::vector<uint64_t> seeds(count);
    for (uint64_t& s : seeds) s = st.rng.next_u64();
    const TreeGrowInputs grow = grow_inputs(st);
    std::vector<uint64_t> cyclic_order;
    if (m.cyclic_features && m.adaptive_cyclic_order && st.data.n_features > 0)
        cyclic_order = adaptive_cyclic_order(
            feature_pressures(st.data, grow.split_grad, grow.split_hess, m.split_pessimism, round.lambda));
    if (st.task_histograms.size() < count) st.task_histograms.resize(count);
    const std::span<HistogramPool> kept = std::span<HistogramPool>(st.task_histograms).first(count);
    const RoundTasks tasks{grow, round, count, main_effect, cyclic_order, samples, st.all_rows, kept, st.view_turns};
    std::vector<RoundTreeResult> results;
    {
        const platform::PhaseTimer timer(platform::Phase::round_tasks);
        results = par_build_round_trees(tasks, seeds);
    }
    st.view_turns += view_turns_taken(tasks, count);
    // Each of the round's trees counts 1 / count, scaled with the post-steps.
    const double tree_factor = count > 1 ? 1.0 / double(count) : 1.0;
    for (uint64_t i = 0; i < results.size(); ++i) {
        RoundTreeResult& r = results[i];
        finish_round_tree(st, round, r.tree, tree_factor, r.growing(), r.part.honest_rows, r.row_leaf, r.refit_moved,
                          &r.grown);
        // A task that knows its in-bag rows keeps them for refinement,
        // which leaves them out of the tree's refit.
        if (m.n_refine != 0 && (st.oos || r.out_of_bag_honest))
            st.model.tree_in_sample.push_back(in_sample_bits(r.sampled, st.all_rows.size()));
        append_round_tree(st, round, std::move(r.tree), tree_factor, r.sampled);
    }
}

// The trees of a round one after another: each sees the trees before it.
void build_sequential_round(RoundState& st, const RoundSettings& round, RoundTreeCount plan,
                            std::optional<uint64_t> main_effect) {
    KorvaneModel& m = st.model;
    const uint64_t n_rows = st.all_rows.size();
    const uint64_t count = plan.count;
    const double tree_factor = count > 1 ? 1.0 / double(count) : 1.0;
    const bool bagging = m.bagging_temperature > 0.0;
    RoundFeatureChoice features(feature_choice_settings(m),
                                RoundFeatureInputs{&st.data, st.gradients, st.hessians, round.lambda,
                                                   round.round, count, plan.negative_correlation, main_effect,
                                                   st.view_turns});

    const RowSampling sampling = row_sampling(m);
    const bool goss = goss_applies(m, count);
    std::vector<std::vector<uint32_t>> samples;
    if (count >= 2) samples = sample_rows_for_round(sampling, st.rng, n_rows, count);
    for (uint64_t t = 0; t < count; ++t) {
        std::vector<uint32_t> drawn;
        std::span<const uint32_t> sampled = st.all_rows;  // rate 1 without bootstrap: no draws
        if (goss) {
            drawn = goss_select(goss_settings(m), round.round, round.n_rounds, st.rng, st.gradients,
                                st.hessians, st.goss_scratch);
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
        const TreeSettings ts = tree_settings(m, round, std::move(*chosen));
        const bool expert_split = expert_leaf_admission_enabled(m, st.data.is_categorical) && !bagging && !goss;
        const TreeRows rows = partition_round_tree(grow_inputs(st), round, t, ts, sampled, expert_split, st.rng);
        if (rows.part.form == PartitionForm::HonestOutOfBag && m.n_refine != 0)
            m.tree_in_sample.push_back(in_sample_bits(sampled, n_rows));
        if (bagging) {
            // The weights stay in the round's vectors for the later trees.
            apply_bagging_weights(m.bagging_temperature, st.rng, rows.growing(), st.gradients, st.hessians,
                                  st.blend_grad, st.blend_hess);
            features.gradients_changed();
        }
        // The split targets follow the vectors as this tree finds them: after
        // bagging weights, GOSS, or an earlier tree's blend or regradient.
        if (t > 0 || bagging || goss) form_split_targets(st);
        TreeGrowInputs grow = grow_inputs(st);
        if (bagging && m.honest)
            grow.regradient = HonestRegradient{round.gradients, st.train_scores, st.gradients, st.hessians};
        GrownTree grown = grow_round_tree(grow, ts, rows, false, st.rng.next_u64());
        // The recomputed vectors, free of the bagging weights, serve the
        // later trees of the round (and their split search, in place of the
        // blend's, which they replace).
        if (grow.regradient.loss) {
            features.gradients_changed();
            st.drop_blend();
        }
        DecisionTree& tree = grown.tree;
        if (rows.part.form == PartitionForm::ExpertCalibration)
            admit_expert_leaves(tree, st.data, expert_settings(m), st.gradients, st.hessians, st.train_scores,
                                st.y, rows.growing(), rows.part.calibration_rows);
        finish_round_tree(st, round, tree, tree_factor, sampled, rows.part.honest_rows, grown.row_leaf,
                          grown.refit_moved, &grown.grown);
        if (plan.negative_correlation && t + 1 < count) {
            negative_correlation_blend(m.ncl_lambda, *round.gradients, st.train_scores, st.gradients,
                                       st.hessians);
            features.gradients_changed();
            st.drop_blend();
        }
        // GOSS keeps the rows with the largest gradients, so the rows it
        // leaves out are no random sample of the tree's rows: extrapolating
        // their out-of-sample sums drove the blended gradients away from the
        // fit. The tree therefore counts every row as in its sample.
        append_round_tree(st, round, std::move(tree), tree_factor, goss ? std::span<const uint32_t>(st.all_rows) : sampled);
    }
    st.view_turns = features.view_turn();
}

}  // namespace

RoundTreeCount round_tree_count(const KorvaneModel& m, const BinnedData& data, std::span<const double> split_grad,
                                std::span<const double> split_hess, double lambda) {
    RoundTreeCount out;
    const uint64_t configured = trees_per_round(m, data.n_features);
    out.count = configured;
    if (configured >= 2 && m.ncl_lambda > 0.0 && data.n_features >= 2)
        out.count = negative_correlation_count(
            feature_pressures(data, split_grad, split_hess, m.split_pessimism, lambda), configured);
    out.negative_correlation = m.ncl_lambda > 0.0 && out.count > 1;
    return out;
}

void form_split_targets(RoundState& st) {
    if (st.folds)
        st.split_targets.form(st.split_settings, st.folds->growth_grad(), st.folds->growth_hess(), st.y);
    else if (!st.blend_grad.empty())
        st.split_targets.form(st.split_settings, st.blend_grad, st.blend_hess, st.y);
    else
        st.split_targets.form(st.split_settings, st.gradients, st.hessians, st.y);
}

void build_round_trees(RoundState& st, const RoundSettings& round) {
    KorvaneModel& m = st.model;
    const uint64_t n_columns = st.data.n_features;
    const RoundTreeCount plan =
        round_tree_count(m, st.data, st.split_targets.grad(), st.split_targets.hess(), round.lambda);

    // Every m-th round, the first tree may go to a clearly dominant feature:
    // judged on what the round's splits see, and never the score column,
    // which only routes on the running ensemble score.
    std::optional<uint64_t> main_effect;
    if (!m.cyclic_features && n_columns > 0 && m.main_effect_interval != 0 &&
        (round.round + 1) % m.main_effect_interval == 0)
        main_effect = pick_main_effect_feature(st.data, st.split_targets.grad(), st.split_targets.hess(),
                                               st.score_column != nullptr,
                                               st.score_column ? st.score_column->column() : 0, m.gamma,
                                               m.split_pessimism, round.lambda);
    if (plan.count > 1 && !(m.bagging_temperature > 0.0) && !plan.negative_correlation)
        build_batch_round(st, round, plan.count, main_effect);
    else
        build_sequential_round(st, round, plan, main_effect);
}

}  // namespace korvane
