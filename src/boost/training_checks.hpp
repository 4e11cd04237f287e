// Checks of a single-output training call's numbers, made before any work,
// so that no input quietly turns every prediction into NaN or infinity.
// Each returns the refusal text, or an empty string when the input passes.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "data/binned_data.hpp"
#include "model/model_record.hpp"
#include "platform/decimal.hpp"

namespace korvane {

// Thrown by a training entry that refuses a setting or an input once it is
// running; the Python layer raises it as ValueError.
struct RefusedSetting : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Multiclass training takes no sample weights.
inline constexpr const char* MULTICLASS_SAMPLE_WEIGHT =
    "sample_weight is not used by multiclass training; use class_weights";

// "prob_avg with n_trees_per_round >= 2 needs multi_output_tree" for a
// "multiclass" model without vector-leaf trees: prediction would average
// the class trees' values as probabilities, which is not the model the
// per-class rounds train.
std::string multiclass_setting_refusal(const KorvaneModel& model);

// "{what} holds a non-finite value at row {i}" for the first NaN or
// infinite entry of `values`.
std::string non_finite_entry(std::span<const double> values, std::string_view what);

// "sample_weight row {i} is {v}; weights must be finite and non-negative"
// for the first NaN, infinite or negative weight, or the refusal of weights
// that are 0 on every row (nothing left to train on).
std::string sample_weight_refusal(std::span<const double> weights);

// Labels the task's loss cannot take: "binary" needs [0, 1] (soft labels
// included), "poisson" non-negative counts up to POISSON_MEAN_CAP ("y holds
// {v} at row {i}, more than the poisson mean can reach: labels up to 1e+15
// in size fit (the mean is held within it); rescale y"), "multiclass" no infinite label
// (NaN and negatives are class 0) and no more classes than rows
// (class_count_past_rows). Other tasks take any finite label.
std::string label_out_of_range(std::string_view task, std::span<const double> y);

// Multiclass labels whose class count K (largest class + 1) exceeds their
// rows: one stray label such as 1e5 among classes 0..2 would size 1e5
// classes of trees and scores, nearly all of them without a row. Names the
// largest label, its first row and K.
std::string class_count_past_rows(std::span<const double> y);

// An evaluation set without rows: its loss would be NaN every round, and
// early stopping would cut training at a best round of 0.
inline constexpr const char* EMPTY_EVAL_SET = "eval_x has no rows to evaluate on";

// Multiclass evaluation labels the training labels' classes cannot score:
// an infinite one, refused as in training, or one whose class is past the
// largest class of `y` (the model would have no margin for it, and the row
// would add no term to the validation loss). Names the row and the value.
std::string eval_label_out_of_range(std::span<const double> y, std::span<const double> eval_y);

// "{name} must be finite for training (got {v})" for the first setting
// whose non-finite value would make the model's outputs non-finite:
// learning_rate (any), lambda_reg (NaN: every leaf NaN) and lambda_schedule
// (+inf: an infinite penalty times zero in the first round), and for
// "multiclass" jensen_train_temp (NaN); then infinite_setting. Other NaN
// settings keep their outputs finite (a test sweeps them).
std::string non_finite_setting(const KorvaneModel& model);

// The same text for the first hyper-parameter (in declaration order) that
// is infinite after the constructor's clamps, or holds an infinite entry.
std::string infinite_setting(const KorvaneModel& model);

// "{what} holds an infinite value at row {i}, column {j}" for the first
// infinite cell of a row-major matrix of n_cols columns; NaN is a missing
// value and passes.
std::string infinite_cell(std::span<const double> values, uint64_t n_cols, std::string_view what);

// "{what} holds the category code {v} at row {i}, column {j}, outside the
// 64-bit range of codes (truncated, a code must lie strictly between -2^63
// and 2^63)" for the first cell of a flagged column (`cat_features`, one
// flag per column; a shorter list flags no more) that
// category_code_in_key_range rejects.
std::string category_code_out_of_range(std::span<const double> values, uint64_t n_cols,
                                       const std::vector<bool>& cat_features, std::string_view what);

// The margins a fit started from, `per_row` to a row (K for "multiclass"),
// with the row the refusal names; empty when the fit started at the
// model's base scores.
struct StartMargins {
    std::span<const double> values;
    std::size_t per_row = 1;
    uint64_t row = 0;
};

// What to change when a fit's outputs or values left the finite range: the
// settings plainly at fault (a negative lambda_reg, which can cancel a
// leaf's hessian sum; a negative refine_alpha where a refinement pass steps
// by it, which pushes each refit away from itself), the starting margins
// when one lies more than half the finite range off the labels' level
// (the row refused, else the farthest), then "lower learning_rate (got
// {v}) or rescale y".
std::string output_cures(const KorvaneModel& model, const StartMargins& start);

// The refusal of a fit whose outputs on its own training rows left the
// finite range (a finite but huge learning_rate or label scale): a
// non-finite score, or for "poisson" a score whose exponential (the
// prediction) overflows. Names the first such row and output_cures;
// `start.per_row` scores make one row (K for "multiclass").
std::string non_finite_scores(const KorvaneModel& model, std::span<const double> scores, StartMargins start);

// The refusal of a fit whose finished model (every pass after the rounds
// done) gives its training row `start.row` a non-finite output after its
// first `n_trees` of `total` trees, as predict_truncated would: names the
// row, the count and output_cures.
std::string non_finite_outputs(const KorvaneModel& model, const StartMargins& start, uint64_t n_trees,
                               uint64_t total);

// The refusal of a fit whose finished model holds an infinite value at
// `place` (as the model writer names it, "trees[0].values[3]"): no model
// file could hold it, although its outputs may all be finite (an internal
// node's value, a score split's 32-bit threshold). Names output_cures.
std::string unsaveable_model(const KorvaneModel& model, std::string_view place);

// The evaluation rows of a single-output fit as it started: its task, the
// labels' level (the base score), eval_y and eval_init_score (one margin
// per row; empty when the rows start at the level).
struct EvalStart {
    std::string_view task;
    double level = 0.0;
    std::span<const double> y, margins;
};

// The refusal of a fit whose validation losses left the finite range: "validation
// loss became infinite at round {r}; " then, when a row's loss is already
// infinite at its eval_init_score but finite at the level, "eval_init_score
// holds {v} at row {i}, too far from eval_y there ({y}) for the loss to stay
// finite; start eval_init_score nearer the labels' level ({level})", else
// (labels so large that a squared error overflows) "rescale y and eval_y".
// No model file can hold an infinite loss. NaN losses pass: the file writes
// them as null.
std::string infinite_validation_loss(std::span<const double> losses, const EvalStart& start = {});

// Labels, starting margins or sample weights too large for the split and
// leaf sums (split_sum_excess): "{y|init_score|sample_weight} holds {v} at
// row {i}, more than the split sums can hold: {labels|starting
// margins|weights} up to about {a} in size fit these rows (each sum must
// stay within 6.7e+153); {cure}". Else "regression" gradients too small
// for them (split_sum_shortfall): "{y|init_score} holds {v} at row {i}, less
// than the split sums can resolve: {labels|starting margins} down to about
// {a} in size fit these rows (the larger sum must reach 1.5e-154); rescale
// y" (with margins: "rescale y and init_score alike").
std::string split_sum_refusal(const KorvaneModel& model, std::span<const double> y,
                              std::span<const double> init_score, std::span<const double> weights);

// Sample weights or "poisson" labels too small for the floor on a child's
// hessian sum (hessian_floor_shortfall): "{sample_weight|y} holds {v} at
// row {i}, less than the hessian sums need: {weights|labels} down to about
// {a} in size fit these rows (each child of a split needs a hessian sum of
// at least 1e-10, more than half of these rows' sum); rescale
// {sample_weight|y}".
std::string hessian_floor_refusal(const KorvaneModel& model, std::span<const double> y,
                                  std::span<const double> init_score, std::span<const double> weights);

// The same once the rows are binned, on the first round's weighted hessian
// per row (held_out_floor_shortfall), for the rows as a whole or the rows
// each tree holds out to check its splits: "{sample_weight|y|class_weights}
// holds {v} at row {i} (for class {k}), less than the hessian sums need:
// {weights|labels|class weights} down to about {a} in size fit these rows
// (each child of a split needs a hessian sum of at least 1e-10, on the rows
// a tree grows on and on the rows it holds out to check its splits; more
// than half of the heaviest rows a tree can hold out); rescale {...}".
// The same for "multiclass" (class_floor_shortfall), naming
// `class_weights` "for class {k}" and "rescale class_weights".
std::string class_floor_refusal(const KorvaneModel& model, std::span<const double> class_hessian_sums,
                                uint64_t n_rows);

std::string held_out_floor_refusal(const KorvaneModel& model, const BinnedData& data, std::span<const double> y,
                                   std::span<const double> hessians, std::span<const double> weights);

// The first refusal among the above for a fit: the settings (for
// "multiclass" also multiclass_setting_refusal, then its label range and
// that of eval_y: it keeps its own label rules), then for single output y, eval_y,
// init_score and eval_init_score (each may be empty), the label range and
// the size of the split sums and the hessian floor (with the sample
// weights, empty for none).
std::string single_output_input_refusal(const KorvaneModel& model, std::span<const double> y,
                                        std::span<const double> eval_y,
                                        std::span<const double> init_score,
                                        std::span<const double> eval_init_score,
                                        std::span<const double> weights = {});

// The refusals print numbers as Python does.
using platform::float_text;

}  // namespace korvane
