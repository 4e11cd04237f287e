// The scoring rules every split search shares: the regularised Newton gain
// of a partition, the penalties and shrinks applied to it in a fixed order,
// the hashed random-strength noise and the neighbour smoothing of numeric
// thresholds.
//
// The step functions are separate because the searches apply different
// subsets of them; `split_score` runs the whole sequence for the one-feature
// scans. The order of the steps and of the floating-point operations inside
// them fixes the results, so each function spells its formula out exactly.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "data/binned_data.hpp"
#include "tree/split_candidate.hpp"

namespace korvane {

// x - l1 above l1, x + l1 below -l1, 0 in between.
inline double soft_threshold(double x, double l1) {
    if (x > l1) return x - l1;
    if (x < -l1) return x + l1;
    return 0.0;
}

// T of the gain rules: the soft threshold when l1 > 0, else the identity.
inline double threshold_grad(double g, double l1) { return l1 > 0.0 ? soft_threshold(g, l1) : g; }

// Step 1: (T(GL)^2/(HL+lambda) + T(GR)^2/(HR+lambda) - T(G)^2/(H+lambda)) * 0.5 - gamma.
// No guard on the denominators: a zero one gives a non-finite score that the
// caller discards.
inline double newton_gain(double G, double H, double GL, double HL, double GR, double HR,
                          double lambda, double l1, double gamma) {
    double tl = threshold_grad(GL, l1);
    double tr = threshold_grad(GR, l1);
    double tp = threshold_grad(G, l1);
    return (tl * tl / (HL + lambda) + tr * tr / (HR + lambda) - tp * tp / (H + lambda)) * 0.5 -
           gamma;
}

// Step 2 (gain_penalty c > 0): subtracts the variance of the two child
// estimates relative to the parent's, (0.5*c) * (1/(HL+l) + 1/(HR+l) - 1/(H+l)).
inline double variance_penalty(double g, double HL, double HR, double H, double lambda,
                               double c) {
    if (!(c > 0.0)) return g;
    return g - (0.5 * c) * (1.0 / (HL + lambda) + 1.0 / (HR + lambda) - 1.0 / (H + lambda));
}

// Strength P of the pessimism shrink: p * ln(max(max(nf,1) * max(np,1), 2)),
// the product wrapping in 64 bits.
inline double pessimism_strength(double p, uint64_t n_features, uint64_t n_points) {
    uint64_t prod = (n_features > 1 ? n_features : 1) * (n_points > 1 ? n_points : 1);
    return p * std::log(static_cast<double>(prod > 2 ? prod : 2));
}

// Strength A of the categorical audit shrink: a * ln(max(n_cuts, 2)).
inline double audit_strength(double a, uint64_t n_cuts) {
    return a * std::log(static_cast<double>(n_cuts > 2 ? n_cuts : 2));
}

// Steps 3 and 4: shrinks a positive finite gain towards what the smaller
// child can support and charges the estimate's variance times the strength:
// g * m/max(m+P, 1e-12) - D*P with m the smaller child hessian.
inline double pessimism_shrink(double g, double HL, double HR, double H, double lambda,
                               double strength) {
    if (!(strength > 0.0) || !std::isfinite(g) || !(g > 0.0)) return g;
    double m = std::fmax(std::fmin(HL, HR), 0.0);
    double d = std::fmax((1.0 / std::fmax(HL + lambda, 1e-12) + 1.0 / std::fmax(HR + lambda, 1e-12) -
                          1.0 / std::fmax(H + lambda, 1e-12)) *
                             0.5,
                         0.0);
    return g * (m / std::fmax(m + strength, 1e-12)) - d * strength;
}

// Step 5 with the settings spelled out: keeps a positive gain only when the
// two leaf values differ by more than chance over n_points cut points would
// explain, and shrinks splits on derived features further.
inline double contrast_penalised_gain(double s, double p, uint64_t n_features,
                                      uint64_t n_raw_features, uint64_t feature,
                                      uint64_t n_points, double gain, double GL, double HL,
                                      double GR, double HR, double lambda, double l1) {
    if (!(s > 0.0) || !std::isfinite(gain) || !(gain > 0.0)) return gain;
    // wL - wR, in this form.
    double d = threshold_grad(GR, l1) / (HR + lambda) + (-threshold_grad(GL, l1) / (HL + lambda));
    if (!std::isfinite(d) || std::fabs(d) <= 1e-15) return 0.0;
    // Squared contrast over its variance, against a threshold growing with
    // the number of cuts tried.
    double f = std::fmax(
        d * d / std::fmax(1.0 / std::fmax(HR + lambda, 1e-12) + 1.0 / std::fmax(HL + lambda, 1e-12),
                          1e-12),
        0.0);
    uint64_t tries = n_points * (n_features > 1 ? n_features : 1);
    double tc = s * std::fmax(std::log(static_cast<double>(tries > 2 ? tries : 2)), 1.0);
    if (f <= tc) return 0.0;
    double keep = 1.0 - tc / f;
    gain *= keep < 0.0 ? 0.0 : (keep > 1.0 ? 1.0 : keep);
    if (gain <= 0.0) return gain;
    // Derived features compete against every pair of raw columns.
    if (n_raw_features < 1 || n_raw_features >= n_features || feature < n_raw_features) return gain;
    double s2 = std::fmax(p, 0.1 * s);
    if (!(s2 > 0.0)) return gain;
    uint64_t q = n_raw_features > 2 ? n_raw_features : 2;
    uint64_t pairs;
    if (__builtin_mul_overflow(q, q - 1, &pairs)) pairs = std::numeric_limits<uint64_t>::max();
    uint64_t half = pairs / 2;
    double l = std::log(static_cast<double>(half > 2 ? half : 2));
    double m = std::fmax(std::fmin(HL, HR), 0.0);
    return gain * (m / std::fmax(m + s2 * std::fmax(l, 1.0), 1e-12));
}

// Step 5, reading split_contrast_penalty, split_pessimism and the feature
// counts from the data.
double contrast_penalised_gain(const BinnedData& data, uint64_t feature, uint64_t n_points,
                               double gain, double GL, double HL, double GR, double HR,
                               double lambda, double l1);

// Step 6: 0.5 * ln(max(H,0) + 1) when the node has both missing (Hm) and
// non-missing hessian mass on the feature, else 0.
inline double missing_mass_penalty(double H, double Hm) {
    if (Hm > 1e-12 && std::fmax(H - Hm, 0.0) > 1e-12) return 0.5 * std::log(std::fmax(H, 0.0) + 1.0);
    return 0.0;
}

// Hash of u into [-1, 1): one multiply-xorshift round.
inline double split_noise(uint64_t u) {
    uint64_t v = u ^ (u >> 32);
    v *= 0xBF58476D1CE4E5B9ull;
    v ^= v >> 32;
    return static_cast<double>(static_cast<int64_t>(v)) / 9223372036854775808.0;
}

// Per-feature base of the noise hash.
inline uint64_t split_noise_base(uint64_t feature, uint64_t seed) {
    return (feature + seed * 0x9E3779B97F4A7C15ull) * 0x517CC1B727220A95ull;
}

// Step 7: scales a positive gain by (rho * noise + 1); the noise is a pure
// function of (feature, seed, position k, missing direction), so a tree is
// reproducible for its seed.
inline double apply_split_noise(double g, double rho, uint64_t noise_base, uint64_t k,
                                bool missing_left) {
    if (!(rho > 0.0) || !(g > 0.0)) return g;
    uint64_t u = noise_base + 2 * k + (missing_left ? 0u : 1u);
    return (rho * split_noise(u) + 1.0) * g;
}

// The settings the full score reads.
struct SplitScoreSettings {
    double lambda_reg = 0.0;
    double l1_reg = 0.0;
    double gamma = 0.0;
    double gain_penalty = 0.0;
    double random_strength = 0.0;
    double split_pessimism = 0.0;
    double cat_audit_strength = 0.0;
    double split_contrast_penalty = 0.0;
    uint64_t n_features = 0;
    uint64_t n_raw_features = 0;
    uint64_t seed = 0;
};

// The settings with split_pessimism, cat_audit_strength,
// split_contrast_penalty and the feature counts taken from the data.
// Inline: every per-(node, feature) scan builds one.
inline SplitScoreSettings split_score_settings(const BinnedData& data, double lambda_reg, double l1_reg,
                                        double gamma, double gain_penalty, double random_strength,
                                        uint64_t seed) {
    SplitScoreSettings st;
    st.lambda_reg = lambda_reg;
    st.l1_reg = l1_reg;
    st.gamma = gamma;
    st.gain_penalty = gain_penalty;
    st.random_strength = random_strength;
    st.split_pessimism = data.split_pessimism;
    st.cat_audit_strength = data.cat_audit_strength;
    st.split_contrast_penalty = data.split_contrast_penalty;
    st.n_features = data.n_features;
    st.n_raw_features = data.n_raw_features;
    st.seed = seed;
    return st;
}

// A partition of a node: totals and the two sides (missing rows included on
// the side they go to).
struct PartitionSums {
    double G = 0.0, H = 0.0;
    double GL = 0.0, HL = 0.0;
    double GR = 0.0, HR = 0.0;
};

// Where a candidate sits in its feature's scan.
struct SplitSite {
    uint64_t feature = 0;
    uint64_t n_points = 0;          // cut points considered for the feature
    double missing_penalty = 0.0;   // missing_mass_penalty of the feature, once per feature
    uint64_t noise_base = 0;        // split_noise_base(feature, seed)
    uint64_t k = 0;                 // threshold bin, or position of the last left category
    bool missing_left = true;
    bool audit = false;             // categorical scans: apply the audit shrink
    uint64_t n_cuts = 0;            // cut positions of the ordering (audit only)
};

// Steps 1 to 7 in order. The result may be non-finite; step 8 is the
// caller's: such a candidate is discarded.
inline double split_score(const SplitScoreSettings& st, const PartitionSums& ps,
                          const SplitSite& site) {
    double g = newton_gain(ps.G, ps.H, ps.GL, ps.HL, ps.GR, ps.HR, st.lambda_reg, st.l1_reg,
                           st.gamma);
    g = variance_penalty(g, ps.HL, ps.HR, ps.H, st.lambda_reg, st.gain_penalty);
    if (st.split_pessimism > 0.0)
        g = pessimism_shrink(g, ps.HL, ps.HR, ps.H, st.lambda_reg,
                             pessimism_strength(st.split_pessimism, st.n_features, site.n_points));
    if (site.audit && st.cat_audit_strength > 0.0)
        g = pessimism_shrink(g, ps.HL, ps.HR, ps.H, st.lambda_reg,
                             audit_strength(st.cat_audit_strength, site.n_cuts));
    g = contrast_penalised_gain(st.split_contrast_penalty, st.split_pessimism, st.n_features,
                                st.n_raw_features, site.feature, site.n_points, g, ps.GL, ps.HL,
                                ps.GR, ps.HR, st.lambda_reg, st.l1_reg);
    g -= site.missing_penalty;
    return apply_split_noise(g, st.random_strength, site.noise_base, site.k, site.missing_left);
}

// Neighbour smoothing of a numeric threshold scan. Feed the finite scores in
// scan order (ascending bin, missing-left before missing-right at each bin),
// then call `finish`. A candidate's score is blended with the next score of
// the same missing direction, so a lone spike between weak neighbours loses
// to a broad plateau.
class NeighbourSmoothing {
public:
    // Offers a candidate; non-finite scores are ignored (step 8).
    void offer(bool missing_left, double score, uint64_t bin, double left_grad, double left_hess) {
        if (!std::isfinite(score)) return;
        Pending& p = pending_[missing_left ? 0 : 1];
        if (p.present) settle(p, blend(p.score, score), missing_left);
        p = Pending{true, score, bin, left_grad, left_hess};
    }

