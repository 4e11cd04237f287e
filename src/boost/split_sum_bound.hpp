// The size a single-output fit's split and leaf sums can hold, measured on
// its inputs before anything trains.
//
// Every gradient sum the split search and the leaves form is a sum of
// w_i g_i over a node's rows, g_i the task's gradient at row i per unit of
// weight. Any such sum lies in [-N, P], with P and N the sums of the
// positive and of the negative terms over all rows, so its square is at
// most max(P, N)^2. A gain adds two children's squares, T_L^2 / (H_L +
// lambda) + T_R^2 / (H_R + lambda): with max(P, N) <= 2^511 each square is
// at most 2^1022 and their sum stays below DBL_MAX. A node of light rows
// (H + lambda below 1) divides by less than 1, but for unit hessians
// G^2 <= H * sum(w g^2) (Cauchy-Schwarz), so G^2 / H <= max|g| * (P + N):
// every row's own |g_i| is held to the same 2^511, which keeps that below
// 2^1023. A leaf value, a weighted mean of the g_i, then stays within it
// too. The hessian sums are at most
// the weight total W (a unit hessian per weight for squared error, at most
// 1/4 for the logistic loss), also held to it. Past the bound the squares
// overflow, every gain is non-finite, no split is taken and the fit would
// end as a constant model reported as a success.
//
// The gradients are those at the starting margins; the rounds move the
// margins toward the labels, so later sums are no larger.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "model/model_record.hpp"

namespace korvane {

// 2^511 = sqrt(DBL_MAX / 4), about 6.7e153.
inline constexpr double kSplitSumLimit = 0x1p511;

// 2^-511, about 1.5e-154: a sum below it squares to less than the smallest
// normal double, where a gain keeps fewer bits than it needs; below
// 2^-537 every square is 0 and no split can gain.
inline constexpr double kSplitSumFloor = 0x1p-511;

// Which input carries the excess: the one to rescale.
// ClassWeights: `row` is the class.
enum class SplitSumSource { Labels, Margins, Weights, ClassWeights };

// The row whose term is the largest in the sum that passed the bound, its
// value in the input at fault, and about the largest size that value can
// take with the other rows as they are (its size scaled down by the
// excess: every row scaled alike brings the sums within the bound).
struct SplitSumExcess {
    SplitSumSource source = SplitSumSource::Labels;
    uint64_t row = 0;
    double value = 0.0;
    double accepted = 0.0;
};

// None when the sums of a single-output fit of `model` on these labels,
// starting margins (empty: the fit's base score) and sample weights (empty:
// 1 per row) stay within kSplitSumLimit. The inputs are finite, the weights
// non-negative (the earlier checks refuse the others). "multiclass" takes
// none: its gradients are probabilities less the one-hot label.
std::optional<SplitSumExcess> split_sum_excess(const KorvaneModel& model, std::span<const double> y,
                                               std::span<const double> init_score,
                                               std::span<const double> weights);

// None unless a squared-error fit's gradients at its start ("regression",
// or a task string not named, which starts from the constructor's base
// score) are all too small for the gains: the larger of the sums of their
// positive and of their negative parts, each term at its sample weight
// (1 without weights), is above 0 and below kSplitSumFloor (weights that
// lift the sums make the gains whole, light ones take them further down).
// The named row is the one of the largest weighted gradient, `accepted` about the
// least size its value needs (its size scaled up by the weighted
// shortfall). Labels and margins of 2^-400 or more in size never fall
// short: a gradient between them is 0 or far above the floor (light
// weights on such labels are hessian_floor_shortfall's or
// min_child_weight's business).
std::optional<SplitSumExcess> split_sum_shortfall(const KorvaneModel& model, std::span<const double> y,
                                                  std::span<const double> init_score,
                                                  std::span<const double> weights);

}  // namespace korvane
