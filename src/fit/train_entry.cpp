/*
 * Takes a configured model and its bins through a whole fit. fit_binned_in_pool refuses bad
 * settings and clears the fitted state; train_from_bins then sets the base scores, picks the
 * starting margins, runs the multiclass or the single-output rounds, and checks the losses and
 * outputs. The model is changed in place along the way, so a refusal thrown after the rounds
 * leaves it already trained.
 */
#include "fit/train_entry.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "boost/base_scores.hpp"
#include "boost/boosting_loop.hpp"
#include "boost/start_level.hpp"
#include "boost/training_checks.hpp"
#include "features/vertical_prior_fit.hpp"
#include "fit/corrective_refit.hpp"
#include "fit/setting_lengths.hpp"
#include "fit/soft_tuning_rows.hpp"
#include "fit/training_outputs.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/train_multiclass.hpp"

namespace korvane {

void train_from_bins(KorvaneModel& model, BinnedData data, const TrainingRows& rows,
                     std::span<const double> raw_x, uint64_t n_raw, uint64_t n_rounds) {
    const uint64_t n_rows = rows.n_rows();
    const EvalSet* eval = rows.eval;
    if (model.task == "multiclass")
        check_multiclass_room(model, rows.y, {n_rows, eval ? eval->n_rows : 0, rows.margins.has_value(),
                                              rows.eval_margins.has_value()});
    if (rows.weights) {
        if (rows.weights->size() != n_rows) throw std::out_of_range("train_from_bins: one weight per row expected");
        if (std::string bad = sample_weight_refusal(*rows.weights); !bad.empty()) throw RefusedSetting(bad);
    }
    set_base_scores(model, rows);

    // Starting margins: a caller's init_score, else the vertical prior
    // (which fits only for "binary" and "regression" with vertical_init).
    TrainingRows start = rows;
    // Lives until the function ends because start.margins is only a span over it.
    std::optional<std::vector<double>> prior_margins;
    model.vertical_prior = VerticalPrior{};
    if (!rows.margins && (prior_margins = fit_vertical_prior(model, raw_x, n_raw, rows)))
        start.margins = std::span<const double>(*prior_margins);

    if (model.task == "multiclass") {
        // Multiclass rounds take the caller's margins and no weights (the
        // training methods refuse weights first).
        if (rows.weights) throw RefusedSetting(MULTICLASS_SAMPLE_WEIGHT);
        train_multiclass(model, data, rows.y, n_rows, data.n_features, n_rounds, eval, rows.margins,
                         rows.eval_margins);
    } else {
        const SoftTuningRows wide = soft_tuning_rows(model, raw_x, n_rows, n_raw, eval);
        const double level =
            train_single_output(model, data, start, data.n_features, n_rounds, raw_x, n_raw, nullptr, wide.view());
        // The refit weighs the trees from the margins they were grown on:
        // the caller's, moved by the level the trees are still to take.
        MovedStart moved;
        TrainingRows refit = start;
        if (level != 0.0 && start.margins) {
            // `moved` owns the shifted margins and is declared outside this block, since `refit`
            // keeps spans over them until the refit has run.
            moved = shifted_start(level, *start.margins, start.eval_margins);
            refit = start.starting_from(std::span<const double>(moved.train),
                                        start.eval_margins ? std::optional(std::span<const double>(moved.eval))
                                                           : std::nullopt);
        }
        run_corrective_block_refit(model, data, raw_x, n_raw, refit);
        // Comes after the refit: with starting margins the refit's rows already carry the level,
        // and trees that held it too would count it twice.
        if (level != 0.0) hand_level_to_trees(model, level);
    }
    EvalStart eval_start;
    eval_start.task = model.task;
    eval_start.level = model.base_score;
    if (eval && rows.eval_margins && model.task != "multiclass") {
        eval_start.y = eval->y;
        eval_start.margins = *rows.eval_margins;
    }
    if (std::string bad = infinite_validation_loss(model.val_losses, eval_start); !bad.empty())
        throw RefusedSetting(bad);
    // The rounds and the refit read `data`, so it is given away only now, and before the output
    // check, which expects the model to hold its bins.
    model.binned = std::move(data);
    // The first margins are the caller's alone, the second those the rounds started from; a
    // vertical prior therefore shows up only in the second.
    check_training_outputs(model, raw_x, n_rows, n_raw, rows.margins,
                           model.task == "multiclass" ? rows.margins : start.margins);
}

void fit_binned_in_pool(BinnedData data, KorvaneModel& model, const TrainingRows& rows,
                        std::span<const double> raw_x, uint64_t n_raw, uint64_t n_rounds) {
    // Both refusals come before clear_fitted_state, so a model refused here has not yet lost its
    // earlier fit.
    if (std::string refused = multiclass_setting_refusal(model); !refused.empty()) throw RefusedSetting(refused);
    const std::span<const double> weights = rows.weights.value_or(std::span<const double>());
    if (std::string refused = setting_length_refusal(model, data.n_raw_features, rows.y, weights); !refused.empty())
        throw RefusedSetting(refused);
    model.n_features = data.n_features;
    clear_fitted_state(model);
    train_from_bins(model, std::move(data), rows, raw_x, n_raw, n_rounds);
}

}  // namespace korvane
