/*
 * Turns feature pressures into a tree count, and mixes stored gradients with ones recomputed at
 * the current scores.
 */
#include "boost/negative_correlation.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvane {

uint64_t negative_correlation_count(std::span<const double> pressures, uint64_t configured) {
    double s = 0.0, q = 0.0;
    for (double p : pressures) {
        // A single infinite or NaN pressure would turn s * s / q into NaN.
        if (!std::isfinite(p) || !(p > 0.0)) continue;
        s += p;
        q += p * p;
    }
    if (!(s > 0.0) || !(q > 0.0)) return 1;
    // This is an effective number of features: 18 equal pressures give e = 18 and floor(sqrt(9)) =
    // 3 trees before the cap, while one dominant pressure gives e near 1 and one tree.
    const double e = std::clamp(s * s / q, 1.0, double(pressures.size()));
    if (!(e > 1.0)) return 1;
    const uint64_t k = std::min<uint64_t>(uint64_t(std::floor(std::sqrt(0.5 * e))), configured);
    return std::max<uint64_t>(k, 1);
}

void negative_correlation_blend(double ncl_lambda, const RoundGradientInputs& in,
                                std::span<const double> scores, std::span<double> g, std::span<double> h) {
    const double lambda = std::clamp(ncl_lambda, 0.0, 1.0);
    std::vector<double> fresh_g(g.size()), fresh_h(h.size());
    compute_round_gradients(in, scores, fresh_g, fresh_h);
    for (std::size_t i = 0; i < in.y.size(); ++i) {
        g[i] = (1.0 - lambda) * g[i] + lambda * fresh_g[i];
        h[i] = (1.0 - lambda) * h[i] + lambda * fresh_h[i];
    }
}

}  // namespace korvane
