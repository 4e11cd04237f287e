#include "boost/boosting_loop.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "boost/base_scores.hpp"
#include "boost/dart.hpp"
#include "boost/eval_metrics.hpp"
#include "boost/feature_usage.hpp"
#include "boost/fold_ordered.hpp"
#include "boost/out_of_sample.hpp"
#include "boost/score_column.hpp"
#include "boost/tree_growth.hpp"
#include "boost/sibling_correction.hpp"
#include "boost/gradient_shaping.hpp"
#include "boost/gradients.hpp"
#include "boost/phase_schedule.hpp"
#include "boost/post_fit_passes.hpp"
#include "boost/refine_sweep.hpp"
#include "boost/round_gradients.hpp"
#include "boost/round_trees.hpp"
#include "boost/split_targets.hpp"
#include "boost/start_level.hpp"
#include "boost/training_checks.hpp"
#include "data/binned_data.hpp"
#include "data/binning.hpp"
#include "grow/compact_rows.hpp"
#include "grow/kept_histograms.hpp"
#include "platform/parallel.hpp"
#include "platform/rng.hpp"
#include "platform/stderr_log.hpp"
#include "platform/stop.hpp"
#include "predict/vertical_prior.hpp"

namespace korvane {

namespace {

// Starting value of the best evaluation loss: the largest finite f64, so
// that the first finite loss improves on it.
constexpr double kInitialBestLoss = std::numeric_limits<double>::max();

constexpr uint64_t kTreeReserveCap = 1u << 16;

// The out-of-sample loss is tracked once the model holds this many trees.
constexpr uint64_t kMinTrackedTrees = 5;

// Fresh row vectors at or above this many bytes in all have their pages
// first touched by the pool: 200k rows make some 1,400 page faults, about
// 2 ms on the calling thread, more than a region costs.
constexpr std::size_t kTouchedMinBytes = std::size_t{1} << 20;
// Bytes a task touches: 64 pages.
constexpr std::size_t kTouchChunkBytes = std::size_t{256} << 10;
constexpr std::size_t kPageBytes = 4096;

// Reserves room for n elements in each (empty) vector and, when the pool has
// several threads, first-touches the new pages of all of them in one
// parallel region, so the fills that follow meet resident pages.
template <class... Vectors>
void reserve_touched(std::size_t n, Vectors&... vectors) {
    (vectors.reserve(n), ...);
    const std::array<std::span<unsigned char>, sizeof...(Vectors)> buffers{std::span<unsigned char>(
        reinterpret_cast<unsigned char*>(vectors.data()), n * sizeof(typename Vectors::value_type))...};
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    if (total < kTouchedMinBytes || platform::current_threads() <= 1) return;
    platform::parallel_for(0, total, kTouchChunkBytes, [&](std::size_t lo, std::size_t hi) {
        // [lo, hi) of the buffers laid end to end: writes a page apart and
        // the last byte reach every page of it.
        std::size_t base = 0;
        for (const auto& b : buffers) {
            const std::size_t from = std::max(lo, base), to = std::min(hi, base + b.size());
            if (from < to) {
                for (std::size_t i = from; i < to; i += kPageBytes) b[i - base] = 0;
                b[to - 1 - base] = 0;
            }
            base += b.size();
        }
    });
}

// The rank-mix and focusing schedules, written into the model for round r
// (compute_gradients reads them from there).
struct SavedSchedules {
    double rank_mix_alpha, rank_mix_start_frac, binary_focus_gamma, binary_focus_end_frac;

    explicit SavedSchedules(const KorvaneModel& m)
        : rank_mix_alpha(m.rank_mix_alpha),
          rank_mix_start_frac(m.rank_mix_start_frac),
          binary_focus_gamma(m.binary_focus_gamma),
          binary_focus_end_frac(m.binary_focus_end_frac) {}

    void apply(KorvaneModel& m, uint64_t round, uint64_t n_rounds) const {
        double f = double(round) / double(n_rounds);
        bool binary = m.task == "binary";
        if (rank_mix_alpha > 0.0 && binary)
            m.rank_mix_alpha = (f + 1e-12 < rank_mix_start_frac) ? 0.0 : rank_mix_alpha;
        if (binary_focus_gamma > 0.0 && binary)
            m.binary_focus_gamma =
                (binary_focus_end_frac > 0.0 && f + 1e-12 >= binary_focus_end_frac) ? 0.0
                                                                                     : binary_focus_gamma;
    }

