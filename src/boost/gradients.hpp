// First and second derivatives of the single-output training losses with
// respect to each row's raw score: the one source of gradients and hessians
// for every step of single-output training.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvane {

// The "rank" loss pairs each row with one row of the other class, picked by
// a key that grows by this step from row to row (taken modulo that class's
// count): a fixed, well-spread partner, the same wherever pairs are formed.
inline constexpr uint64_t RANK_PARTNER_STEP = 2654435761ull;

// The few model settings the losses read. The loop fills it from the model
// record each time it calls (two of the fields change from round to round).
struct GradientSettings {
    std::string_view task;                  // "regression", "poisson", "binary", "rank"
    double huber_delta = 0.0;               // > 0 threshold, < 0 estimated, else none
    std::span<const double> class_weights;  // "binary": [negative, positive]
    double binary_focus_gamma = 0.0;
    double rank_mix_alpha = 0.0;
    double rank_pair_temperature = 1.0;
    // The rows' sample weights (or empty), read only where a row's
    // derivatives depend on other rows: a pair of the rank mix counts with
    // the product of its rows' weights, a row of weight 0 is nobody's
    // partner (there and in "rank"), and the estimated Huber threshold is a
    // weighted MAD. The pointwise terms are weighed by the caller.
    std::span<const double> row_weights = {};
};

// The largest Poisson mean the derivatives take: a label above it keeps a
// negative gradient at every margin, so training refuses such labels.
inline constexpr double POISSON_MEAN_CAP = 1e15;

// The least Poisson hessian per unit of weight.
inline constexpr double POISSON_HESSIAN_FLOOR = 1e-16;

// The Poisson loss's derivatives at one score: gradient mu - y and hessian
// mu with mu = e^score, capped at POISSON_MEAN_CAP (a NaN mean counts as
// the cap) so a runaway score cannot overflow the sums, the hessian floored
// at POISSON_HESSIAN_FLOOR.
struct LossDerivatives {
    double grad, hess;
};
inline LossDerivatives poisson_derivatives(double score, double target) {
    const double e = std::exp(score);
    const double mu = (std::isnan(e) || e > POISSON_MEAN_CAP) ? POISSON_MEAN_CAP : e;
    return {mu - target, mu < POISSON_HESSIAN_FLOOR ? POISSON_HESSIAN_FLOOR : mu};
}

// Writes gradients[i] and hessians[i] for every i < targets.size() from
// scores[i]. scores, gradients and hessians must hold at least that many
// entries. Applies no sample weights (beyond `row_weights`) and no
// per-round shaping.
void compute_gradients(const GradientSettings& settings, std::span<const double> targets,
                       std::span<const double> scores, std::span<double> gradients,
                       std::span<double> hessians);

// Huber threshold estimated from the residuals (scores - targets) of at most
// about 16384 evenly spaced rows: 1.345 * 1.4826 * MAD, or 0 when it cannot
// be formed (fewer than 4 finite residuals, or a vanishing MAD).
// With `weights` (one per row) the medians are weighted ones and rows of
// weight 0 are not sampled.
double auto_huber_delta(std::span<const double> targets, std::span<const double> scores,
                        std::span<const double> weights = {});

}  // namespace korvane
