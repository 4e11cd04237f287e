#include "leaves/leaf_robust.hpp"

#include <algorithm>
#include <cmath>

#include "grow/poisson_leaf_value.hpp"
#include "leaves/leaf_newton.hpp"
#include "tree/traverse_binned.hpp"

namespace korvane {

namespace {

// Leaves with fewer than this many positive-hessian rows take the plain
// Newton step: a median of a handful of rows is no more robust than the mean.
constexpr uint64_t kRobustMinRows = 8;

struct GradPair {
    double g = 0.0;
    double h = 0.0;
};

// A total order for sort keys: NaN sorts last, so gradients that are not
// numbers never break the sort.
bool key_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

void sort_by_x(std::vector<WeightedValue>& v) {
    std::stable_sort(v.begin(), v.end(), [](const WeightedValue& a, const WeightedValue& b) { return key_less(a.x, b.x); });
}

// The row's own Newton step -g / max(h, 1e-12), a NaN hessian counting as 1e-12.
double row_step(const GradPair& p) { return -p.g / (std::isnan(p.h) ? 1e-12 : std::max(p.h, 1e-12)); }

// lambda * max(10 / n, 1): small leaves get a stronger ridge.
double small_leaf_lambda(double lambda, uint64_t n) { return lambda * std::max(10.0 / double(n), 1.0); }

struct Estimate {
    bool valid = false;
    double value = 0.0;
    double h_sum = 0.0;
    uint64_t blend_count = 0;
};

// The positive-hessian rows as (step, h) with their sums.
struct PositiveRows {
    std::vector<WeightedValue> steps;
    double H = 0.0, G = 0.0;
};
PositiveRows positive_rows(std::span<const GradPair> pairs) {
    PositiveRows p;
    for (const GradPair& q : pairs) {
        if (!(q.h > 0.0)) continue;
        p.steps.push_back({row_step(q), q.h});
        p.H += q.h;
        p.G += q.g;
    }
    return p;
}

// Weighted median m of the sorted steps and the scale max(1.4826 * MAD, 1e-6).
struct RobustCentre {
    double m = 0.0, s = 0.0;
};
RobustCentre robust_centre(std::vector<WeightedValue>& steps, double H) {
    sort_by_x(steps);
    RobustCentre c;
    c.m = weighted_median(steps, H);
    std::vector<WeightedValue> dev(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) dev[i] = {std::abs(steps[i].x - c.m), steps[i].w};
    sort_by_x(dev);
    c.s = std::max(1.4826 * weighted_median(dev, H), 1e-6);
    return c;
}

Estimate clipped_newton(std::span<const GradPair> pairs, double lambda, double clip) {
    PositiveRows p = positive_rows(pairs);
    const uint64_t n = p.steps.size();
    if (n == 0 || !(p.H > 0.0)) return {};
    double numerator = -p.G;
    if (n >= kRobustMinRows) {
        const RobustCentre c = robust_centre(p.steps, p.H);
        numerator = 0.0;
        for (const WeightedValue& q : p.steps) numerator += q.w * std::clamp(q.x, c.m - clip * c.s, c.m + clip * c.s);
    }
    return {true, numerator / (p.H + small_leaf_lambda(lambda, n)), p.H, n};
}

Estimate median_blend(std::span<const GradPair> pairs, double lambda, double b) {
    double H = 0.0, G = 0.0;
    for (const GradPair& q : pairs) {
        H += q.h;
        G += q.g;
    }
    if (H <= 0.0) return {};
    std::vector<WeightedValue> steps(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) steps[i] = {row_step(pairs[i]), pairs[i].h};
    if (steps.size() >= 2) sort_by_x(steps);
    // The last pair whose running sum, before or after it, is below H / 2:
    // with non-negative hessians the pair at which the sum first reaches H / 2.
    double med = 0.0, S = 0.0;
    for (const WeightedValue& q : steps) {
        S += q.w;
        if (S < H / 2.0 || S - q.w < H / 2.0) med = q.x;
    }
    const double lam = small_leaf_lambda(lambda, pairs.size());
    const double value = b * (H * med) / (H + lam) - (1.0 - b) * G / (H + lam);
    return {true, value, H, pairs.size()};
}

Estimate adaptive_blend(std::span<const GradPair> pairs, double lambda, double kappa) {
    PositiveRows p = positive_rows(pairs);
    const uint64_t n = p.steps.size();
    if (n == 0 || !(p.H > 0.0)) return {};
    const double mean = -p.G / std::max(p.H, 1e-12);
    double est = mean;
    if (n >= kRobustMinRows) {
        const RobustCentre c = robust_centre(p.steps, p.H);
        // The further the mean lies from the median in robust units, the
        // more the estimate moves to the median.
        const double z = std::abs(mean - c.m) / c.s;
        const double a = z * z / (kappa * kappa + z * z);
        est = a * c.m + (1.0 - a) * mean;
    }
    return {true, p.H * est / (p.H + small_leaf_lambda(lambda, n)), p.H, n};
}

Estimate trimmed_mean(std::span<const GradPair> pairs, double lambda, double t, std::vector<GradPair>& scratch) {
    const uint64_t N = pairs.size();
    uint64_t keep = N;
    std::span<const GradPair> kept = pairs;
    if (N >= 10) {
        scratch.assign(pairs.begin(), pairs.end());
        std::stable_sort(scratch.begin(), scratch.end(),
                         [](const GradPair& a, const GradPair& b) { return key_less(std::abs(a.g), std::abs(b.g)); });
        const double rounded = std::round(double(N) * (1.0 - t));  // halves away from zero
        keep = std::min<uint64_t>(N, uint64_t(std::max(rounded, 1.0)));
        kept = std::span<const GradPair>(scratch).first(keep);
    }
    double H = 0.0, G = 0.0;
    for (const GradPair& q : kept) {
        H += q.h;
        G += q.g;
    }
    if (H <= 0.0) return {};
    return {true, -G / (H + small_leaf_lambda(lambda, keep)), H, keep};
}

bool is_leaf(const DecisionTree& tree, uint64_t v) { return tree.split_features[v] == LEAF_FEATURE; }

// The estimate held within the Newton step of all the leaf's rows
// (`poisson`: upward, the Poisson loss's minimum): one of the step's sign
// may shorten it, one of the other sign gives way to it.
double within_newton_step(double estimate, std::span<const GradPair> pairs, double lambda, bool poisson) {
    double H = 0.0, G = 0.0;
    for (const GradPair& q : pairs) {
        H += q.h;
        G += q.g;
    }
    const double d = H + lambda;
    double newton = d > 0.0 ? -G / d : 0.0;
    if (poisson) newton = poisson_leaf_value(newton, G, H, lambda, 0.0);
    // An estimate on the other side of 0 gives the majority's step, not
    // the leaf's move: held at 0 instead, a leaf whose rarer outcome calls
    // for the move would never make it (a rare class from margins far off
    // its level stayed there).
    if (estimate * newton < 0.0) return newton;
    return std::clamp(estimate, std::min(newton, 0.0), std::max(newton, 0.0));
}

}  // namespace

bool robust_refit_requested(const RobustLeafSettings& s) {
    return s.trim_pct > 0.0 || s.median || s.median_blend > 0.0 || s.mad_clip > 0.0 || s.adaptive_blend_kappa != 0.0;
}

RobustEstimator robust_estimator(const RobustLeafSettings& s) {
    if (s.mad_clip > 0.0) return RobustEstimator::ClippedNewton;
    const double b0 = s.median ? 1.0 : s.median_blend;
    if (b0 > 0.0) return RobustEstimator::MedianBlend;
    if (s.adaptive_blend_kappa > 0.0) return RobustEstimator::AdaptiveBlend;
    if (s.adaptive_blend_kappa == 0.0 && s.trim_pct > 0.0) return RobustEstimator::TrimmedMean;
    return RobustEstimator::Newton;
}

double weighted_median(std::span<const WeightedValue> sorted, double total) {
    if (sorted.empty()) return 0.0;
    double run = 0.0;
    for (const WeightedValue& q : sorted) {
        run += q.w;
        if (run >= total / 2.0) return q.x;
    }
    return sorted.back().x;
}

void refit_leaf_values_robust(DecisionTree& tree, const BinnedData& data, std::span<const double> grad,
                              std::span<const double> hess, std::span<const uint32_t> rows, double lambda,
                              const RobustLeafSettings& s, std::span<const uint32_t> row_leaf) {
    const RobustEstimator estimator = robust_estimator(s);
    if (estimator == RobustEstimator::Newton) {
        if (row_leaf.empty())
            refit_leaf_values_newton(tree, data, grad, hess, rows, lambda, s.honest_tau, 0.0, s.poisson);
        else
            refit_leaf_values_newton_at(tree, row_leaf, grad, hess, rows, lambda, s.honest_tau, 0.0, s.poisson);
        return;
    }
    // One routing pass, then the (g, h) pairs bucketed by leaf in row-list
    // order: every row is copied once (16 bytes).
    const uint64_t n_nodes = tree.split_features.size();
    std::vector<uint32_t> leaf_of(rows.size());
    std::vector<uint64_t> start(n_nodes + 1, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        leaf_of[i] = row_leaf.empty() ? static_cast<uint32_t>(find_leaf_binned(tree, data, rows[i])) : row_leaf[rows[i]];
        ++start[leaf_of[i] + 1];
    }
    for (uint64_t v = 0; v < n_nodes; ++v) start[v + 1] += start[v];
    std::vector<GradPair> pairs(rows.size());
    std::vector<uint64_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < rows.size(); ++i) pairs[fill[leaf_of[i]]++] = {grad[rows[i]], hess[rows[i]]};

