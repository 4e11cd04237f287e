/*
 * Fits an additive model of one step function per feature by cycling over the features. Each
 * feature is cut into quantile bins once, then every pass takes its current effects out of the
 * shared margins, refits them on what is left, and puts them back only if they beat a
 * complexity-adjusted loss test. The margins must therefore exclude exactly the feature being
 * refitted when fit_feature runs. The finished prior is stored in the model, and the returned
 * margins are computed from it afresh.
 */
#include "features/vertical_prior_fit.hpp"

#include <algorithm>
#include <cmath>

#include "numeric/isotonic_fit.hpp"
#include "predict/vertical_prior.hpp"

namespace korvane {

namespace {

// At most 63 edges come out of this, so a feature has at most 64 value bins and one missing bin,
// and bin numbers 0 to 64 fit the uint8_t they are stored in.
constexpr uint64_t kMaxBins = 64;
constexpr uint64_t kMinBins = 4;
constexpr uint64_t kMaxPasses = 8;
constexpr double kMarginClamp = 30.0;  // inside the sigmoid and the loss only
// Limits a bin's effect in either direction before ordering and centring, so a nearly pure bin
// cannot run off to a huge log-odds value.
constexpr double kMaxBinaryStep = 2.0;

uint64_t round_half_away(double v) { return static_cast<uint64_t>(std::llround(v)); }

// What the per-feature fits share. Only the margin changes between calls; weights, labels and
// lambda stay fixed once the passes begin.
struct PriorFit {
    bool binary;
    double lambda;
    std::span<const double> y;
    std::vector<double> w, c;  // row weights; "binary": class weights
    std::vector<double> margin;
};

// Edges of one feature: b_f - 1 quantiles of its sorted finite values,
// kept strictly increasing; none when the feature gets no step function.
std::vector<double> feature_edges(std::span<const double> x, uint64_t n_rows, uint64_t n_features, uint64_t f,
                                  uint64_t budget, uint64_t min_finite) {
    std::vector<double> v;
    for (uint64_t i = 0; i < n_rows; ++i) {
        const double a = x[i * n_features + f];
        if (std::isfinite(a)) v.push_back(a);
    }
    // With limits of 3 and 7 from the caller, a regression feature needs at least 4 finite values
    // and a binary one at least 8.
    if (v.size() <= min_finite) return {};
    std::sort(v.begin(), v.end());
    if (v.front() == v.back()) return {};
    const uint64_t m = v.size();
    // The bin count follows the square root of the finite values: 100 of them give b = 10 when the
    // budget allows it, and the first edge is the sorted value at round(99 * 1 / 10) = 10.
    const uint64_t b = std::min(std::max(round_half_away(std::sqrt(double(m))), kMinBins), budget);
    std::vector<double> edges;
    for (uint64_t j = 1; j < b; ++j) {
        const double e = v[std::min(round_half_away(double(m - 1) * double(j) / double(b)), m - 1)];
        // Tied quantiles collapse into one edge, so a feature with many repeated values ends up
        // with fewer than b bins.
        if (edges.empty() || e > edges.back()) edges.push_back(e);
    }
    return edges;
}

double clamp_margin(double s) { return std::clamp(s, -kMarginClamp, kMarginClamp); }

double logistic_loss(double u, double y01, double s) {
    const double z = clamp_margin(s);
    return u * (std::log1p(std::exp(z)) - y01 * z);
}

// The effects of a monotone-constrained feature's value bins (all but the
// last, the missing bin) held to its order, each bin weighed by its rows.
void order_effects(std::vector<double>& next, std::span<const double> weight, int8_t direction) {
    if (direction == 0 || next.size() < 2) return;
    isotonic_fit(std::span<double>(next).first(next.size() - 1), weight.first(next.size() - 1), direction);
}

// New effects of one feature from the residuals at the margins without it;
// returns whether the feature passes its test.
bool fit_feature(const PriorFit& p, std::span<const uint8_t> bin, uint64_t K, int8_t direction,
                 std::vector<double>& next) {
    // The caller's buffer is overwritten even when the test fails, so the result may be used only
    // when true is returned.
    const uint64_t n = p.margin.size();
    std::vector<double> A(K, 0.0), B(K, 0.0);  // regression: W, R; binary: G, H
    next.assign(K, 0.0);
    if (!p.binary) {
        for (uint64_t i = 0; i < n; ++i) {
            A[bin[i]] += p.w[i];
            B[bin[i]] += p.w[i] * (p.y[i] - p.margin[i]);
        }
        double total = 0.0, weighted = 0.0, df = 0.0;
        for (uint64_t k = 0; k < K; ++k) {
            // Lambda acts like extra rows with residual 0: a bin of weight 10 with residual sum 5
            // and lambda 10 gets 5 / 20 = 0.25 instead of 0.5, and adds 10 / 20 = 0.5 to the
            // effective degrees of freedom.
            next[k] = A[k] > 0.0 ? B[k] / (A[k] + p.lambda) : 0.0;
            total += A[k];
            weighted += A[k] * next[k];
            if (A[k] > 0.0) df += A[k] / (p.lambda + A[k]);
        }
        if (direction != 0) {
            order_effects(next, A, direction);
            // Ordering has replaced the effects, so the sum used for centring is taken again from
            // the new ones.
            weighted = 0.0;
            for (uint64_t k = 0; k < K; ++k) weighted += A[k] * next[k];
        }
        // Centring makes the weighted mean effect zero, which leaves the overall level to the
        // start value. Bins without rows are shifted as well.
        if (total > 0.0)
            for (double& e : next) e -= weighted / total;
        double s0 = 0.0, s1 = 0.0;
        for (uint64_t i = 0; i < n; ++i) {
            const double r = p.y[i] - p.margin[i], d = r - next[bin[i]];
            s0 += p.w[i] * r * r;
            s1 += p.w[i] * d * d;
        }
        // The new error is inflated for the freedom spent, in the manner of generalized
        // cross-validation: df = 5 over a total weight of 100 gives rho = 0.05, so s1 must fall
        // below 0.9025 * s0. The cap at 0.95 keeps the divisor away from zero.
        const double rho = std::clamp(df / std::max(total, 1.0), 0.0, 0.95);
        return s1 / ((1.0 - rho) * (1.0 - rho)) < s0;
    }
    for (uint64_t i = 0; i < n; ++i) {
        const double q = 1.0 / (1.0 + std::exp(-clamp_margin(p.margin[i])));
        const double u = p.w[i] * p.c[i], y01 = p.y[i] > 0.5 ? 1.0 : 0.0;
        A[bin[i]] += u * (q - y01);
        // The floor keeps some curvature in rows whose probability is almost 0 or 1.
        B[bin[i]] += u * std::max(q * (1.0 - q), 1e-6);
    }
    double hsum = 0.0, weighted = 0.0, df = 0.0;
    for (uint64_t k = 0; k < K; ++k) {
        if (!(B[k] > 1e-12)) continue;
        // One Newton step on the logistic loss, shrunk by lambda. Bins skipped above keep an
        // effect of 0 until centring.
        next[k] = std::clamp(-A[k] / (p.lambda + B[k]), -kMaxBinaryStep, kMaxBinaryStep);
        hsum += B[k];
        weighted += B[k] * next[k];
        df += B[k] / (p.lambda + B[k]);
    }
    if (direction != 0) {
        std::vector<double> weight(K, 0.0);
        for (uint64_t k = 0; k < K; ++k) weight[k] = B[k] > 1e-12 ? B[k] : 0.0;
        order_effects(next, weight, direction);
        weighted = 0.0;
        for (uint64_t k = 0; k < K; ++k) weighted += weight[k] * next[k];
    }
    if (hsum > 0.0)
        for (double& e : next) e -= weighted / hsum;
    double l0 = 0.0, l1 = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        const double u = p.w[i] * p.c[i], y01 = p.y[i] > 0.5 ? 1.0 : 0.0;
        l0 += logistic_loss(u, y01, p.margin[i]);
        l1 += logistic_loss(u, y01, p.margin[i] + next[bin[i]]);
    }
    // Every effective degree of freedom costs 0.02 of summed loss, and at least 0.02 is charged,
    // so a feature must bring a real gain to stay.
    return l1 + 0.02 * std::max(df, 1.0) < l0;
}

}  // namespace

