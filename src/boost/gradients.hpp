// First and second derivatives of the single-output training losses with
// respect to each row's raw score: the one source of gradients and hessians
// for every step of single-output training.
#pragma once

#include <cmath>
#include <span>
#include <string_view>

namespace korvane {

// The few model settings the losses read. The loop fills it from the model
// record each time it calls (two of the fields change from round to round).
struct GradientSettings {
    std::string_view task;                  // "regression", "poisson", "binary", "rank"
    double huber_delta = 0.0;               // > 0 threshold, < 0 estimated, else none
    std::span<const double> class_weights;  // "binary": [negative, positive]
    double binary_focus_gamma = 0.0;
    double rank_mix_alpha = 0.0;
    double rank_pair_temperature = 1.0;
};

// The Poisson loss's derivatives at one score: gradient mu - y and hessian
// mu with mu = e^score, capped at 1e15 (a NaN mean counts as the cap) so a
// runaway score cannot overflow the sums, the hessian floored at 1e-16.
struct LossDerivatives {
    double grad, hess;
};
inline LossDerivatives poisson_derivatives(double score, double target) {
    constexpr double kMeanCap = 1e15, kHessianFloor = 1e-16;
    const double e = std::exp(score);
    const double mu = (std::isnan(e) || e > kMeanCap) ? kMeanCap : e;
    return {mu - target, mu < kHessianFloor ? kHessianFloor : mu};
}

// Writes gradients[i] and hessians[i] for every i < targets.size() from
// scores[i]. scores, gradients and hessians must hold at least that many
// entries. Applies no sample weights and no per-round shaping.
void compute_gradients(const GradientSettings& settings, std::span<const double> targets,
                       std::span<const double> scores, std::span<double> gradients,
                       std::span<double> hessians);

// Huber threshold estimated from the residuals (scores - targets) of at most
// about 16384 evenly spaced rows: 1.345 * 1.4826 * MAD, or 0 when it cannot
// be formed (fewer than 4 finite residuals, or a vanishing MAD). With
// `weights`, only the rows of positive weight are spaced and read.
double auto_huber_delta(std::span<const double> targets, std::span<const double> scores,
                        std::span<const double> weights = {});

}  // namespace korvane
