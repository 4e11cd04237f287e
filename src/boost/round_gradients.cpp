/*
 * Computes the loss derivatives at the given scores and then, when sample weights are present,
 * multiplies both vectors by them row by row.
 */
#include "boost/round_gradients.hpp"

#include <cmath>

#include "platform/phase_timers.hpp"

namespace korvane {

GradientSettings model_gradient_settings(const KorvaneModel& m) {
    return GradientSettings{m.task, m.huber_delta, m.class_weights, m.binary_focus_gamma,
                            m.rank_mix_alpha, m.rank_pair_temperature};
}

namespace {

// max(w, 0) for a finite weight, 0 otherwise.
inline double safe_weight(double w) { return std::isfinite(w) ? (w > 0.0 ? w : 0.0) : 0.0; }

}  // namespace

void compute_round_gradients(const RoundGradientInputs& in, std::span<const double> scores,
                             std::span<double> g, std::span<double> h) {
    const platform::PhaseTimer timer(platform::Phase::gradients);
    if (!in.sample_weight) {
        compute_gradients(in.settings, in.y, scores, g, h);
        return;
    }
    // An estimated Huber threshold reads the residuals of the weighted rows only.
    GradientSettings settings = in.settings;
    // A negative huber_delta asks for an estimate; it goes into the local copy, so the caller's
    // settings stay negative and a later call with them estimates again. The scores must hold at
    // least one entry per label.
    if (settings.task == "regression" && settings.huber_delta < 0.0)
        settings.huber_delta = auto_huber_delta(in.y, scores.first(in.y.size()), *in.sample_weight);
    compute_gradients(settings, in.y, scores, g, h);
    const std::span<const double> w = *in.sample_weight;
    for (std::size_t i = 0; i < in.y.size(); ++i) {
        // Negative, NaN and infinite weights count as 0.
        const double s = safe_weight(w[i]);
        g[i] *= s;
        h[i] *= s;
    }
}

}  // namespace korvane