uint64_t vertical_prior_passes(uint64_t cycles) { return std::clamp<uint64_t>(cycles, 1, kMaxPasses); }

std::optional<std::vector<double>> fit_vertical_prior(KorvaneModel& m, std::span<const double> x,
                                                      uint64_t n_features, const TrainingRows& rows) {
    // Cleared first, so that every early return leaves the model with the empty prior.
    m.vertical_prior = VerticalPrior{};
    const std::span<const double> y = rows.y;
    const uint64_t n_rows = rows.n_rows();
    const bool binary = m.task == "binary";
    uint64_t cells;
    if (!m.vertical_init || n_rows == 0 || n_features == 0 || !(binary || m.task == "regression") ||
        __builtin_mul_overflow(n_rows, n_features, &cells) || y.size() != n_rows || x.size() < cells)
        return std::nullopt;

    PriorFit p{binary, 0.0, y, std::vector<double>(n_rows, 1.0), std::vector<double>(n_rows, 1.0), {}};
    // Each row's loss counts at its weight, as in the rounds: a row of
    // weight 0 moves no effect.
    if (rows.weights && rows.weights->size() >= n_rows)
        for (uint64_t i = 0; i < n_rows; ++i) p.w[i] = rows.weight(i);
    if (binary && m.class_weights.size() >= 2)
        for (uint64_t i = 0; i < n_rows; ++i) {
            const double cw = m.class_weights[y[i] > 0.5 ? 1 : 0];
            // A NaN or negative class weight counts as 0, which drops that class from the sums.
            p.c[i] = std::isnan(cw) ? 0.0 : std::max(cw, 0.0);
        }
    // A binary fit starts at the base score. Regression starts at the weighted label mean, or at
    // the base score when the weights sum to nothing.
    double mean = m.base_score;
    if (!binary) {
        double sw = 0.0, swy = 0.0;
        for (uint64_t i = 0; i < n_rows; ++i) {
            sw += p.w[i];
            swy += p.w[i] * y[i];
        }
        if (sw > 0.0) mean = swy / sw;
    }
    // For 400 rows and 10 features the root is 20, so the budget is 20 bins and lambda is 20 for
    // regression or 0.35 * 20 = 7 for binary.
    const double root = std::sqrt(double(n_rows));
    const uint64_t budget = std::clamp<uint64_t>(round_half_away(root), kMinBins, kMaxBins);
    p.lambda = binary ? std::max(0.35 * std::max(root, double(n_features)), 1.0)
                      : std::max({root, double(n_features), 1.0});

    // Edges and every row's bin per feature, computed once.
    const bool flags_apply = m.cat_features.size() == n_features;
    VerticalPrior prior{mean, std::vector<std::vector<double>>(n_features), std::vector<std::vector<double>>(n_features)};
    std::vector<std::vector<uint8_t>> bins(n_features);
    for (uint64_t f = 0; f < n_features; ++f) {
        if (!(flags_apply && m.cat_features[f]))
            prior.edges[f] = feature_edges(x, n_rows, n_features, f, budget, binary ? 7 : 3);
        if (prior.edges[f].empty()) {
            // A single zero effect marks a feature without a step function; the passes skip it by
            // its size, and its bins stay empty.
            prior.effects[f] = {0.0};
            continue;
        }
        // k edges make k + 1 value bins, and the last slot is the missing bin.
        prior.effects[f].assign(prior.edges[f].size() + 2, 0.0);
        bins[f].resize(n_rows);
        for (uint64_t i = 0; i < n_rows; ++i)
            bins[f][i] = static_cast<uint8_t>(vertical_prior_bin(prior.edges[f], x[i * n_features + f]));
    }

    p.margin.assign(n_rows, mean);
    std::vector<double> next;
    const uint64_t passes = vertical_prior_passes(m.vertical_init_cycles);
    for (uint64_t pass = 0; pass < passes; ++pass)
        for (uint64_t f = 0; f < n_features; ++f) {
            std::vector<double>& effects = prior.effects[f];
            if (effects.size() < 2) continue;
            // Leaves the margins as the other features alone produce them. A rejected feature is
            // not added back, which matches its zeroed effects, and it is tried again in the next
            // pass.
            for (uint64_t i = 0; i < n_rows; ++i) p.margin[i] -= effects[bins[f][i]];
            // A constrained column's step function keeps the column's order.
            const int8_t direction = f < m.monotone_constraints.size() ? m.monotone_constraints[f] : int8_t{0};
            if (fit_feature(p, bins[f], effects.size(), direction, next)) {
                effects = next;
                for (uint64_t i = 0; i < n_rows; ++i) p.margin[i] += effects[bins[f][i]];
            } else {
                std::fill(effects.begin(), effects.end(), 0.0);
            }
        }

    bool any = false;
    for (const auto& e : prior.effects)
        for (double v : e) any = any || std::abs(v) > 1e-12;
    if (!any) return std::nullopt;
    m.vertical_prior = std::move(prior);
    // The margins as prediction forms them, effect by effect from the mean.
    std::vector<double> out(n_rows);
    // The running margins went through many subtractions and additions and can differ from these
    // in the last bits.
    for (uint64_t i = 0; i < n_rows; ++i)
        out[i] = vertical_prior_margin(m.vertical_prior, x.subspan(i * n_features, n_features));
    return out;
}

}  // namespace korvane