    // offer(true, score[t], bin[t], left sums of t) for t = 0
    // .. k-1 in order, for finite scores: each candidate's blend with its
    // successor is computed without a branch, four at a time, then the
    // first largest blend is settled alone. Settling in order keeps the
    // first strictly larger score, which is the first whose blend equals
    // the run's largest, so the winner and its bits are those of the k
    // offers.
    // left_sums(t) gives candidate t's left gradient and hessian sums.
    template <class LeftSums>
    void offer_finite_run(const double* score, const uint32_t* bin, LeftSums left_sums, std::size_t k) {
        if (k == 0) return;
        Pending& p = pending_[0];
        if (p.present) settle(p, blend(p.score, score[0]), true);
        if (k > 1) {
            const std::size_t first = first_largest_blend(score, k);
            const auto [gl, hl] = left_sums(first);
            settle(Pending{true, score[first], bin[first], gl, hl}, blend(score[first], score[first + 1]), true);
        }
        const auto [gl, hl] = left_sums(k - 1);
        p = Pending{true, score[k - 1], bin[k - 1], gl, hl};
    }

    // The offers of a block of bins in both missing directions, finite
    // scores only: left[t] (bins left_bin, ascending) and right[t] (bins
    // right_bin), as offer would take them bin by bin, missing-left first
    // at each bin. Each direction's settles are reduced to its first
    // largest, and the two are settled in the order offer would have
    // reached them (by the bin of the offer that settles them, left first
    // on a tie), so the winner and its bits are those of the offers.
    template <class LeftSums, class RightSums>
    void offer_finite_runs(const double* left, const uint32_t* left_bin, LeftSums left_sums, std::size_t kl,
                           const double* right, const uint32_t* right_bin, RightSums right_sums,
                           std::size_t kr) {
        const RunBest l = run_best(pending_[0], left, left_bin, left_sums, kl);
        const RunBest r = run_best(pending_[1], right, right_bin, right_sums, kr);
        if (r.present && (!l.present || r.settled_at < l.settled_at)) {
            settle(r.candidate, r.blend, false);
            if (l.present) settle(l.candidate, l.blend, true);
        } else {
            if (l.present) settle(l.candidate, l.blend, true);
            if (r.present) settle(r.candidate, r.blend, false);
        }
    }

