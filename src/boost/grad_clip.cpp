/*
 * Limits gradients in place, with one bound for all rows or a bound scaled by each row's weight.
 */
#include "boost/grad_clip.hpp"

#include <algorithm>
#include <cmath>

namespace korvane {

void clip_gradients(std::span<double> g, double c, std::span<const double> weights) {
    if (weights.empty()) {
        for (double& v : g)
            if (!std::isnan(v)) v = std::clamp(v, -c, c);
        return;
    }
    for (std::size_t i = 0; i < g.size(); ++i) {
        // Rows past the end of `weights` use c itself. std::clamp needs a bound that is not
        // negative.
        const double bound = i < weights.size() ? c * weights[i] : c;
        if (!std::isnan(g[i])) g[i] = std::clamp(g[i], -bound, bound);
    }
}

}  // namespace korvane
