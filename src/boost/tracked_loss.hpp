// The loss the out-of-sample tracker scores its extrapolated predictions
// with: each task's own training loss, so that "no longer improving" means
// what it means for the fit (a log-mean margin scored by its squared
// distance to a count almost never improves, and shrank every later leaf).
#pragma once

#include <span>
#include <string_view>

namespace korvane {

struct TrackedLossSettings {
    std::string_view task;     // "regression", "poisson", "binary", "rank"; others score as "regression"
    double huber_delta = 0.0;  // "regression": > 0 the Huber loss at this threshold, else squared error
};

// Mean loss of the margins p against the labels y (weights w, or empty for
// unit weights: then the plain sum over the count):
// - "regression": (p - y)^2, or the Huber loss 0.5 r^2 | delta (|r| - delta / 2);
// - "poisson": the deviance 2 (y ln(y / mu) - (y - mu)), mu = e^p held in
//   [1e-15, 1e15] as the gradients hold it;
// - "binary": the log loss, the probability clamped to [1e-15, 1 - 1e-15];
// - "rank": the pair log loss ln(1 + e^-(p_pos - p_neg)) of each row and one
//   partner of the other class among the scored rows of positive weight, the
//   partners taken in the order the rank gradients take theirs (a rank
//   margin is fixed only up to a shift, so no pointwise loss measures it);
//   with one class only among them, 0.
// Empty input gives 0.
double tracked_loss(const TrackedLossSettings& settings, std::span<const double> y, std::span<const double> p,
                    std::span<const double> w);

}  // namespace korvane
