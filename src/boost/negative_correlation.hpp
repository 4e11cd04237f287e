// Negative-correlation rounds: how many trees a round keeps when its
// gradient signal is spread over few features, and the blend that lets each
// later tree of the round see the trees before it.
#pragma once

#include <cstdint>
#include <span>

#include "boost/round_gradients.hpp"

namespace korvane {

// From the feature pressures (one per binned column, F >= 2) and the
// configured count T >= 2: with S and Q the sum and the sum of squares of
// the finite positive pressures, e = clamp(S^2 / Q, 1, F) and the count is
// max(1, min(floor(sqrt(e / 2)), T)) when e > 1, else 1.
uint64_t negative_correlation_count(std::span<const double> pressures, uint64_t configured);

// g <- (1 - lambda) g + lambda g', h likewise, with g' and h' fresh round
// gradients at the current scores; lambda clamped to [0, 1].
void negative_correlation_blend(double ncl_lambda, const RoundGradientInputs& in,
                                std::span<const double> scores, std::span<double> g, std::span<double> h);

}  // namespace korvane
