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
#include "fit/training_outputs.hpp"
#include "multiclass/class_labels.hpp"
#include "multiclass/train_multiclass.hpp"

namespace korvane {

void train_from_bins(KorvaneModel& model, BinnedData data, std::span<const double> y,
                     uint64_t n_rows, std::optional<std::span<const double>> sample_weight,
                     std::optional<std::span<const double>> init_score,
                     std::span<const double> raw_x, uint64_t n_raw, uint64_t n_rounds,
                     const EvalSet* eval, std::optional<std::span<const double>> eval_init_score) {
    if (model.task == "multiclass")
        check_multiclass_room(model, y, {n_rows, eval ? eval->n_rows : 0, init_score.has_value(),
                                         eval_init_score.has_value()});
    set_base_scores(model, y, n_rows, sample_weight);

    // Starting margins: a caller's init_score, else the vertical prior
    // (which fits only for "binary" and "regression" with vertical_init).
    std::optional<std::span<const double>> margins;
    std::optional<std::vector<double>> prior_margins;
    model.vertical_prior = VerticalPrior{};
    if (init_score)
        margins = init_score;
    else if ((prior_margins = fit_vertical_prior(model, raw_x, y, n_rows, n_raw, sample_weight)))
        margins = std::span<const double>(*prior_margins);

    if (model.task == "multiclass") {
        // Multiclass rounds take the caller's margins and no weights (the
        // training methods refuse weights first).
        if (sample_weight) throw RefusedSetting(MULTICLASS_SAMPLE_WEIGHT);
        train_multiclass(model, data, y, n_rows, data.n_features, n_rounds, eval, init_score,
                         eval_init_score);
    } else {
        const double level = train_single_output(model, data, y, n_rows, data.n_features, n_rounds, eval, raw_x,
                                                 n_raw, margins, eval_init_score, sample_weight);
        // The refit weighs the trees from the margins they were grown on:
        // the caller's, moved by the level the trees are still to take.
        MovedStart moved;
        std::optional<std::span<const double>> refit_margins = margins, eval_margins = eval_init_score;
        if (level != 0.0 && margins) {
            moved = shifted_start(level, *margins, eval_init_score);
            refit_margins = std::span<const double>(moved.train);
            if (eval_init_score) eval_margins = std::span<const double>(moved.eval);
        }
        run_corrective_block_refit(model, data, raw_x, n_rows, n_raw, y, refit_margins,
                                   corrective_eval_view(eval, eval_margins));
        if (level != 0.0) hand_level_to_trees(model, level);
    }
    if (std::string bad = infinite_validation_loss(model.val_losses); !bad.empty()) throw RefusedSetting(bad);
    model.binned = std::move(data);
    check_training_outputs(model, raw_x, n_rows, n_raw, init_score,
                           model.task == "multiclass" ? init_score : margins);
}

void fit_binned_in_pool(BinnedData data, KorvaneModel& model, std::span<const double> y,
                        uint64_t n_rows, std::optional<std::span<const double>> sample_weight,
                        std::optional<std::span<const double>> init_score,
                        std::span<const double> raw_x, uint64_t n_raw, uint64_t n_rounds,
                        const EvalSet* eval) {
    if (std::string refused = multiclass_setting_refusal(model); !refused.empty()) throw RefusedSetting(refused);
    if (std::string refused = setting_length_refusal(model, data.n_raw_features, y); !refused.empty())
        throw RefusedSetting(refused);
    model.n_features = data.n_features;
    clear_fitted_state(model);
    train_from_bins(model, std::move(data), y, n_rows, sample_weight, init_score, raw_x, n_raw,
                    n_rounds, eval, std::nullopt);
}

}  // namespace korvane