    // Settles the pending candidates (missing-left first) and returns the
    // winner as a candidate of `feature`; the empty candidate when no finite
    // score was offered.
    SplitCandidate finish(uint64_t feature) {
        for (int d = 0; d < 2; ++d) {
            Pending& p = pending_[d];
            if (!p.present) continue;
            settle(p, p.score > 0.0 ? 0.92 * p.score : p.score, d == 0);
            p.present = false;
        }
        SplitCandidate c = empty_split_candidate(feature);
        if (found_) {
            c.gain = best_;
            c.bin = best_bin_;
            c.missing_goes_left = best_missing_left_;
            c.left_grad_sum = best_left_grad_;
            c.left_hess_sum = best_left_hess_;
        }
        return c;
    }

private:
    // The smoothed score of a finite score p whose successor is the finite
    // score q (selected without a branch): p itself unless positive, else
    // 3/4 of it plus, when q is positive too, 1/4 of the smaller (for two
    // positive finite scores the plain minimum is fmin's, without a library
    // call inside every bin's scan).
    template <class D>
    static D blend(D p, D q) {
        const D zero{};
        const D lower = q < p ? q : p;
        const D both = 0.75 * p + 0.25 * lower;
        const D alone = 0.75 * p;
        const D positive = q > zero ? both : alone;
        return p > zero ? positive : p;
    }

