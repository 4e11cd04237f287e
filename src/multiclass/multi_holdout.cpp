/*
 * Re-scores a chosen multi-class split on rows its leaves were not fitted on. holdout_audit_multi
 * hashes the node's rows into two halves, sums gradients and hessians per class in each, and calls
 * holdout_gain_multi twice with the halves swapped. That function fits leaves from the left sums
 * of one half and measures their loss on the other. Right-side sums are totals minus left sums, so
 * the totals passed in must cover exactly the listed rows.
 */
#include "multiclass/multi_holdout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// Row-half hash: odd multipliers of the splitmix / murmur finalisers.
constexpr uint64_t DEPTH_MULTIPLIER = 0xBF58476D1CE4E5B9ull;
constexpr uint64_t ROW_MULTIPLIER = 0xD6E8FD9D50D51735ull;
constexpr uint64_t MIX_MULTIPLIER = 0xFF51AFD7ED558CCDull;

// Q(g, h, v) = sum_c g_c v_c + 0.5 h_c v_c^2: the second-order loss change of
// adding leaf vector v to rows with sums (g, h).
double second_order_loss(std::span<const double> g, std::span<const double> h,
                         std::span<const double> v) {
    double q = 0.0;
    for (uint64_t c = 0; c < v.size(); ++c) q += g[c] * v[c] + 0.5 * h[c] * v[c] * v[c];
    return q;
}

// Bins lie one feature column after another, so column f needs (f + 1) * n_rows entries: feature 2
// with 100 rows needs 300. An oblique slot may be NO_FEATURE, but the other split kinds must name
// real columns.
void check_split_features(const SplitCandidate& split, const BinnedData& data) {
    auto inside = [&](uint64_t f) { return f < data.n_features && data.bin_indices.size() >= (f + 1) * data.n_rows; };
    bool ok;
    if (split.is_oblique_split)
        ok = (split.oblique_features[0] == NO_FEATURE || inside(split.oblique_features[0])) &&
             (split.oblique_features[1] == NO_FEATURE || inside(split.oblique_features[1]));
    else if (split.is_cat_pair_split)
        ok = inside(split.feature) && inside(split.cat_pair_feat2);
    else
        ok = inside(split.feature);
    if (!ok) throw std::logic_error("multi-output audit: split feature beyond the data");
}

}  // namespace

void left_class_sums(const SplitCandidate& split, const BinnedData& data,
                     std::span<const double> grad, std::span<const double> hess, uint64_t k,
                     uint64_t stride, std::span<const uint32_t> rows, std::span<double> out_grad,
                     std::span<double> out_hess) {
    if (out_grad.size() < k || out_hess.size() < k)
        throw std::logic_error("multi-output audit: class sums shorter than K");
    // Cleared before the empty-list return, so no rows means zero sums, and holdout_gain_multi can
    // pass the same buffers twice.
    std::fill(out_grad.begin(), out_grad.end(), 0.0);
    std::fill(out_hess.begin(), out_hess.end(), 0.0);
    if (rows.empty()) return;
    if (grad.size() < k * stride || hess.size() < k * stride)
        throw std::logic_error("multi-output audit: gradients shorter than K x rows");
    check_split_features(split, data);
    // A row at or past stride would pick up the next class's gradients while still inside the
    // array, so it has to be rejected here.
    const uint64_t row_limit = std::min(stride, data.n_rows);
    for (uint32_t r : rows) {
        if (r >= row_limit) throw std::logic_error("multi-output audit: row beyond the data");
        if (!split_goes_left(split, data, r)) continue;
        for (uint64_t c = 0; c < k; ++c) {
            out_grad[c] += grad[r + c * stride];
            out_hess[c] += hess[r + c * stride];
        }
    }
}

