// Random row weights of a tree (the bagging temperature): each structure
// row's gradient and hessian are multiplied by an exponential draw.
#pragma once

#include <cstdint>
#include <span>

#include "platform/rng.hpp"

namespace korvane {

// max(-T * ln(max(u, 1e-300)), 0.001) with u = (x >> 11) * 2^-53.
double bagging_weight(uint64_t x, double temperature);

// One draw per entry of rows, in list order; the products stay in g and h,
// and in g2 and h2 when given (a second pair of vectors the tree reads).
void apply_bagging_weights(double temperature, platform::Rng& rng, std::span<const uint32_t> rows,
                           std::span<double> g, std::span<double> h, std::span<double> g2 = {},
                           std::span<double> h2 = {});

}  // namespace korvane
