/*
 * Turns raw 64-bit draws into exponential row weights with a lower floor, and scales the vectors
 * in place, so they must already hold the tree's gradients and hessians.
 */
#include "boost/bagging_temperature.hpp"

#include <algorithm>
#include <cmath>

namespace korvane {

namespace {
constexpr double kMinU = 1e-300;
constexpr double kMinWeight = 0.001;
}  // namespace

double bagging_weight(uint64_t x, double temperature) {
    // The top 53 bits give u in [0, 1), so kMinU matters only when u is exactly 0.
    const double u = double(x >> 11) * 0x1.0p-53;
    return std::max(-temperature * std::log(std::max(u, kMinU)), kMinWeight);
}

void apply_bagging_weights(double temperature, platform::Rng& rng, std::span<const uint32_t> rows,
                           std::span<double> g, std::span<double> h, std::span<double> g2,
                           std::span<double> h2) {
    const bool second = !g2.empty();
    for (uint32_t r : rows) {
        const double w = bagging_weight(rng.next_u64(), temperature);
        g[r] *= w;
        h[r] *= w;
        if (second) {
            g2[r] *= w;
            h2[r] *= w;
        }
    }
}

}  // namespace korvane
