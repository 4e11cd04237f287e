// The level of a caller's starting margins, for the fits whose trees must
// not carry it: the refinement sweep refits every tree to a Newton step
// scaled by the learning rate, which shrinks each tree toward zero, so a
// level held by the trees is mostly lost at every sweep; DART drops the
// early trees that hold it and shrinks them by d / (d + lr) at each drop,
// and the later trees, fitted with part of it gone, must keep winning it
// back; the corrective block refit weighs blocks of trees with a ridge,
// which would take a level held by the first block for structure to be
// shrunk. Such a fit starts its rounds from the margins moved by their
// level (where a fit without init_score starts, at base_score) and hands
// the move to the first tree once training is over, at that tree's weight,
// so that predictions from the caller's margins come out the same.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "boost/round_gradients.hpp"
#include "model/model_record.hpp"

namespace korvane {

// The Newton search for a level, here and per class in multiclass: the
// updates before it keeps the last (a far start, a Poisson mean many times
// the counts, moves by about one margin unit per update; a near one settles
// in a few), the largest move of one update (a tiny hessian far below the
// labels would otherwise throw the level far past it), and the move below
// which it has settled.
inline constexpr int kMaxLevelUpdates = 100;
inline constexpr double kMaxLevelStep = 4.0;
inline constexpr double kSettledLevel = 1e-12;

// The constant c minimising the task's training loss at margins + c (with
// the sample weights the inputs carry), found by safeguarded Newton steps on
// the sum of the gradients. 0 where the loss has no level ("rank", and a
// "binary" rank mix of 1 or more) or where none is found.
double start_level(const RoundGradientInputs& loss, std::span<const double> margins);

// Whether the corrective block refit runs after the rounds of this model's
// task: the level then waits for it (see train_single_output).
bool corrective_refit_follows(const KorvaneModel& model);

// The caller's margins as a fit starts from them: moved by their level
// when refine_every or dart_rate is set or the corrective refit follows,
// no vertical prior made them and the trees can take the level at the
// learning rate (level 0 and no vectors otherwise).
// The evaluation margins, when given, move with them.
struct MovedStart {
    double level = 0.0;
    std::vector<double> train, eval;
};
MovedStart move_start_to_level(const KorvaneModel& model, const RoundGradientInputs& loss,
                               std::span<const double> margins,
                               std::optional<std::span<const double>> eval_margins);

// The move of `base_score` for a fit without starting margins, by the same
// rule: base_score is the level of the plain loss, but a loss that weighs
// rows by their margins (binary focusing, Huber) has its level elsewhere,
// and a DART fit whose first trees carried the gap would keep dropping
// them and regrowing it from far below the level, where the focused Newton
// steps overshoot. 0 for "binary" labels of one class, whose loss has no
// finite level.
double base_score_level(const KorvaneModel& model, const RoundGradientInputs& loss);

// The margins (and the evaluation margins, when given) moved by `level`.
MovedStart shifted_start(double level, std::span<const double> margins,
                         std::optional<std::span<const double>> eval_margins);

// Every output of the tree moved by c: all node values (the internal ones
// feed the shrunk predictions) and every lookup cell. False, leaving the
// tree as it was, when a moved value would not be finite.
bool shift_tree_outputs(DecisionTree& tree, double c);

// Adds `level` to the output of the first tree that can take it (at least
// one node, a positive tree weight, finite values after the shift): to every
// node value and every lookup cell, at the tree's prediction scale. Returns
// false when no tree can.
bool hand_level_to_trees(KorvaneModel& model, double level);

}  // namespace korvane
