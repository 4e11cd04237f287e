/*
 * Takes the gain of a node's winning split through a chain of checks, each working on what the
 * previous one left, and returns the gain to be judged. adjust_split_gain is the entry: the
 * adaptive path subtracts a complexity penalty, the other path goes through adjust_standard, which
 * charges a noise estimate instead. Both may then shrink the gain, audit it on two halves of the
 * rows and blend it with a cross-fitted score, and signal_gate has the last word. Random choices
 * derive from seed, node and depth, so a repeated call groups the rows in the same way.
 */
#include "split/split_adjust.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/rng.hpp"
#include "split/best_split.hpp"
#include "split/histogram.hpp"
#include "split/holdout_split.hpp"
#include "split/split_gain.hpp"
#include "tree/node_arrays.hpp"

namespace korvane {

namespace {

// Complexity of a split kind: pair > oblique > categorical form > threshold.
// The literals are the exact doubles 0x3FA6872B020C49BB, 0x3FA26E978D4FDF3C
// and 0x3F9BA5E353F7CEDA.
double split_kind_cost(const SplitCandidate& c) {
    // The tests run from the costliest kind down, so a candidate with several flags set is charged
    // for the costliest.
    if (c.is_cat_pair_split) return 0.044000000000000004;
    if (c.is_oblique_split) return 0.036000000000000004;
    if (c.is_cat_split) return 0.027000000000000003;
    return 0.02;
}

// The split kind's share of the self-score weight, with the same precedence as split_kind_cost.
double split_kind_blend(const SplitCandidate& c) {
    if (c.is_cat_pair_split) return 0.11249999999999999;  // 0x3FBCCCCCCCCCCCCC
    if (c.is_oblique_split) return 0.0825;
    if (c.is_cat_split) return 0.0525;
    return 0.0225;
}

// Balance of the children: 1 for equal halves, down to 1e-4.
double split_balance(double H, double HL, double HR) {
    // Shares of 0.1 and 0.9 give 4 * 0.1 * 0.9 = 0.36. The floor of 1e-4 keeps 1 / sqrt(balance)
    // at 100 or less. Callers rule out H <= 0 before the division.
    double l = std::clamp(HL / H, 1e-9, 1.0);
    double r = std::clamp(HR / H, 1e-9, 1.0);
    return std::clamp(4.0 * l * r, 1e-4, 1.0);
}

// Node size relative to the root, in [1e-9, 1].
double hess_ratio(double H, double H_ref) {
    // Including H in the maximum keeps the ratio at 1 when a node outweighs the reference; H = 25
    // against H_ref = 100 gives 0.25.
    return std::clamp(H / std::max(std::max(H_ref, H), 1e-12), 1e-9, 1.0);
}

// How much of a part's gradient is signal: 2 phi - phi^2 with
// phi = (m^2 / (m^2 + var / k))^nu.
double signal_factor(double g, double s, double k, double nu) {
    // With fewer than two rows there is no variance to estimate, so phi stays 1 and the part
    // counts as pure signal.
    double phi = 1.0;
    if (k >= 2.0) {
        double m = g / k;
        // Variance of the mean, floored at 0 because rounding can push s / k - m * m below it. For
        // g = 4, s = 8, k = 4: m = 1, v = 0.25, m * m / d = 0.8, and with nu = 1 the factor is 1.6
        // - 0.64 = 0.96.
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

double split_complexity_threshold(uint64_t depth, uint64_t max_depth, uint64_t n, uint64_t kc,
                                  const SplitCandidate& c, double H, double H_ref, double HL,
                                  double HR) {
    double P = 0.0;
    if (n >= 3 && max_depth > 0 && std::isfinite(H) && H > 0.0) {
        double ratio = hess_ratio(H, H_ref);
        // Depth counts from 0, so depth 3 of 8 gives r = 0.5 and a depth factor of 1.375. In the
        // product below, a node with a quarter of the reference hessian pays double, through 1 /
        // sqrt(0.25).
        double r = std::min(static_cast<double>(depth + 1) / static_cast<double>(max_depth), 1.0);
        P = split_kind_cost(c) *
            (0.5 * std::log(static_cast<double>(std::max<uint64_t>(n, 2))) +
             0.35 * std::log(static_cast<double>(std::max<uint64_t>(kc, 2)))) *
            (1.0 + 1.5 * r * r) / std::sqrt(ratio);
    }
    // Stays infinite unless both sides and the node have positive hessian; the negated test also
    // catches no NaN, which flows on into the result. A balance of 0.36 gives 1 + 0.25 * (1 / 0.6
    // - 1), about 1.17.
    double B = std::numeric_limits<double>::infinity();
    if (!(HR <= 0.0 || H <= 0.0 || HL <= 0.0))
        B = 1.0 + 0.25 * (1.0 / std::sqrt(split_balance(H, HL, HR)) - 1.0);
    return P * B;
}

double split_complexity_penalty(uint64_t depth, uint64_t max_depth, uint64_t n, uint64_t kc,
                                const SplitCandidate& c, double H, double H_ref, double HL,
                                double HR, double p) {
    double Q = split_complexity_threshold(depth, max_depth, n, kc, c, H, H_ref, HL, HR);
    // An infinite threshold passes through untouched, so subtracting it drives the gain to
    // negative infinity; a zero one needs no scaling.
    if (!(std::isfinite(Q) && Q > 0.0)) return Q;
    double s = std::clamp(p, 0.0, 4.0);
    // Pressure 4, the cap, divides the penalty by 1.88.
    Q = Q / (1.0 + 0.22 * s);
    // A feature with next to no pressure pays a surcharge that grows with depth: 1.08 times at
    // depth 2, 1.32 times at depth 3.
    if (s < 0.15 && depth >= 2) {
        double d = static_cast<double>(depth - 1);
        Q = Q * (1.0 + 0.08 * d * d);
    }
    return Q;
}

PathPressure update_feature_pressure(const PathPressure& list, uint64_t feature, double a,
                                     double b) {
    PathPressure out = list;
    double s = 0.0;
    // Equal a and b give ln 2, about 0.69. If either is not positive, s stays 0, which makes an
    // existing entry decay.
    if (a > 0.0 && b > 0.0) s = std::clamp(std::log1p(std::max(a / (b + 1e-12), 0.0)), 0.0, 4.0);
    for (auto& [f, p] : out) {
        if (f == feature) {
            // Moving average: an old pressure of 1 with s = 0 falls to 0.65. Returning here leaves
            // later duplicates of the feature as they were.
            p = std::clamp(0.35 * s + 0.65 * p, 0.0, 4.0);
            return out;
        }
    }
    // A zero pressure is not stored, since feature_pressure already reads a missing feature as 0.
    if (s > 0.0) out.emplace_back(feature, s);
    return out;
}

std::optional<double> shrunk_split_gain(double G, double H, double S, double N, double GL,
                                        double HL, double SL, double NL, double GR, double HR,
                                        double SR, double NR, double lambda, double l1,
                                        double mcw, double nu) {
    if (N < 8.0 || nu <= 0.0 || NR < 1.0 || NL < 1.0 || HL < mcw || HR < mcw) return std::nullopt;
    double tl = threshold_grad(GL, l1);
    double tr = threshold_grad(GR, l1);
    double tp = threshold_grad(G, l1);
    double left = tl * tl / (HL + lambda);
    double right = tr * tr / (HR + lambda);
    double parent = tp * tp / (H + lambda);
    double base = 0.5 * (left + right - parent);
    // base is the plain gain without gamma and the divisor of the final ratio, so it has to be
    // clearly positive.
    if (base <= 1e-12 || !std::isfinite(base)) return std::nullopt;
    double fL = signal_factor(GL, SL, NL, nu);
    double fR = signal_factor(GR, SR, NR, nu);
    double fP = signal_factor(G, S, N, nu);
    // The parent term shrinks too, so a noisy parent can push the ratio above 1; the clamp keeps
    // the factor from raising a gain. Terms 6, 4 and 2 with factors 0.9, 0.8 and 0.5 give 3.8
    // against a base of 4, hence 0.95.
    double shrunk = 0.5 * (left * fL + right * fR - parent * fP);
    if (!std::isfinite(shrunk)) return std::nullopt;
    return std::clamp(shrunk / base, 0.0, 1.0);
}

double self_score_blend_weight(uint64_t depth, uint64_t max_depth, const SplitCandidate& c,
                               double H, double H_ref, double HL, double HR) {
    // 0.01 is the square root of split_balance's floor, so a node without hessian counts as fully
    // lopsided.
    double bal = H > 0.0 ? std::sqrt(split_balance(H, HL, HR)) : 0.01;
    double ratio = hess_ratio(H, H_ref);
    double r = std::min(static_cast<double>(depth + 1) /
                            static_cast<double>(std::max<uint64_t>(max_depth, 1)),
                        1.0);
    // Depth 3 of 8, a hessian ratio of 0.25, equal halves and a plain threshold give 0.125 + 0.125
    // + 0 + 0.0225 = 0.2725.
    return std::clamp(0.25 * r + 0.25 * (1.0 - std::sqrt(ratio)) + 0.2 * (1.0 - bal) +
                          split_kind_blend(c),
                      0.0, 0.6);
}

}  // namespace korvane

// ---- Audits, self-score and the full adjustment ---------------------------

namespace korvane {

namespace {

// Row id multiplier shared by the bucket, audit and self-score hashes; each combines it with a key
// of its own, so their groupings differ.
constexpr uint64_t kRowHashMul = 0xD6E8FD9D50D51735ull;
const double kNegInf = -std::numeric_limits<double>::infinity();

bool is_complex_kind(const SplitCandidate& c) {
    return c.is_cat_split || c.is_cat_pair_split || c.is_oblique_split;
}

// HL from the candidate's left sums when known, else recounted; HR = H - HL.
std::pair<double, double> child_hessians(const BinnedData& data, std::span<const double> hess,
                                         std::span<const uint32_t> rows,
                                         const SplitCandidate& c, double H) {
    // A non-finite left sum means the search did not report it, and the recount then costs one
    // pass over the rows.
    double HL = c.left_hess_sum;
    if (!std::isfinite(HL)) {
        HL = 0.0;
        for (uint32_t r : rows)
            if (split_goes_left(c, data, r)) HL += hess[r];
    }
    return {HL, H - HL};
}

// Signal shrinkage factor of the node's rows (1 when it cannot be judged).
double signal_shrink_factor(const BinnedData& data, std::span<const double> grad,
                            std::span<const double> hess, std::span<const uint32_t> rows,
                            const SplitCandidate& c, double G, double H, double lambda,
                            double l1, double mcw, double nu) {
    // Only the left side is summed; the right side is the node total minus it, so G and H must be
    // the totals of exactly these rows.
    double S = 0.0, N = 0.0, GL = 0.0, HL = 0.0, SL = 0.0, NL = 0.0;
    for (uint32_t r : rows) {
        const double g = grad[r];
        S += g * g;
        N += 1.0;
        if (split_goes_left(c, data, r)) {
            GL += g;
            HL += hess[r];
            SL += g * g;
            NL += 1.0;
        }
    }
    auto f = shrunk_split_gain(G, H, S, N, GL, HL, SL, NL, G - GL, H - HL, S - SL, N - NL,
                               lambda, l1, mcw, nu);
    return f ? *f : 1.0;
}

// The best gain a split along 32 random hash buckets of the rows reaches:
// what pure noise would score at this node. Two hash passes; the maximum
// carries over.
double bucket_noise_gain(std::span<const double> grad, std::span<const double> hess,
                         std::span<const uint32_t> rows, uint64_t n, double G, double H,
                         double lambda, double l1, double mcw, uint64_t depth, uint64_t seed,
                         uint64_t node) {
    constexpr int kBuckets = 32;
    // The key depends on the node and not on any feature, so a gain found across the buckets is
    // accidental.
    const uint64_t h1 = (node * 0xA24BAED4963EE407ull) ^ seed ^ (depth * 0x9FB21C651E98DF25ull) ^
                        (n * 0xBF58476D1CE4E5B9ull);
    const double tg = threshold_grad(G, l1);
    const double parent = tg * tg / (H + lambda);
    // Starting at 0 means a node where no cut is allowed or gains anything reports no noise.
    double e = 0.0;
    const uint64_t passes[2] = {h1, h1 ^ uint64_t{0x9E3779B97F4A7C15ull}};
    for (uint64_t h : passes) {
        double Gb[kBuckets] = {}, Hb[kBuckets] = {};
        for (uint32_t r : rows) {
            uint64_t x = (uint64_t{r} * kRowHashMul) ^ h;
            x ^= x >> 33;
            x *= 0xFF51AFD7ED558CCDull;
            const uint64_t b = (x ^ (x >> 33)) % kBuckets;
            Gb[b] += grad[r];
            Hb[b] += hess[r];
        }
        double GL = 0.0, HL = 0.0;
        // Stops one bucket short, because a cut after the last would leave the right side empty.
        for (int j = 0; j < kBuckets - 1; ++j) {
            GL += Gb[j];
            HL += Hb[j];
            const double HR = H - HL;
            if (!(HL >= mcw && HR >= mcw)) continue;
            const double tl = threshold_grad(GL, l1);
            const double tr = threshold_grad(G - GL, l1);
            const double gj = 0.5 * (tl * tl / (lambda + HL) + tr * tr / (lambda + HR) - parent);
            if (gj > e && std::isfinite(gj)) e = gj;
        }
    }
    return e;
}

// Blend of the gain `a` with a self-score: min(a, w s + (1 - w) a), a NaN
// blend leaving a.
double blend_down(double a, double s, double w) {
    // With a = 10, s = 4 and w = 0.35 the blend is 7.9; with s = 20 it would be 13.5, and the
    // minimum keeps 10.
    const double b = w * s + (1.0 - w) * a;
    return std::isnan(b) ? a : std::min(a, b);
}

// Refuses a split whose raw gain is below `signal_gate` times the best gain
// the same search finds on gradients permuted within the node.
double signal_gate(double R, const BinnedData& data, std::span<const double> grad,
                   std::span<const double> hess, std::span<const uint32_t> rows, uint64_t n,
                   double G, double H, double lambda, double l1, double mcw, double g0,
                   std::span<const uint64_t> candidates, uint64_t kc, uint64_t depth,
                   uint64_t seed, uint64_t node) {
    const double sg = data.signal_gate;
    // Without enough rows, a gate setting or a positive raw gain there is nothing to compare, and
    // R passes unchanged, including an R that is already <= 0.
    if (!(R > 0.0 && n >= 16 && sg > 0.0 && std::isfinite(g0) && g0 > 0.0)) return R;
    if (kc == 0) return R;
    const uint64_t u = (node * 0x517CC1B727220A95ull) ^ (depth * 0x2545F4914F6CDD1Dull) ^ seed;
    std::vector<double> shuffled(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) shuffled[i] = grad[rows[i]];
    platform::Rng rng(u);
    rng.shuffle(std::span<double>(shuffled));
    // A full-length copy, because the search indexes gradients by row id. Only the node's own
    // entries are exchanged among themselves, so G and H still hold for the permuted search.
    std::vector<double> permuted(grad.begin(), grad.end());
    for (std::size_t i = 0; i < rows.size(); ++i) permuted[rows[i]] = shuffled[i];

    uint64_t m = 1;
    // The scratch buffers have to fit the candidate with the most slots.
    for (uint64_t f : candidates) m = std::max(m, feature_slot_count(data, f));
    std::vector<double> scratch_g(m, 0.0), scratch_h(m, 0.0);
    const SplitCandidate null_split =
        best_split_from_rows(data, permuted, hess, rows, G, H, lambda, l1, 0.0, mcw, 0.0, 0.0,
                             candidates, scratch_g, scratch_h, u, {}, 0.0, false);
    const double null_gain = std::isfinite(null_split.gain) ? std::max(null_split.gain, 0.0) : 0.0;
    // Compares raw gain with raw gain, not the adjusted R. With sg = 1.5 and a null gain of 4, a
    // g0 of 5 is refused because it is below 6. A null gain of 0 refuses nothing.
    if (g0 < sg * null_gain) return kNegInf;
    return R;
}

// The non-adaptive path: signal shrinkage, then the noise charge, then the audit and the
// self-score for splits that look doubtful. The two costly last steps are skipped when the split
// is simple, shallow, balanced and well above the noise.
double adjust_standard(const BinnedData& data, std::span<const double> grad,
                       std::span<const double> hess, std::span<const uint32_t> rows, uint64_t n,
                       double G, double H, double lambda, double l1, double mcw, double H_ref,
                       double nu, const SplitCandidate& c, uint64_t depth, uint64_t max_depth,
                       uint64_t seed, uint64_t node) {
    const double g0 = c.gain;
    const double q = data.split_pessimism;
    double g1 = g0;
    if (nu > 0.0 && g0 > 0.0 && n >= 8)
        g1 = g0 * signal_shrink_factor(data, grad, hess, rows, c, G, H, lambda, l1, mcw, nu);

    double e = 0.0;
    // Below 2 * mcw no cut could give both sides their minimum hessian, so the passes would find
    // nothing.
    if (g1 > 0.0 && q > 0.0 && n >= 64 && H >= 2.0 * mcw)
        e = bucket_noise_gain(grad, hess, rows, n, G, H, lambda, l1, mcw, depth, seed, node);

    double g2 = g1;
    // With q = 0.1, e = 4 and g1 = 10 the charge is 0.5 * 4 = 2. The cap of 0.8 * g1 means this
    // step alone cannot bring a positive gain to 0.
    if (std::isfinite(e) && e > 0.0) g2 = g1 - std::min(std::min(5.0 * q, 0.6) * e, 0.8 * g1);
    if (g2 <= 0.0 || q <= 0.0) return g2;
    // The child hessians matter only from here on (a recount when the
    // search did not report them).
    const auto [HL, HR] = child_hessians(data, hess, rows, c, H);
    const bool known = std::isfinite(HL) && std::isfinite(HR);
    if (!known || HL < mcw || HR < mcw) return g2;

    // A balance of 0.3 corresponds to a smaller child with about 8% of the hessian.
    const bool unbalanced = H <= 0.0 || split_balance(H, HL, HR) < 0.3;
    double a;
    if (unbalanced || depth >= 2 || is_complex_kind(c)) {
        a = audit_split_halves(data, grad, hess, rows, n, c, g2, lambda, l1, mcw, depth, seed,
                               node);
        if (n < 64) return a;
    } else {
        // Noise is measured against the raw gain; up to a quarter of it, a simple split keeps g2
        // without audit or self-score.
        const double ratio = e / std::max(g0, 1e-12);
        a = ratio > 0.25 ? audit_split_halves(data, grad, hess, rows, n, c, g2, lambda, l1, mcw,
                                              depth, seed, node)
                         : g2;
        if (n < 64 || ratio <= 0.25) return a;
    }
    auto s = self_score_split(data, grad, hess, rows, n, c, G, H, lambda, l1, mcw, seed, node,
                              depth);
    if (!s) return a;
    const double w = self_score_blend_weight(depth, max_depth, c, H, H_ref, HL, HR);
    // Pessimism adds to the weight: w = 0.4 and q = 0.05 give 0.18 + 0.075 = 0.255.
    const double w2 = std::clamp(0.45 * w + 1.5 * q, 0.0, 0.35);
    return blend_down(a, *s, w2);
}

}  // namespace

double audit_split_halves(const BinnedData& data, std::span<const double> grad,
                          std::span<const double> hess, std::span<const uint32_t> rows,
                          uint64_t n, const SplitCandidate& c, double g, double lambda,
                          double l1, double mcw, uint64_t depth, uint64_t seed, uint64_t node) {
    const double q = data.split_pessimism;
    if (!(g > 0.0) || n < 64 || !(q > 0.0)) return g;
    const uint64_t h = (depth * 0x94D049BB133111EBull) ^ seed ^ (node * 0xD2B74407B1CE6E93ull);
    double Gk[2] = {}, Hk[2] = {}, GLk[2] = {}, HLk[2] = {};
    uint64_t count[2] = {};
    for (uint32_t r : rows) {
        const uint64_t x = uint64_t{r} * kRowHashMul + h;
        // Folds the high word into the low one and takes the lowest bit, so a row's half does not
        // depend on its place in the list.
        const int k = static_cast<int>((x ^ (x >> 32)) & 1);
        Gk[k] += grad[r];
        Hk[k] += hess[r];
        ++count[k];
        if (split_goes_left(c, data, r)) {
            GLk[k] += grad[r];
            HLk[k] += hess[r];
        }
    }
    double d[2];
    for (int k = 0; k < 2; ++k) {
        const double HRk = Hk[k] - HLk[k];
        // One half too small or too light to judge leaves the gain as it came.
        if (count[k] < 16 || !(HLk[k] >= mcw) || !(HRk >= mcw)) return g;
        const double vL = -threshold_grad(GLk[k], l1) / (lambda + HLk[k]);
        const double vR = -threshold_grad(Gk[k] - GLk[k], l1) / (lambda + HRk);
        if (!std::isfinite(vL) || !std::isfinite(vR)) return g;
        // Left leaf value minus right leaf value; its sign is the direction of the split in this
        // half.
        d[k] = vL - vR;
        if (!std::isfinite(d[k])) return g;
    }
    double agree = 0.0;
    // Opposite or vanishing contrasts leave agree at 0. Contrasts 0.4 and 0.1 give 0.25, and with
    // q = 0.05 the weight is 0.3, so the gain is multiplied by 1 - 0.3 * 0.75 = 0.775. As the
    // weight stops at 0.45, at least 55% of the gain survives.
    if (std::abs(d[0]) > 1e-15 && std::abs(d[1]) > 1e-15 && (d[0] > 0.0) == (d[1] > 0.0))
        agree = std::min(std::abs(d[0]), std::abs(d[1])) / std::max(std::abs(d[0]), std::abs(d[1]));
    const double w = std::min(2.0 * q + 0.2, 0.45);
    return g * (1.0 - w * (1.0 - agree));
}

std::optional<double> self_score_split(const BinnedData& data, std::span<const double> grad,
                                       std::span<const double> hess,
                                       std::span<const uint32_t> rows, uint64_t n,
                                       const SplitCandidate& c, double G, double H,
                                       double lambda, double l1, double mcw, uint64_t seed,
                                       uint64_t node, uint64_t depth) {
    if (n < 48) return std::nullopt;
    const uint64_t h = (node * 0xBF58476D1CE4E5B9ull) ^ seed ^ (depth * 0x9E3779B97F4A7C15ull);
    std::vector<uint32_t> a, b;
    a.reserve(rows.size() / 2 + 1);
    b.reserve(rows.size() / 2 + 1);
    // The top bit of the hash picks the half, and list order is kept within each.
    for (uint32_t r : rows) ((uint64_t{r} * kRowHashMul + h) >> 63 ? a : b).push_back(r);
    if (a.size() < 16 || b.size() < 16) return std::nullopt;
    // Only b is summed; a gets the rest of the node totals, which therefore have to match `rows`.
    const auto [GB, HB] = node_sums(grad, hess, b);
    const double GA = G - GB, HA = H - HB;
    if (!(HB >= mcw) || !(HA >= mcw)) return std::nullopt;
    const double e1 = holdout_split_gain(data, grad, hess, a, b, GA, HA, GB, HB, lambda, l1, mcw, c);
    const double e2 = holdout_split_gain(data, grad, hess, b, a, GB, HB, GA, HA, lambda, l1, mcw, c);
    if (!std::isfinite(e1) || !std::isfinite(e2)) return std::nullopt;
    return e1 + e2;
}

double adjust_split_gain(bool adaptive, const BinnedData& data, std::span<const double> grad,
                         std::span<const double> hess, std::span<const uint32_t> rows,
                         uint64_t n, double G, double H, double lambda, double l1, double mcw,
                         double H_ref, double p, double nu, const SplitCandidate& c,
                         uint64_t depth, uint64_t max_depth,
                         std::span<const uint64_t> candidates, uint64_t kc, uint64_t seed,
                         uint64_t node) {
    const double g0 = c.gain;
    if (!std::isfinite(g0)) return kNegInf;
    double R;
    if (!adaptive) {
        R = adjust_standard(data, grad, hess, rows, n, G, H, lambda, l1, mcw, H_ref, nu, c, depth,
                            max_depth, seed, node);
    } else {
        const auto [HL, HR] = child_hessians(data, hess, rows, c, H);
        // Here a child below mcw refuses the split outright, whereas adjust_standard returns its
        // gain so far.
        if (!std::isfinite(HL) || !std::isfinite(HR) || !(HL >= mcw) || !(HR >= mcw)) return kNegInf;
        const double pen = split_complexity_penalty(depth, max_depth, n, kc, c, H, H_ref, HL, HR, p);
        // The penalty comes off before the shrinkage, so only what exceeds it is scaled.
        double g1 = g0 - pen;
        if (nu > 0.0 && g1 > 0.0 && n >= 8 && g0 > 0.0)
            g1 *= signal_shrink_factor(data, grad, hess, rows, c, G, H, lambda, l1, mcw, nu);
        if (g1 <= 0.0) return g1;
        const bool unbalanced = H <= 0.0 || split_balance(H, HL, HR) < 0.25;
        bool self_score;
        double a;
        if (depth >= 2 || is_complex_kind(c)) {
            a = audit_split_halves(data, grad, hess, rows, n, c, g1, lambda, l1, mcw, depth, seed,
                                   node);
            // 48 is the least self_score_split accepts; from 48 to 63 rows the audit returns g1
            // unchanged but the self-score still runs.
            self_score = !(a <= 0.0 || n < 48);
        } else {
            a = unbalanced ? audit_split_halves(data, grad, hess, rows, n, c, g1, lambda, l1, mcw,
                                                depth, seed, node)
                           : g1;
            // Near the root, a simple balanced split goes to the gate with neither audit nor
            // self-score.
            self_score = a > 0.0 && n >= 48 && unbalanced;
        }
        R = a;
        if (self_score) {
            auto s = self_score_split(data, grad, hess, rows, n, c, G, H, lambda, l1, mcw, seed,
                                      node, depth);
            if (s) {
                const double w = self_score_blend_weight(depth, max_depth, c, H, H_ref, HL, HR);
                // The self-score pays the same penalty that `a` already has, so the two are
                // blended on one scale.
                R = blend_down(a, *s - pen, w);
            }
        }
    }
    return signal_gate(R, data, grad, hess, rows, n, G, H, lambda, l1, mcw, g0, candidates, kc,
                       depth, seed, node);
}

}  // namespace korvane