    const double b = std::min(s.median ? 1.0 : s.median_blend, 1.0);
    std::vector<GradPair> scratch;
    for (uint64_t v = 0; v < n_nodes; ++v) {
        const std::span<const GradPair> leaf(pairs.data() + start[v], start[v + 1] - start[v]);
        if (!is_leaf(tree, v) || leaf.empty()) continue;
        Estimate e;
        switch (estimator) {
            case RobustEstimator::ClippedNewton: e = clipped_newton(leaf, lambda, s.mad_clip); break;
            case RobustEstimator::MedianBlend: e = median_blend(leaf, lambda, b); break;
            case RobustEstimator::AdaptiveBlend: e = adaptive_blend(leaf, lambda, s.adaptive_blend_kappa); break;
            default: e = trimmed_mean(leaf, lambda, s.trim_pct, scratch); break;
        }
        if (!e.valid) continue;
        if (s.within_newton || s.poisson) e.value = within_newton_step(e.value, leaf, lambda, s.poisson);
        tree.node_h_sum[v] = e.h_sum;
        tree.node_count[v] = static_cast<uint32_t>(leaf.size());
        if (s.honest_tau > 0.0) {
            const double k = double(e.blend_count);
            const double w = k / (s.honest_tau + k);
            tree.values[v] = w * e.value + (1.0 - w) * tree.values[v];
        } else {
            tree.values[v] = e.value;
        }
    }
}

}  // namespace korvane
