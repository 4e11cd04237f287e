#include "fit/fit_pipeline.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "boost/training_checks.hpp"
#include "data/bin_rows.hpp"
#include "data/bin_rule.hpp"
#include "data/binning.hpp"
#include "data/supervised_merge.hpp"
#include "features/auto_interactions.hpp"
#include "features/categorical_stats.hpp"
#include "features/cfe_followup.hpp"
#include "features/interaction_values.hpp"
#include "fit/setting_lengths.hpp"
#include "fit/train_entry.hpp"
#include "fit/virtual_feature_phase.hpp"
#include "multiclass/class_labels.hpp"
#include "platform/phase_timers.hpp"
#include "platform/stop.hpp"

namespace korvane {

namespace {

// Appends the statistic columns to the training bins with b0 quantile bins
// and returns copies of their edges (empty when there are none).
std::vector<std::vector<double>> append_statistic_columns(BinnedData& data,
                                                          const DerivedColumns& columns,
                                                          uint64_t b0) {
    if (columns.empty()) return {};
    append_quantile_columns(data, columns, b0);
    return {data.bin_edges.end() - static_cast<std::ptrdiff_t>(columns.size()), data.bin_edges.end()};
}

// Fold-evidence columns binned batch by batch as the fit hands them over,
// into bins reserved once for all of them, so that no batch's f64 values
// outlive its binning; returns copies of their edges.
std::vector<std::vector<double>> append_cfe_columns(KorvaneModel& m, BinnedData& data, const FitInputs& in,
                                                    uint64_t b0, std::span<const double> weights) {
    std::vector<std::vector<double>> edges;
    CfeColumnSink sink;
    sink.expect = [&](uint64_t count) { data.bin_indices.reserve(data.bin_indices.size() + count * data.n_rows); };
    sink.take = [&](DerivedColumns&& batch) {
        for (auto& e : append_statistic_columns(data, batch, b0)) edges.push_back(std::move(e));
    };
    fit_cfe_into(m, in.x, in.y, in.n_rows, in.n_features, sink, weights);
    return edges;
}

// Hash columns of new rows: a level training never saw is missing, as the
// prediction binners make it, so early stopping sees the routes prediction
// takes.
void append_hash_columns(std::vector<uint16_t>& bins, uint64_t n_rows, const DerivedColumns& columns,
                         const std::vector<std::vector<double>>& levels) {
    for (std::size_t c = 0; c < columns.size() && c < levels.size(); ++c)
        for (uint64_t r = 0; r < n_rows; ++r) bins.push_back(category_bin(columns[c][r], levels[c]));
}

}  // namespace

BinnedData bin_training_rows(const KorvaneModel& m, std::span<const double> x, uint64_t n_rows,
                             uint64_t n_features, std::span<const double> y, std::span<const double> weights) {
    const platform::PhaseTimer timer(platform::Phase::binning);
    const uint64_t b0 = base_bin_count(m.num_bins, n_rows);
    const uint64_t b = m.supervised_bins ? supervised_bin_count(m.num_bins, n_rows) : b0;
    BinnedData data = binned_data_new(x, n_rows, n_features, b, m.cat_features, m.max_cat_bins);
    if (m.supervised_bins && b > b0 && m.num_bins >= 4 && n_rows > 0)
        apply_supervised_merge(data, supervised_merge_targets(y.first(n_rows), m.task, weights), b0);
    data.split_pessimism = m.split_pessimism;
    data.cat_prototype_bins = m.cat_prototype_bins;
    data.cat_audit_strength = m.cat_audit_strength;
    data.split_contrast_penalty = m.split_contrast_penalty;
    data.signal_gate = m.signal_gate;
    return data;
}

EvalSet build_eval_set(const KorvaneModel& m, const BinnedData& data, uint64_t raw_width,
                       const DerivedEdges& derived, FitEvalRows rows, bool has_init_score) {
    const std::span<const double> x = rows.x;
    const uint64_t n = rows.n_rows;
    EvalSet e;
    e.n_rows = n;
    e.bins = bin_rows_feature_major(x, n, raw_width, data.bin_edges, data.is_categorical,
                                    data.cat_overflow, data.cat_demoted);
    // Derived columns take the training edges, never edges of their own, so
    // a bin number means the same in training and evaluation columns.
    if (!m.numeric_interaction_pairs.empty())
        append_binned_columns(e.bins, n,
                              pair_value_columns(m.numeric_interaction_pairs, x, n, raw_width, interaction_product),
                              m.numeric_interaction_edges);
    if (!m.categorical_interaction_pairs.empty())
        append_hash_columns(e.bins, n,
                            pair_value_columns(m.categorical_interaction_pairs, x, n, raw_width, interaction_hash),
                            m.categorical_interaction_edges);
    if (!derived.ctr.empty())
        append_binned_columns(e.bins, n, apply_ordered_ctr(m, x, n, raw_width), derived.ctr);
    if (!derived.cfe.empty())
        append_binned_columns(e.bins, n, apply_cfe(m, x, n, raw_width), derived.cfe);
    if (!derived.resid.empty())
        append_binned_columns(e.bins, n, apply_cfe_residual(m, x, n, raw_width), derived.resid);
    if (m.cat_lookup_smooth > 0.0)
        e.lookup_bins =
            bin_lookup_rows(x, n, raw_width, m.cat_features, data.bin_edges, data.cat_overflow, data.cat_demoted);
    // The raw rows stay only for the phases that read them: interaction
    // screening, the virtual-feature search, a vertical prior (whose
    // evaluation margins must start where prediction starts) and the checks
    // after the rounds (leaf-linear and soft-leaf tuning, the corrective
    // refit's audit), which must see what fit_binned's dataset gives them.
    const bool prior_possible =
        m.vertical_init && (m.task == "regression" || m.task == "binary") && !has_init_score;
    const bool checked_after_rounds = m.leaf_linear || m.soft_leaf_bandwidth != 0.0 || m.corrective_block_refit;
    if (m.auto_interactions || m.jit_ltso_enabled || prior_possible || checked_after_rounds)
        e.raw_x = std::move(rows.x);
    e.y = std::move(rows.y);
    return e;
}

void run_fit_pipeline(KorvaneModel& m, FitInputs in) {
    const uint64_t n_rows = in.n_rows, n_features = in.n_features;
    if (m.task == "multiclass")
        check_multiclass_room(m, in.y, {n_rows, in.eval ? in.eval->n_rows : 0, in.init_score.has_value(),
                                        in.eval_init_score.has_value()});
    if (std::string refused = multiclass_setting_refusal(m); !refused.empty()) throw RefusedSetting(refused);
    // Every pass that reads the labels weighs their rows as the rounds do.
    const std::span<const double> weights =
        in.sample_weight ? in.sample_weight->first(n_rows) : std::span<const double>();
    if (std::string refused = setting_length_refusal(m, n_features, in.y, weights); !refused.empty())
        throw RefusedSetting(refused);
    // 1. Training bins.
    BinnedData data = bin_training_rows(m, in.x, n_rows, n_features, in.y, weights);
    const uint64_t b0 = base_bin_count(m.num_bins, n_rows);
    platform::poll_stop();

    // 2-3. Interaction features: the lists always start empty.
    add_auto_interaction_features(m, data, in.x, in.y, n_rows, n_features, in.n_rounds, weights);
    platform::poll_stop();

    // 4-5. Categorical statistics, appended in this order.
    DerivedEdges derived;
    {
        const platform::PhaseTimer timer(platform::Phase::encoding);
        derived.ctr = append_statistic_columns(data, fit_ordered_ctr(m, in.x, in.y, n_rows, n_features, weights), b0);
        derived.cfe = append_cfe_columns(m, data, in, b0, weights);
    }
    platform::poll_stop();

    // 6-7. Categorical demotion and the residual rounds follow fold
    // evidence only; the residual tables start empty either way.
    {
        const platform::PhaseTimer timer(platform::Phase::encoding);
        demote_raw_categorical_columns(m, data, n_features);
        derived.resid =
            append_statistic_columns(data, fit_cfe_residual(m, data, in.x, in.y, n_rows, n_features, weights), b0);
    }
    platform::poll_stop();

    // 8. Evaluation rows, binned before the virtual-feature search.
    std::optional<EvalSet> eval;
    if (in.eval)
        eval = build_eval_set(m, data, n_features, derived, std::move(*in.eval), in.init_score.has_value());
    platform::poll_stop();

    // 9. Virtual features: the last columns of both matrices.
    add_virtual_features(m, data, in.x, in.y, n_rows, n_features, eval ? &*eval : nullptr, weights);
    platform::poll_stop();

    // 10. The model now describes these bins; the rounds start afresh.
    m.n_features = data.n_features;
    m.trees.clear();
    m.tree_in_sample.clear();
    m.vertical_prior = VerticalPrior{};

    // 11-14. Base scores, starting margins, rounds, bins into the model.
    const TrainingRows rows{in.y.first(n_rows), in.sample_weight, in.init_score, eval ? &*eval : nullptr,
                            in.eval_init_score};
    train_from_bins(m, std::move(data), rows, in.x, n_features, in.n_rounds);
}

}  // namespace korvane
