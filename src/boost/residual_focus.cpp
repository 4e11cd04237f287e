/*
 * Reweights a round's gradients and hessians in place by each row's absolute gradient relative to
 * the median one. The median is taken once per call, each row's ratio to it becomes a pair of
 * weights, and these are multiplied into the row's entries.
 */
#include "boost/residual_focus.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvane {

namespace {
constexpr double kMaxRatio = 50.0;
constexpr double kMinWeight = 1e-6;
constexpr double kMinHessian = 1e-16;
constexpr double kMinScale = 1e-12;
}  // namespace

ResidualFocusSettings residual_focus_settings(const KorvaneModel& m) {
    return ResidualFocusSettings{m.residual_focus_alpha,        m.residual_focus_max_scale,
                                 m.residual_focus_redescend_tau, m.residual_focus_hessian_mode,
                                 m.residual_focus_mode,          m.task == "regression" || m.task == "binary"};
}

bool residual_focus_split_only(const ResidualFocusSettings& s) {
    return s.mode == "structure" || s.mode == "split" || s.mode == "split_only" ||
           s.mode == "structure_only";
}

FocusWeights residual_focus_row_weights(const ResidualFocusSettings& s, double z) {
    const double m = std::max(s.max_scale, 1.0);
    // std::clamp would pass NaN through, so a NaN ratio is sent to the cap instead.
    z = std::isnan(z) ? kMaxRatio : std::clamp(z, 0.0, kMaxRatio);
    double phi = z / (1.0 + z);
    double dphi = 1.0 / ((1.0 + z) * (1.0 + z));
    const double tau = s.redescend_tau;
    if (tau > 0.0) {
        const double t = tau + z;
        const double phi0 = phi;
        phi = std::max(phi0 * tau / t, 0.0);
        dphi = (tau / t) * dphi - phi0 * tau / (t * t);
    }
    const double wg = std::clamp(1.0 + s.alpha * phi, kMinWeight, m);
    double wh = wg;
    // Unlisted modes keep wh equal to wg. The curvature modes use the derivative of z * (1 + alpha
    // * phi): with alpha 1, z 1 and tau 0, phi is 0.5 and dphi 0.25, giving wg 1.5 and wh 1.75
    // before the clamp.
    const std::string_view hm = s.hessian_mode;
    if (hm == "raw" || hm == "none" || hm == "gradient_only")
        wh = 1.0;
    else if (hm == "true" || hm == "curvature")
        wh = 1.0 + s.alpha * (phi + z * dphi);
    return FocusWeights{wg, std::clamp(wh, kMinWeight, m)};
}

void residual_focus_weights(const ResidualFocusSettings& s, std::span<double> g, std::span<double> h) {
    if (!residual_focus_active(s) || g.empty() || g.size() != h.size()) return;
    // nth_element reorders its input, so the median comes from a copy and g keeps its row order.
    std::vector<double> abs_g;
    abs_g.reserve(g.size());
    for (double v : g)
        if (std::isfinite(v)) abs_g.push_back(std::fabs(v));
    if (abs_g.empty()) return;
    auto mid = abs_g.begin() + std::ptrdiff_t(abs_g.size() / 2);
    std::nth_element(abs_g.begin(), mid, abs_g.end());
    const double scale = std::max(*mid, kMinScale);
    for (std::size_t i = 0; i < g.size(); ++i) {
        const FocusWeights w = residual_focus_row_weights(s, std::fabs(g[i]) / scale);
        g[i] *= w.wg;
        // The floor keeps a zero hessian from staying zero.
        h[i] = std::max(h[i] * w.wh, kMinHessian);
    }
}

}  // namespace korvane