    // Two lanes: the width every x86-64 processor has, so no target flag
    // is needed and the calling convention does not change.
    using Doubles2 = double __attribute__((vector_size(16)));
    using Positions2 = long long __attribute__((vector_size(16)));
    static Doubles2 load2(const double* x) {
        Doubles2 v;
        __builtin_memcpy(&v, x, sizeof v);
        return v;
    }

    // The fields beyond `present` are read only once it is set; starting
    // them at NaN rather than zero keeps the compiler from clearing the
    // smoother with a block store (a slow start-up on every scan).
    struct Pending {
        bool present = false;
        double score = std::numeric_limits<double>::quiet_NaN();
        uint64_t bin = 0;
        double left_grad = std::numeric_limits<double>::quiet_NaN();
        double left_hess = std::numeric_limits<double>::quiet_NaN();
    };

    // The position t < k - 1 of the first largest blend(score[t],
    // score[t + 1]): the blends run four at a time, running maxima per lane
    // (a > b ? a : b) with the position of each lane's first maximum; among
    // lanes tied at the largest (+0.0 and -0.0 are equal) the lowest
    // position is the first. k is at least 2.
    static std::size_t first_largest_blend(const double* score, std::size_t k) {
        const Doubles2 none = Doubles2{} - std::numeric_limits<double>::infinity();
        Doubles2 top0 = none, top1 = none;
        Positions2 at0{0, 1}, at1{2, 3}, first0{}, first1{};
        std::size_t t = 0;
        for (; t + 4 < k; t += 4) {
            const Doubles2 b0 = blend(load2(score + t), load2(score + t + 1));
            const Doubles2 b1 = blend(load2(score + t + 2), load2(score + t + 3));
            const Positions2 up0 = b0 > top0, up1 = b1 > top1;
            top0 = up0 ? b0 : top0;
            top1 = up1 ? b1 : top1;
            first0 = up0 ? at0 : first0;
            first1 = up1 ? at1 : first1;
            at0 += 4;
            at1 += 4;
        }
        double largest = -std::numeric_limits<double>::infinity();
        std::size_t first = 0;
        if (t > 0) {
            largest = top0[0];
            for (double v : {top0[1], top1[0], top1[1]}) largest = v > largest ? v : largest;
            first = k;
            const Doubles2 tops[2] = {top0, top1};
            const Positions2 firsts[2] = {first0, first1};
            for (int v = 0; v < 2; ++v)
                for (int j = 0; j < 2; ++j)
                    if (tops[v][j] == largest) first = std::min(first, std::size_t(firsts[v][j]));
        }
        // The rest in order, after every position of the lanes.
        for (; t + 1 < k; ++t) {
            const double b = blend(score[t], score[t + 1]);
            if (b > largest) {
                largest = b;
                first = t;
            }
        }
        return first;
    }