// Example with k = 1 and lambda = 1: fit totals (0, 6) and left sums (-4, 3) give leaves parent 0,
// left 1, right -1. Eval totals (0, 6) with left sums (-2, 3) cost -0.5 on each side, so the gain
// is 0 + 0.5 + 0.5 = 1.
double holdout_gain_multi(const BinnedData& data, std::span<const double> grad,
                          std::span<const double> hess, uint64_t k, uint64_t stride,
                          std::span<const uint32_t> fit_rows, double lambda, double min_side_hess,
                          std::span<const uint32_t> eval_rows, std::span<const double> fit_grad,
                          std::span<const double> fit_hess, std::span<const double> eval_grad,
                          std::span<const double> eval_hess, const SplitCandidate& split) {
    constexpr double none = -std::numeric_limits<double>::infinity();
    if (fit_grad.size() < k || fit_hess.size() < k || eval_grad.size() < k || eval_hess.size() < k)
        throw std::logic_error("multi-output audit: class sums shorter than K");
    std::vector<double> gl(k), hl(k), parent(k), left(k), right(k);
    left_class_sums(split, data, grad, hess, k, stride, fit_rows, gl, hl);
    double hls = 0.0, hrs = 0.0;
    bool finite = true;
    for (uint64_t c = 0; c < k; ++c) {
        // Newton leaves, no floor: a zero denominator gives a non-finite leaf.
        parent[c] = -fit_grad[c] / (lambda + fit_hess[c]);
        left[c] = -gl[c] / (lambda + hl[c]);
        right[c] = -(fit_grad[c] - gl[c]) / (lambda + (fit_hess[c] - hl[c]));
        hls += hl[c];
        hrs += fit_hess[c] - hl[c];
        finite = finite && std::isfinite(parent[c]) && std::isfinite(left[c]) && std::isfinite(right[c]);
    }
    // The minimum applies to hessians summed over classes, not to each class. The -inf makes
    // holdout_audit_multi keep the in-sample gain instead of lowering it.
    if (hls < min_side_hess || hrs < min_side_hess || !finite) return none;
    // Overwrites the fit-half sums, so it must come after the leaves are computed.
    left_class_sums(split, data, grad, hess, k, stride, eval_rows, gl, hl);
    std::vector<double> gr(k), hr(k);
    for (uint64_t c = 0; c < k; ++c) {
        gr[c] = eval_grad[c] - gl[c];
        hr[c] = eval_hess[c] - hl[c];
    }
    return second_order_loss(eval_grad, eval_hess, parent) - second_order_loss(gl, hl, left) -
           second_order_loss(gr, hr, right);
}

// p = 0.05 gives 0.17; the cap of 0.28 takes over from about p = 0.129.
double holdout_audit_weight(double pessimism) { return std::fmin(1.4 * pessimism + 0.1, 0.28); }

double holdout_audit_multi(const BinnedData& data, std::span<const double> grad,
                           std::span<const double> hess, uint64_t k, uint64_t stride,
                           std::span<const uint32_t> rows, const SplitCandidate& split,
                           double lambda, double min_child_weight, uint64_t depth, uint64_t seed) {
    const double gain = split.gain;
    const double p = data.split_pessimism;
    // The negated tests also catch NaN. A candidate without a finite positive gain leaves here,
    // before its features are looked at.
    if (!(std::isfinite(gain) && gain > 0.0) || rows.size() < AUDIT_MIN_NODE_ROWS || !(p > 0.0))
        return gain;
    // The half depends on row id, depth and seed only, so neither row order nor the node changes
    // it.
    const uint64_t salt = (depth * DEPTH_MULTIPLIER) ^ seed;
    std::vector<uint32_t> half_a, half_b;
    half_a.reserve(rows.size() / 2 + 1);
    half_b.reserve(rows.size() / 2 + 1);
    for (uint32_t r : rows) {
        uint64_t h = (uint64_t(r) * ROW_MULTIPLIER) ^ salt;
        // An odd multiplier keeps a number's lowest bit, so without folding high bits down the
        // halves would be just the even and odd rows.
        h ^= h >> 33;
        h *= MIX_MULTIPLIER;
        (((h >> 33) ^ h) & 1u ? half_b : half_a).push_back(r);
    }
    if (half_a.size() < AUDIT_MIN_HALF_ROWS || half_b.size() < AUDIT_MIN_HALF_ROWS) return gain;
    if (grad.size() < k * stride || hess.size() < k * stride)
        throw std::logic_error("multi-output audit: gradients shorter than K x rows");
    std::vector<double> ga(k, 0.0), ha(k, 0.0), gb(k, 0.0), hb(k, 0.0);
    auto sum_half = [&](const std::vector<uint32_t>& half, std::vector<double>& g, std::vector<double>& h) {
        for (uint64_t c = 0; c < k; ++c)
            for (uint32_t r : half) {
                if (r >= stride) throw std::logic_error("multi-output audit: row beyond the data");
                g[c] += grad[c * stride + r];
                h[c] += hess[c * stride + r];
            }
    };
    sum_half(half_a, ga, ha);
    sum_half(half_b, gb, hb);
    double ta = 0.0, tb = 0.0;
    for (uint64_t c = 0; c < k; ++c) {
        ta += ha[c];
        tb += hb[c];
    }
    // With nonnegative hessians, a half below the minimum in total cannot have two sides that
    // reach it.
    if (ta < min_child_weight || tb < min_child_weight) return gain;
    // Each row is scored once, in the half that did not fit its leaves, so a + b is a total over
    // the node and not an average.
    const double a = holdout_gain_multi(data, grad, hess, k, stride, half_a, lambda, min_child_weight,
                                        half_b, ga, ha, gb, hb, split);
    const double b = holdout_gain_multi(data, grad, hess, k, stride, half_b, lambda, min_child_weight,
                                        half_a, gb, hb, ga, ha, split);
    if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(a + b))) return gain;
    const double w = holdout_audit_weight(p);
    // With gain 10, w = 0.17 and a + b = 3 the result is 8.3 + 0.51 = 8.81. With a + b = 20 the
    // blend is 11.7 and fmin keeps 10. A strongly negative a + b can push the result below zero.
    return std::fmin(gain, (1.0 - w) * gain + w * (a + b));
}

}  // namespace korvane
