/*
 * Turns per-class gradient and hessian sums into the gain of splitting a node in two. Histogram
 * bins are added one at a time to running left sums; these, the missing rows' sums and the node
 * totals then give both children's sums, once for each side the missing rows can take. A score is
 * computed from the children, and the gain subtracts the parent's score and the penalties from it.
 * Missing sums must be in place before the present sums are derived, and those before any sides
 * are filled.
 */
#include "multiclass/multi_partition_gain.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numeric/class_gain_batch.hpp"
#include "numeric/class_newton.hpp"

namespace korvane {

namespace {

// Floors of the shrink's denominators.
constexpr double SHRINK_FLOOR = 1e-12;

// The noise hash: golden-ratio and murmur-style odd multipliers.
constexpr uint64_t SEED_MULTIPLIER = 0x9E3779B97F4A7C15ull;
constexpr uint64_t FEATURE_MULTIPLIER = 0x517CC1B727220A95ull;
constexpr uint64_t MIX_MULTIPLIER = 0xBF58476D1CE4E5B9ull;

// A missing side below this hessian counts as empty.
constexpr double MISSING_HESS_FLOOR = 1e-12;

}  // namespace

// Resizing keeps old contents, so the sides must be filled before they are scored. Without the
// full hessian the probability and cross arrays get length zero.
void MultiSides::size_for(uint64_t k, bool full_hessian) {
    gl.resize(k);
    hl.resize(k);
    gr.resize(k);
    hr.resize(k);
    const uint64_t kp = full_hessian ? k : 0;
    pl.resize(kp);
    pr.resize(kp);
    cl.resize(kp * kp);
    cr.resize(kp * kp);
}

// Unlike the sides, these sums accumulate, so they must be zeroed before the first bin of a scan.
void MultiLeftSums::clear_for(uint64_t k, bool full_hessian) {
    const uint64_t kp = full_hessian ? k : 0;
    g.assign(k, 0.0);
    h.assign(k, 0.0);
    p.assign(kp, 0.0);
    c.assign(kp * kp, 0.0);
}

// Returns whether the bin held any nonzero value; on false the sums are unchanged. Gradients and
// hessians are laid out class by class with the given stride, probabilities and cross terms bin by
// bin.
bool MultiLeftSums::add_bin(uint64_t bin, uint64_t stride, std::span<const double> hist_grad,
                            std::span<const double> hist_hess, std::span<const double> hist_prob,
                            std::span<const double> hist_cross) {
    const uint64_t k = g.size();
    // Counts of nonzero values, branch-free so the loops stay vector loops.
    uint64_t nonzero = 0;
    for (uint64_t c_ = 0; c_ < k; ++c_) {
        const double dg = hist_grad[c_ * stride + bin], dh = hist_hess[c_ * stride + bin];
        g[c_] += dg;
        h[c_] += dh;
        nonzero += uint64_t(dg != 0.0) + uint64_t(dh != 0.0);
    }
    // An empty p, as clear_for leaves it without the full hessian, means the last two histograms
    // are not read.
    if (p.empty()) return nonzero > 0;
    const double* hp = hist_prob.data() + bin * k;
    for (uint64_t c_ = 0; c_ < k; ++c_) {
        p[c_] += hp[c_];
        nonzero += uint64_t(hp[c_] != 0.0);
    }
    const uint64_t kk = k * k;
    const double* hc = hist_cross.data() + bin * kk;
    double* cs = c.data();
    for (uint64_t j = 0; j < kk; ++j) {
        cs[j] += hc[j];
        nonzero += uint64_t(hc[j] != 0.0);
    }
    return nonzero > 0;
}

// Present sums are the node's totals less the missing rows' sums, so grad and hess must already
// hold the latter.
void MultiMissingSide::set_present(std::span<const double> node_grad,
                                   std::span<const double> node_hess) {
    const uint64_t k = grad.size();
    present_grad.resize(k);
    present_hess.resize(k);
    for (uint64_t c = 0; c < k; ++c) {
        present_grad[c] = node_grad[c] - grad[c];
        present_hess[c] = node_hess[c] - hess[c];
    }
}

// Pass 0 sends the missing rows left, any other pass right. With missing gradient 2, present 8 and
// left 3, pass 0 gives 5 and 5, the other pass 3 and 7.
void fill_pass_grad_sides(uint64_t k, const MultiMissingSide& miss, const double* left_g, int pass, double* gl,
                          double* gr) {
    for (uint64_t c = 0; c < k; ++c) {
        const double rest_g = miss.present_grad[c] - left_g[c];
        gl[c] = pass == 0 ? miss.grad[c] + left_g[c] : left_g[c];
        gr[c] = pass == 0 ? rest_g : rest_g + miss.grad[c];
    }
}

void fill_pass_class_sides(const MultiGainTerms& t, const MultiMissingSide& miss, const double* left_g,
                           const double* left_h, int pass, MultiSides& s) {
    const uint64_t k = t.k;
    fill_pass_grad_sides(k, miss, left_g, pass, s.gl.data(), s.gr.data());
    for (uint64_t c = 0; c < k; ++c) {
        const double rest_h = miss.present_hess[c] - left_h[c];
        s.hl[c] = pass == 0 ? miss.hess[c] + left_h[c] : left_h[c];
        s.hr[c] = pass == 0 ? rest_h : rest_h + miss.hess[c];
    }
}

void fill_pass_sides(const MultiGainTerms& t, const MultiMissingSide& miss,
                     const MultiLeftSums& left, int pass, MultiSides& s, bool class_sums_only) {
    const uint64_t k = t.k;
    fill_pass_class_sides(t, miss, left.g.data(), left.h.data(), pass, s);
    // With class_sums_only the probability and cross sides keep their earlier contents, so a
    // full-hessian score must not follow such a fill.
    if (!t.full_hessian || class_sums_only) return;
    for (uint64_t c = 0; c < k; ++c) {
        s.pl[c] = pass == 0 ? miss.prob[c] + left.p[c] : left.p[c];
        s.pr[c] = t.node_prob_sum[c] - s.pl[c];
    }
    for (uint64_t j = 0; j < k * k; ++j) {
        s.cl[j] = pass == 0 ? miss.cross[j] + left.c[j] : left.c[j];
        s.cr[j] = t.node_cross[j] - s.cl[j];
    }
}

namespace {

// Both sides' hessian totals, and whether each reaches min_child_weight.
bool admissible(const MultiGainTerms& t, const MultiSides& s, double& hls, double& hrs) {
    hls = 0.0;
    hrs = 0.0;
    for (uint64_t c = 0; c < t.k; ++c) {
        hls += s.hl[c];
        hrs += s.hr[c];
    }
    // The limit applies to the hessian summed over classes, not to each class. A NaN total fails
    // the comparison and rejects the split.
    return hls >= t.min_child_weight && hrs >= t.min_child_weight;
}

}  // namespace

bool multi_partition_admissible(const MultiGainTerms& t, const MultiSides& s) {
    double hls, hrs;
    return admissible(t, s, hls, hrs);
}

// Returns NaN for an inadmissible split; any ordered comparison with it is false, so a caller's
// greater-than test passes it over.
double multi_partition_score(const MultiGainTerms& t, MultiSides& s) {
    const uint64_t k = t.k;
    double hls, hrs;
    if (!admissible(t, s, hls, hrs)) return std::numeric_limits<double>::quiet_NaN();
    double score = 0.0;
    if (t.full_hessian) {
        double left, right;
        newton_gain_full_pair({std::span<const double>(s.gl).first(k), s.pl, s.cl},
                              {std::span<const double>(s.gr).first(k), s.pr, s.cr}, t.lambda, left, right);
        score = left + right;
    } else {
        // Per-class Newton scores G^2 / (H + lambda), no floor: a zero or
        // negative denominator gives a gain that is never accepted.
        for (uint64_t c = 0; c < k; ++c)
            score += s.gl[c] * s.gl[c] / (s.hl[c] + t.lambda) + s.gr[c] * s.gr[c] / (s.hr[c] + t.lambda);
    }
    return score;
}

double multi_partition_gain(const MultiGainTerms& t, MultiSides& s, double q_pessimism,
                            double q_audit, uint64_t hash) {
    return multi_partition_gain_scored(t, s, multi_partition_score(t, s), q_pessimism, q_audit, hash);
}

// The score must come from these same sides, since only admissibility is computed again here.
double multi_partition_gain_scored(const MultiGainTerms& t, const MultiSides& s, double score,
                                   double q_pessimism, double q_audit, uint64_t hash) {
    const uint64_t k = t.k;
    double hls, hrs;
    if (!admissible(t, s, hls, hrs)) return std::numeric_limits<double>::quiet_NaN();
    // A score of 20 against a parent of 12 with gamma 1 gives a gain of 3.
    double gain = 0.5 * (score - t.parent) - t.gamma;
    if (t.gain_penalty > 0.0) {
        // Variance penalty: the children's leaf variances beyond the parent's.
        double v = 0.0;
        for (uint64_t c = 0; c < k; ++c)
            v += 1.0 / (s.hl[c] + t.lambda) + 1.0 / (s.hr[c] + t.lambda) - 1.0 / (t.node_hess[c] + t.lambda);
        gain -= t.gain_penalty * 0.5 * v;
    }
    // The two shrinks chain: the second works on the first's result, and leaves it as it is once
    // that is zero or below.
    if (q_pessimism > 0.0) gain = log_count_shrink(gain, q_pessimism, hls, hrs, t.lambda);
    if (q_audit > 0.0) gain = log_count_shrink(gain, q_audit, hls, hrs, t.lambda);
    // Subtracted after the shrinks so that they do not scale it down.
    gain -= t.missing_penalty;
    // Noise scales only positive gains, so it cannot lift a rejected split above zero.
    if (t.random_strength > 0.0 && gain > 0.0) gain *= 1.0 + t.random_strength * gain_noise(hash);
    return gain;
}

// Scales the gain by m / (m + q), m being the smaller child's hessian, then subtracts q times a
// variance term. With g = 5, q = 1, a = b = 4 and lambda = 0 that is 5 * 4 / 5 - 0.1875 = 3.8125.
// Gains that are not finite and positive pass through, since scaling would bring a negative one
// nearer zero.
double log_count_shrink(double g, double q, double a, double b, double lambda) {
    if (!(std::isfinite(g) && g > 0.0)) return g;
    // fmin/fmax ignore a NaN operand.
    const double m = std::fmax(std::fmin(a, b), 0.0);
    const double excess = 0.5 * (1.0 / std::fmax(lambda + a, SHRINK_FLOOR) +
                                 1.0 / std::fmax(lambda + b, SHRINK_FLOOR) -
                                 1.0 / std::fmax(lambda + a + b, SHRINK_FLOOR));
    return g * m / std::fmax(m + q, SHRINK_FLOOR) - q * std::fmax(0.0, excess);
}

// Grows with the log of the number of candidates: p = 0.5 with 10 features and 20 partitions gives
// 0.5 * ln 200, about 2.65. The product is taken in doubles, so it cannot wrap, and the floor of 2
// keeps the log positive.
double pessimism_strength(double p, uint64_t n_features, uint64_t n_partitions) {
    if (!(p > 0.0)) return 0.0;
    const double count = static_cast<double>(std::max<uint64_t>(n_features, 1)) *
                         static_cast<double>(std::max<uint64_t>(n_partitions, 1));
    return p * std::log(std::fmax(count, 2.0));
}

// Counts the partitions alone; a single one is treated as two, giving a * ln 2 rather than zero.
double audit_strength(double a, uint64_t n_partitions) {
    if (!(a > 0.0)) return 0.0;
    return a * std::log(static_cast<double>(std::max<uint64_t>(n_partitions, 2)));
}

double gain_noise(uint64_t h) {
    uint64_t u = h ^ (h >> 32);
    u *= MIX_MULTIPLIER;
    u ^= u >> 32;
    // Reading the bits as signed and dividing by 2^63 puts the result in [-1, 1].
    return static_cast<double>(static_cast<int64_t>(u)) / 9223372036854775808.0;
}

// Unsigned arithmetic wraps by definition, so a seed and feature give the same base on every run.
uint64_t split_hash_base(uint64_t seed, uint64_t feature) {
    return (seed * SEED_MULTIPLIER + feature) * FEATURE_MULTIPLIER;
}

// Charged only when both missing and present rows carry hessian: a total of 8 with 2 missing costs
// 0.5 * ln 9, about 1.10, and with none missing nothing.
double missing_value_penalty(std::span<const double> node_hess, std::span<const double> miss_hess,
                             uint64_t k) {
    double total = 0.0, missing = 0.0;
    for (uint64_t c = 0; c < k; ++c) {
        total += node_hess[c];
        missing += miss_hess[c];
    }
    if (missing > MISSING_HESS_FLOOR && std::fmax(total - missing, 0.0) > MISSING_HESS_FLOOR)
        return 0.5 * std::log(1.0 + std::fmax(total, 0.0));
    return 0.0;
}

}  // namespace korvane