    void restore(KorvaneModel& m) const {
        m.rank_mix_alpha = rank_mix_alpha;
        m.binary_focus_gamma = binary_focus_gamma;
    }
};

RefineSweepSettings refine_sweep_settings(const KorvaneModel& m, std::span<const double> tree_shares) {
    // Ordered boosting shrinks the refitted leaves by their counts as it
    // does the new ones.
    return RefineSweepSettings{m.learning_rate, m.lambda_reg, m.l1_reg, m.refine_alpha,
                               ordered_count_shrink(m.ordered_boost, m.prob_avg, m.task), m.task == "poisson",
                               m.dart_tree_weights, tree_shares, m.monotone_constraints};
}

double round_lambda(const KorvaneModel& m, uint64_t round, uint64_t n_rounds) {
    if (n_rounds != 1 && m.lambda_schedule > 0.0)
        return m.lambda_reg * (1.0 + m.lambda_schedule * double(round) / double(n_rounds - 1));
    return m.lambda_reg;
}

// Evaluation bookkeeping and the stopping rule.
struct EarlyStopping {
    double best_loss = kInitialBestLoss;
    uint64_t best_trees = 0;
    uint64_t rounds_since_best = 0;
    bool improved = false;
    std::vector<double> best_weights;  // tree weights when best_loss was reached
    // With the refinement sweep, which refits earlier trees in later
    // rounds: their leaf state when best_loss was reached.
    bool keep_leaf_state = false;
    std::vector<TreeLeafState> best_leaves;

    // Records the loss of round r; returns true when training stops.
    bool record(KorvaneModel& m, double loss, uint64_t round) {
        m.val_losses.push_back(loss);
        bool stop = false;
        if (loss < best_loss) {  // a NaN never improves
            best_loss = loss;
            best_trees = m.trees.size();
            rounds_since_best = 0;
            improved = true;
            best_weights = m.dart_tree_weights;
            if (keep_leaf_state) best_leaves = copy_leaf_state(m.trees);
        } else {
            ++rounds_since_best;
            stop = m.early_stopping_rounds > 0 && rounds_since_best >= m.early_stopping_rounds;
        }
        if (m.verbose > 0 && (round == 0 || (round + 1) % m.verbose == 0 || stop))
            platform::write_stderr_line(round_line(round + 1, loss, best_loss, best_trees));
        if (stop && m.verbose > 0)
            platform::write_stderr_line(early_stopping_line(round + 1, best_trees));
        return stop;
    }
};

// Keeps the trees of the best round. Only a fit in which some round
// improved is cut, so a fit whose losses are all NaN keeps its trees; the
// tree weights go back to their values at the best round with them.
void cut_to_best_round(KorvaneModel& m, const EarlyStopping& es, bool has_eval) {
    if (!has_eval || m.early_stopping_rounds == 0 || m.keep_all_trees || !es.improved) return;
    if (m.trees.size() <= es.best_trees) return;
    m.trees.resize(es.best_trees);
    if (!m.tree_in_sample.empty() && m.tree_in_sample.size() >= es.best_trees)
        m.tree_in_sample.resize(es.best_trees);
    m.dart_tree_weights = es.best_weights;
    if (es.keep_leaf_state) restore_leaf_state(m.trees, es.best_leaves);
}

std::vector<double> starting_eval_scores(const KorvaneModel& m, const EvalSet* eval, uint64_t n_raw,
                                         std::optional<std::span<const double>> eval_init_score) {
    if (!eval) return {};
    if (eval_init_score && eval_init_score->size() == eval->n_rows)
        return std::vector<double>(eval_init_score->begin(), eval_init_score->end());
    // Evaluation rows start where prediction starts: at the prior's margin
    // when one is in force and their raw rows were kept.
    if (!eval_init_score && !m.vertical_prior.effects.empty() && !eval->raw_x.empty() &&
        eval->raw_x.size() == eval->n_rows * n_raw) {
        std::vector<double> s(eval->n_rows);
        const std::span<const double> raw(eval->raw_x);
        for (uint64_t j = 0; j < eval->n_rows; ++j)
            s[j] = vertical_prior_margin(m.vertical_prior, raw.subspan(j * n_raw, n_raw));
        return s;
    }
    return std::vector<double>(eval->n_rows, m.base_score);
}

}  // namespace

std::string round_line(uint64_t round_number, double loss, double best_loss, uint64_t best_trees) {
    std::string s;
    s.append("[").append(platform::format_u64(round_number)).append("]\tvalid-loss=");
    s.append(platform::format_fixed6(loss)).append("\tbest=").append(platform::format_fixed6(best_loss));
    s.append("\tbest_trees=").append(platform::format_u64(best_trees));
    return s;
}

std::string early_stopping_line(uint64_t round_number, uint64_t best_trees) {
    std::string s("early stopping at round ");
    s.append(platform::format_u64(round_number)).append(", best_trees=");
    s.append(platform::format_u64(best_trees));
    return s;
}

uint64_t tree_reserve_hint(uint64_t n_rounds) { return std::min(n_rounds, kTreeReserveCap); }

uint64_t leaf_budget(uint64_t max_leaves, uint64_t max_depth) {
    if (max_leaves != 0) return max_leaves;
    return max_depth >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << max_depth);
}

