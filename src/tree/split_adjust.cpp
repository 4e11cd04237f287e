/*
 * Adjusts how a candidate split is judged from gradient and hessian sums, row counts and its place
 * in the tree: a penalty that grows with complexity, a factor for how much of the gain is signal,
 * and a blend weight. The functions keep no state and share small helpers that clamp their ratios,
 * so tiny nodes cannot blow up a result. Feature pressures live in a list the caller holds:
 * update_feature_pressure returns a new list, and feature_pressure reads one.
 */
#include "tree/split_adjust.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane {

namespace {

// Complexity of a split kind: pair > oblique > categorical form > threshold.
// The literals are the exact doubles 0x3FA6872B020C49BB, 0x3FA26E978D4FDF3C
// and 0x3F9BA5E353F7CEDA.
double split_kind_cost(const SplitCandidate& c) {
    if (c.is_cat_pair_split) return 0.044000000000000004;
    if (c.is_oblique_split) return 0.036000000000000004;
    if (c.is_cat_split) return 0.027000000000000003;
    return 0.02;
}

// Tests the flags in the same order as split_kind_cost, so a candidate with several flags set
// counts as the same kind in both.
double split_kind_blend(const SplitCandidate& c) {
    if (c.is_cat_pair_split) return 0.11249999999999999;  // 0x3FBCCCCCCCCCCCCC
    if (c.is_oblique_split) return 0.0825;
    if (c.is_cat_split) return 0.0525;
    return 0.0225;
}

// Balance of the children: 1 for equal halves, down to 1e-4.
double split_balance(double H, double HL, double HR) {
    // Callers check H > 0 first, as H is a divisor. Shares of 0.1 and 0.9 give 4 * 0.09 = 0.36.
    double l = std::clamp(HL / H, 1e-9, 1.0);
    double r = std::clamp(HR / H, 1e-9, 1.0);
    return std::clamp(4.0 * l * r, 1e-4, 1.0);
}

// Node size relative to the root, in [1e-9, 1].
double hess_ratio(double H, double H_ref) {
    return std::clamp(H / std::max(std::max(H_ref, H), 1e-12), 1e-9, 1.0);
}

// With l1 = 1, 3 becomes 2 and -0.5 becomes 0.
double soft_threshold_or_identity(double x, double l1) {
    if (l1 <= 0.0) return x;
    if (x > l1) return x - l1;
    if (x < -l1) return x + l1;
    return 0.0;
}

// How much of a part's gradient is signal: 2 phi - phi^2 with
// phi = (m^2 / (m^2 + var / k))^nu.
double signal_factor(double g, double s, double k, double nu) {
    // Parts with fewer than two rows have no variance estimate and keep the full factor 1. With g
    // = 4, s = 8, k = 4, nu = 1: m = 1, v = 0.25, phi = 0.8, result 0.96.
    double phi = 1.0;
    if (k >= 2.0) {
        double m = g / k;
        // Rounding can push the variance slightly below zero, hence the max.
        double v = std::max(s / k - m * m, 0.0) / k;
        double d = m * m + v;
        if (d > 1e-30 && std::isfinite(d)) phi = std::pow(std::min(m * m / d, 1.0), nu);
    }
    phi = std::clamp(phi, 0.0, 1.0);
    return std::clamp(2.0 * phi - phi * phi, 0.0, 1.0);
}

}  // namespace

double feature_pressure(const PathPressure& list, uint64_t feature) {
    for (const auto& [f, p] : list)
        if (f == feature) return p;
    return 0.0;
}