    // The first largest of the settles a run of k finite offers of one
    // direction makes (the pending candidate's, then each offer's but the
    // last), with the bin of the offer that makes it; the last offer
    // becomes the direction's pending candidate.
    struct RunBest {
        bool present = false;
        double blend = 0.0;
        Pending candidate;
        uint64_t settled_at = 0;
    };
    template <class Sums>
    static RunBest run_best(Pending& p, const double* score, const uint32_t* bin, Sums sums, std::size_t k) {
        RunBest best;
        if (k == 0) return best;
        if (p.present) best = RunBest{true, blend(p.score, score[0]), p, bin[0]};
        if (k > 1) {
            const std::size_t first = first_largest_blend(score, k);
            const double b = blend(score[first], score[first + 1]);
            // Later settles replace an earlier one only when strictly larger.
            if (!best.present || b > best.blend) {
                const auto [gl, hl] = sums(first);
                best = RunBest{true, b, Pending{true, score[first], bin[first], gl, hl}, bin[first + 1]};
            }
        }
        const auto [gl, hl] = sums(k - 1);
        p = Pending{true, score[k - 1], bin[k - 1], gl, hl};
        return best;
    }

    void settle(const Pending& p, double s, bool missing_left) {
        if (std::isfinite(s) && s > best_) {
            found_ = true;
            best_ = s;
            best_bin_ = p.bin;
            best_left_grad_ = p.left_grad;
            best_left_hess_ = p.left_hess;
            best_missing_left_ = missing_left;
        }
    }

    Pending pending_[2];
    bool found_ = false;
    double best_ = -std::numeric_limits<double>::infinity();
    uint64_t best_bin_ = 0;
    double best_left_grad_ = std::numeric_limits<double>::quiet_NaN();  // read once found_
    double best_left_hess_ = std::numeric_limits<double>::quiet_NaN();
    bool best_missing_left_ = true;
};

}  // namespace korvane
