// A round's gradients and hessians from a score vector: the loss
// derivatives times the safe sample weights. The round's first computation,
// the one after a DART drop and the negative-correlation blend all use it.
#pragma once

#include <optional>
#include <span>

#include "boost/gradients.hpp"
#include "model/model_record.hpp"

namespace korvane {

// The loss settings as the model holds them now (two of them change from
// round to round).
GradientSettings model_gradient_settings(const KorvaneModel& m);

struct RoundGradientInputs {
    GradientSettings settings;
    std::span<const double> y;
    std::optional<std::span<const double>> sample_weight;
};

void compute_round_gradients(const RoundGradientInputs& in, std::span<const double> scores,
                             std::span<double> g, std::span<double> h);

}  // namespace korvane
