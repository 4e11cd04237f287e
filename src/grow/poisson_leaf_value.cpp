#include "grow/poisson_leaf_value.hpp"

#include <algorithm>
#include <cmath>

namespace korvane {

namespace {

constexpr int kMaxUpdates = 60;
constexpr double kSettled = 1e-12;

}  // namespace

double poisson_leaf_value(double newton, double G, double H, double lambda, double l1) {
    if (!(newton > 0.0) || !(H > 0.0)) return newton;
    // Counts less the l1 threshold; above H since the step is upward.
    const double Y = H - G - (l1 > 0.0 ? l1 : 0.0);
    // f(v) = H e^v + lambda v - Y is convex and rising, and both starts lie
    // at or past its root: the Newton step from 0 (by convexity) and
    // log(Y / H) (f there is lambda v >= 0). From that side Newton's
    // updates fall toward the root without crossing it.
    double v = std::min(newton, std::log(Y / H));
    for (int it = 0; it < kMaxUpdates; ++it) {
        const double e = H * std::exp(v);
        const double step = (e + lambda * v - Y) / (e + lambda);
        v -= step;
        if (!(std::abs(step) > kSettled * std::max(1.0, std::abs(v)))) break;
    }
    return v;
}

}  // namespace korvane