double split_complexity_penalty(uint64_t depth, uint64_t max_depth, uint64_t n, uint64_t kc,
                                const SplitCandidate& c, double H, double H_ref, double HL,
                                double HR, double p) {
    double P = 0.0;
    if (n >= 3 && max_depth > 0 && std::isfinite(H) && H > 0.0) {
        double ratio = hess_ratio(H, H_ref);
        double r = std::min(static_cast<double>(depth + 1) / static_cast<double>(max_depth), 1.0);
        // Depth raises the cost up to 2.5 times at the last level, and a node with a quarter of
        // the reference hessian pays double.
        P = split_kind_cost(c) *
            (0.5 * std::log(static_cast<double>(std::max<uint64_t>(n, 2))) +
             0.35 * std::log(static_cast<double>(std::max<uint64_t>(kc, 2)))) *
            (1.0 + 1.5 * r * r) / std::sqrt(ratio);
    }
    // A child without positive hessian leaves the factor infinite; equal halves give 1.
    double B = std::numeric_limits<double>::infinity();
    if (!(HR <= 0.0 || H <= 0.0 || HL <= 0.0))
        B = 1.0 + 0.25 * (1.0 / std::sqrt(split_balance(H, HL, HR)) - 1.0);
    double Q = P * B;
    // Zero, infinite and NaN products return here, before any pressure scaling.
    if (!(std::isfinite(Q) && Q > 0.0)) return Q;
    double s = std::clamp(p, 0.0, 4.0);
    Q = Q / (1.0 + 0.22 * s);
    // Little pressure makes deep splits dearer: at depth 3, d = 2 and the factor is 1.32.
    if (s < 0.15 && depth >= 2) {
        double d = static_cast<double>(depth - 1);
        Q = Q * (1.0 + 0.08 * d * d);
    }
    return Q;
}

// Only the given feature's entry moves. With a = b, s is about 0.693, and an old pressure of 1
// becomes about 0.893.
PathPressure update_feature_pressure(const PathPressure& list, uint64_t feature, double a,
                                     double b) {
    PathPressure out = list;
    double s = 0.0;
    if (a > 0.0 && b > 0.0) s = std::clamp(std::log1p(std::max(a / (b + 1e-12), 0.0)), 0.0, 4.0);
    for (auto& [f, p] : out) {
        if (f == feature) {
            p = std::clamp(0.35 * s + 0.65 * p, 0.0, 4.0);
            return out;
        }
    }
    // Appending only when no entry matched keeps one entry per feature; a zero signal adds none.
    if (s > 0.0) out.emplace_back(feature, s);
    return out;
}

// The result is a ratio in [0, 1] to multiply by, not a gain. Parts of 8, 4 and parent 2 with
// factors 0.9, 0.5 and 1 give 3.6 / 5 = 0.72.
std::optional<double> shrunk_split_gain(double G, double H, double S, double N, double GL,
                                        double HL, double SL, double NL, double GR, double HR,
                                        double SR, double NR, double lambda, double l1,
                                        double mcw, double nu) {
    if (N < 8.0 || nu <= 0.0 || NR < 1.0 || NL < 1.0 || HL < mcw || HR < mcw) return std::nullopt;
    double tl = soft_threshold_or_identity(GL, l1);
    double tr = soft_threshold_or_identity(GR, l1);
    double tp = soft_threshold_or_identity(G, l1);
    double left = tl * tl / (HL + lambda);
    double right = tr * tr / (HR + lambda);
    double parent = tp * tp / (H + lambda);
    double base = 0.5 * (left + right - parent);
    // Also keeps the division below away from a zero or negative base.
    if (base <= 1e-12 || !std::isfinite(base)) return std::nullopt;
    double fL = signal_factor(GL, SL, NL, nu);
    double fR = signal_factor(GR, SR, NR, nu);
    double fP = signal_factor(G, S, N, nu);
    double shrunk = 0.5 * (left * fL + right * fR - parent * fP);
    if (!std::isfinite(shrunk)) return std::nullopt;
    // A noisy parent subtracts less, which can lift the shrunk gain above the base; the clamp
    // holds the ratio at 1.
    return std::clamp(shrunk / base, 0.0, 1.0);
}

double self_score_blend_weight(uint64_t depth, uint64_t max_depth, const SplitCandidate& c,
                               double H, double H_ref, double HL, double HR) {
    // 0.01 is the square root of split_balance's floor, so an empty node counts as the worst
    // balance.
    double bal = H > 0.0 ? std::sqrt(split_balance(H, HL, HR)) : 0.01;
    double ratio = hess_ratio(H, H_ref);
    double r = std::min(static_cast<double>(depth + 1) /
                            static_cast<double>(std::max<uint64_t>(max_depth, 1)),
                        1.0);
    // Depth 1 of 4, a hessian ratio of 0.25, equal halves and a plain threshold give 0.125 + 0.125
    // + 0 + 0.0225 = 0.2725.
    return std::clamp(0.25 * r + 0.25 * (1.0 - std::sqrt(ratio)) + 0.2 * (1.0 - bal) +
                          split_kind_blend(c),
                      0.0, 0.6);
}

}  // namespace korvane
