/*
 * Computes a row's starting margin by binary-searching each value's bin and adding that bin's
 * effect to the mean.
 */
#include "predict/vertical_prior.hpp"

#include <algorithm>
#include <cmath>

namespace korvane {

uint64_t vertical_prior_bin(const std::vector<double>& edges, double v) {
    if (!std::isfinite(v)) return edges.size() + 1;
    return static_cast<uint64_t>(std::lower_bound(edges.begin(), edges.end(), v) - edges.begin());
}

double vertical_prior_margin(const VerticalPrior& vp, std::span<const double> input) {
    double t = vp.mean;
    const uint64_t features = std::min(vp.edges.size(), vp.effects.size());
    for (uint64_t j = 0; j < features; ++j) {
        if (j >= input.size() || vp.effects[j].size() < 2) continue;
        const uint64_t idx = vertical_prior_bin(vp.edges[j], input[j]);
        // With 3 edges, finite values give bins 0 to 3 and NaN gives 4, so a four-entry effects
        // list adds nothing for NaN.
        if (idx < vp.effects[j].size()) t = t + vp.effects[j][idx];
    }
    return t;
}

}  // namespace korvane