double train_single_output(KorvaneModel& model, BinnedData& data, const TrainingRows& rows,
                           uint64_t n_features, uint64_t n_rounds, std::span<const double> raw_x,
                           uint64_t n_raw, std::vector<double>* round_margins, WideRows wide) {
    std::span<const double> y = rows.y;
    const uint64_t n_rows = rows.n_rows();
    const EvalSet* eval = rows.eval;
    std::optional<std::span<const double>> init_score = rows.margins, eval_init_score = rows.eval_margins;
    const std::optional<std::span<const double>> sample_weight = rows.weights;
    if (std::string bad = non_finite_setting(model); !bad.empty()) throw RefusedSetting(bad);
    if (n_rows == 0) throw std::invalid_argument("cannot train on zero rows");
    if (y.size() < n_rows || data.n_rows != n_rows || n_features > data.n_features ||
        (init_score && init_score->size() < n_rows) ||
        (sample_weight && sample_weight->size() < n_rows))
        throw std::out_of_range("train_single_output: inputs shorter than the training rows");
    if (eval && !eval_set_covers(*eval, data))
        throw std::out_of_range("train_single_output: evaluation rows do not cover the columns");
    y = y.first(n_rows);

    // The caller's margins moved to their level when the trees must not
    // carry it; the move goes into the first tree after the post-fit passes.
    MovedStart moved;
    const RoundGradientInputs start_loss{model_gradient_settings(model), y, sample_weight};
    if (init_score)
        moved = move_start_to_level(model, start_loss, init_score->first(n_rows), eval_init_score);
    else
        model.base_score += base_score_level(model, start_loss);
    if (moved.level != 0.0) {
        init_score = std::span<const double>(moved.train);
        if (eval_init_score) eval_init_score = std::span<const double>(moved.eval);
    }

    // Set-up.
    std::vector<double> train_scores, gradients, hessians;
    std::vector<uint32_t> all_rows;
    reserve_touched(n_rows, train_scores, gradients, hessians, all_rows);
    if (init_score)
        train_scores.assign(init_score->begin(), init_score->begin() + n_rows);
    else
        train_scores.assign(n_rows, model.base_score);
    gradients.assign(n_rows, 0.0);
    hessians.assign(n_rows, 0.0);
    all_rows.resize(n_rows);
    std::iota(all_rows.begin(), all_rows.end(), 0u);
    model.trees.reserve(model.trees.size() + tree_reserve_hint(n_rounds));
    model.dart_tree_weights.clear();
    platform::Rng rng(model.seed);
    std::vector<double> eval_scores = starting_eval_scores(model, eval, n_raw, eval_init_score);
    std::vector<PhaseEntry> phases = parse_phase_schedule(model.phase_schedule, model.max_depth);
    const SavedSchedules saved(model);

    GradientShaping shaping(gradient_shaping_settings(model), n_rows,
                            sample_weight ? sample_weight->first(n_rows) : std::span<const double>());
    std::optional<DartState> dart;
    if (model.dart_rate > 0.0) dart.emplace(model.dart_rate, model.learning_rate);
    SplitTargetSettings split_settings = split_target_settings(model, sample_weight);
    split_settings.row_scale = shaping.split_scale();
    SplitTargets split_targets;
    std::optional<OutOfSample> oos;
    if (out_of_sample_active(model.ordered_boost, model.subsample_rate)) oos.emplace(train_scores, init_score.has_value(), sample_weight);
    std::vector<double> blend_gradients(oos ? n_rows : 0), blend_hessians(oos ? n_rows : 0);
    std::vector<std::vector<uint64_t>> round_in_sample;
    const FoldOrderedSettings fold_settings{model.fold_ordered, model.task, oos.has_value(), model.ncl_lambda,
                                            model.dart_rate};
    std::optional<FoldOrdered> folds;
    if (const uint64_t k = fold_count(fold_settings, n_rows); k != 0) folds.emplace(k, model.seed, train_scores);
    std::optional<FoldOrdered> score_blocks;
    std::optional<ScoreColumn> score_column;
    if (score_column_active(model, data)) {
        if (!folds) score_blocks.emplace(std::min<uint64_t>(kScoreColumnFolds, std::max<uint64_t>(n_rows, 1)),
                                         model.seed, train_scores);
        // The leave-one-out update keeps each row's own gradient out of its
        // training score, so the column keeps the prediction margins.
        const bool loo = updates_leave_one_out(model, data);
        score_column.emplace(data, folds ? *folds : *score_blocks, model.num_bins,
                             loo ? std::span<const double>(train_scores) : std::span<const double>());
    }
    const uint64_t n_features_eff = data.n_features;
    std::vector<int8_t> monotone(model.monotone_constraints.begin(), model.monotone_constraints.end());
    if (monotone.size() < n_features_eff) monotone.resize(n_features_eff, 0);
    ensure_row_major_bins(data);
    const bool sibling = sibling_correction_active(model, trees_per_round(model, data.n_features));

    RoundState state{model,    data,     y,        train_scores,   eval_scores,   eval,
                     gradients, hessians, rng,     all_rows,       monotone,      split_settings,
                     split_targets, dart ? &*dart : nullptr};
    state.folds = folds ? &*folds : nullptr;
    state.oos = oos ? &*oos : nullptr;
    state.round_in_sample = oos ? &round_in_sample : nullptr;
    state.score_column = score_column ? &*score_column : nullptr;
    state.score_blocks = score_blocks ? &*score_blocks : nullptr;
    state.count_shrink = ordered_count_shrink(model.ordered_boost, model.prob_avg, model.task);
    // Trees the model holds already count whole.
    std::vector<double> tree_shares(model.trees.size(), 1.0);
    state.tree_shares = &tree_shares;
    const KeptHistogramScope kept_histograms;
    const CompactRowsScope kept_row_copies;
    EarlyStopping es;
    es.keep_leaf_state = model.refine_every != 0;
    // A fit the floor on the hessian sums would leave one value, on the
    // rows or on those each tree holds out, is refused before any round,
    // on the first round's hessians (the vectors then zeroed again, as the
    // rounds expect them). Only from the base score: from a caller's
    // margins the hessians grow as the margins move, and later trees may
    // split where the first cannot.
    if (n_rounds > 0 && !init_score) {
        compute_round_gradients(start_loss, train_scores, gradients, hessians);
        const std::span<const double> w = sample_weight ? sample_weight->first(n_rows) : std::span<const double>();
        if (std::string bad = held_out_floor_refusal(model, data, y, hessians, w); !bad.empty())
            throw RefusedSetting(bad);
        std::fill(gradients.begin(), gradients.end(), 0.0);
        std::fill(hessians.begin(), hessians.end(), 0.0);
    }
    for (uint64_t r = 0; r < n_rounds; ++r) {
        platform::poll_stop();
        if (score_column) score_column->refresh();
        saved.apply(model, r, n_rounds);
        const uint64_t first_tree = model.trees.size();
        std::optional<SiblingCorrection> sibling_round;
        if (sibling) sibling_round.emplace(model, train_scores, eval_scores);
        round_in_sample.clear();
        // The usage average counts the columns handed in, not a score column.
        recompute_feature_usage_ema(model.trees, model.diversity_penalty, model.diversity_decay,
                                    n_features, model.feature_usage_ema);
        const RoundGradientInputs round_gradients{model_gradient_settings(model), y, sample_weight};
        RoundSettings round{r, n_rounds, phase_depth(phases, r, n_rounds, model.max_depth),
                            round_lambda(model, r, n_rounds), 1.0, oos ? oos->leaf_shrink() : 1.0,
                            &round_gradients};
        if (folds) {
            // The split search sees each row's gradient at its own-fold
            // score; the round's own vectors, which the leaves and with them
            // the scores fit, are the model's residual at train_scores.
            compute_round_gradients(round_gradients, folds->own_fold_scores(), gradients, hessians);
            shaping.focus(gradients, hessians);
            folds->keep_growth(gradients, hessians);
        }
        // The drop draws read no gradient: with nothing shaping the vectors
        // and none taken from other scores, the draw comes first and one pass
        // makes the gradients of the reduced scores, the ones a drop would
        // recompute.
        const bool drop_first = dart && !oos && !folds && shaping.shapes_nothing();
        if (drop_first) round.dart_weight = dart->drop(rng, model.dart_tree_weights, train_scores);
        state.drop_blend();
        if (oos) {
            const std::span<const double> blend = oos->blend_scores(train_scores, model.trees.size(), r, n_rounds);
            if (!blend.empty()) {
                // The split search sees each row's gradient at its blended
                // score; the leaves, and with them the training scores, fit
                // the model's residual at train_scores. Leaves fitted to the
                // blend drive the blend onto the labels, so the training
                // scores make up for the out-of-sample error, amplified by
                // w / (1 - w) as the ramp brings w towards 1.
                compute_round_gradients(round_gradients, blend, blend_gradients, blend_hessians);
                shaping.focus(blend_gradients, blend_hessians);
                state.blend_grad = blend_gradients;
                state.blend_hess = blend_hessians;
            }
        }
        compute_round_gradients(round_gradients, train_scores, gradients, hessians);
        shaping.shape(r, model.trees, data, gradients, hessians);
        if (dart && !drop_first) {
            round.dart_weight = dart->drop(rng, model.dart_tree_weights, train_scores);
            // Fresh gradients of the reduced scores; the shaping before the
            // drop is not redone, and the blend, taken before it, is dropped.
            if (dart->dropped_any()) {
                compute_round_gradients(round_gradients, train_scores, gradients, hessians);
                state.drop_blend();
            }
        }
        shaping.focus(gradients, hessians);
        form_split_targets(state);
        build_round_trees(state, round);
        if (dart) dart->restore(model.dart_tree_weights, train_scores, eval_scores);
        if (sibling_round) {
            const std::vector<double> factors = sibling_round->finish(
                model, data, y, eval, train_scores, eval_scores, oos ? &*oos : nullptr, round_in_sample);
            if (folds) folds->rescale_round(factors);
            if (score_blocks) score_blocks->rescale_round(factors);
        }
        if (folds) folds->end_round(round_gradients);
        if (score_blocks) score_blocks->end_round(round_gradients);
        shaping.end_round(first_tree, model.trees.size());
        // A sweep belongs to the round that ends with it: the round's
        // evaluation loss is that of the refitted trees, the model as it
        // stands once the round is over.
        if (model.refine_every != 0 && (r + 1) % model.refine_every == 0) {
            const SweepEvalRows sweep_eval =
                eval ? SweepEvalRows{eval->bins, eval->lookup_bins, eval->n_rows, eval_scores} : SweepEvalRows{};
            run_refine_sweep(model.trees, data, round_gradients, train_scores, gradients, hessians, all_rows,
                             refine_sweep_settings(model, tree_shares), eval ? &sweep_eval : nullptr);
            // Later drops take the trees out at their refit outputs.
            if (dart) dart->refresh_trees(model.trees, data, eval);
        }
        if (eval) {
            double loss = eval_loss(EvalLossSettings{model.task, model.eval_metric}, eval->y,
                                    eval_scores, eval->n_rows);
            if (es.record(model, loss, r)) break;
        }
        if (oos && oos->tracking() && model.trees.size() >= kMinTrackedTrees)
            oos->track(y, TrackedLossSettings{model.task, model.huber_delta}, model.trees.size());
    }

    // After the rounds. Scores past the finite range mean a model whose
    // every later prediction is NaN or infinite: refuse it.
    saved.restore(model);
    if (round_margins) round_margins->assign(train_scores.begin(), train_scores.end());
    const StartMargins start{init_score ? init_score->first(n_rows) : std::span<const double>()};
    if (std::string bad = non_finite_scores(model, train_scores, start); !bad.empty()) throw RefusedSetting(bad);
    model.best_round = es.best_trees;
    cut_to_best_round(model, es, eval != nullptr);
    // The passes after the rounds start from the margins the rounds started from.
    run_post_fit_passes(model, PostFitInputs{data, rows.starting_from(init_score, eval_init_score), raw_x, n_raw,
                                             tree_shares, wide});
    // With no tree to hold it (no rounds) the model predicts from the
    // caller's margins, as a fit of no rounds does.
    if (moved.level == 0.0 || corrective_refit_follows(model)) return moved.level;
    hand_level_to_trees(model, moved.level);
    return 0.0;
}

}  // namespace korvane
