/*
 * Searches one numeric feature for a middle run of bins worth splitting off from both ends
 * together. Per-bin sums become residuals against the node's mean slope, and the strongest
 * positive and negative residual runs are located in linear time. Only intervals whose ends lie
 * near those of such a run are then scored, with prefix sums giving each one's totals by
 * subtraction. Shape tests drop intervals whose outer sides disagree before the penalised gain is
 * worked out, and the winner is written as a bin mask.
 */
#include "split/interval_split.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "split/split_gain.hpp"

namespace korvane {

namespace {

// How far the ends of a residual run may move when candidate intervals are
// listed around it.
constexpr int64_t END_SLACK = 4;

// Both ends are inclusive, so a == e is a run of one bin.
struct Run {
    int64_t a = 0, e = 0;
    double sum = 0.0;
};

// Kadane over bins 1 .. n-2: the run with the largest (kMax) or smallest
// residual sum; the best is replaced only by a strictly better run.
template <bool kMax>
Run extreme_run(const std::vector<double>& r, int64_t n) {
    Run best{0, 0, kMax ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity()};
    double c = 0.0;
    int64_t start = 1;
    for (int64_t b = 1; b <= n - 2; ++b) {
        // A running sum that has fallen to zero or past it cannot help a later run, so the run
        // restarts at b. With n = 6 and interior residuals 2, -3, 4, 1 the maximum search restarts
        // at bin 3 and ends with a = 3, e = 4, sum 5.
        bool extend = kMax ? c > 0.0 : c < 0.0;
        if (extend) {
            c += r[b];
        } else {
            c = r[b];
            start = b;
        }
        if (kMax ? c > best.sum : c < best.sum) best = Run{start, b, c};
    }
    return best;
}

}  // namespace

SplitCandidate best_interval_split(const BinnedData& data, uint64_t f,
                                   std::span<const double> grad, std::span<const double> hess,
                                   uint64_t seed, double Gm, double Hm, double G, double H,
                                   double lambda, double l1, double gamma, double min_child_weight,
                                   double rho, double gain_penalty) {
    if (f >= data.bin_edges.size() || f >= data.is_categorical.size())
        throw std::logic_error("interval split: feature beyond the data");
    const int64_t n = static_cast<int64_t>(data.bin_edges[f].size());
    // Bins 0 and n - 1 always stay outside, so four bins are the fewest that leave two interior
    // ones.
    if (data.is_categorical[f] || n < 4) return empty_split_candidate(0);
    if (grad.size() < size_t(n) || hess.size() < size_t(n))
        throw std::logic_error("interval split: per-bin sums shorter than the feature's bins");

    // Residuals against the node's mean slope: an interval stands out when
    // its rows respond differently from both sides.
    const double slope = H - Hm > 1e-12 ? (G - Gm) / (H - Hm) : 0.0;
    std::vector<double> r(n);
    for (int64_t b = 0; b < n; ++b) r[b] = grad[b] - slope * hess[b];

    std::vector<Run> runs;
    Run hi = extreme_run<true>(r, n);
    // The finiteness test also drops the infinite starting sum, which survives when no residual
    // compares as better, as with NaN.
    bool have_max = hi.sum > 0.0 && std::isfinite(hi.sum);
    if (have_max) runs.push_back(hi);
    Run lo = extreme_run<false>(r, n);
    if (lo.sum < 0.0 && std::isfinite(lo.sum) && !(have_max && lo.a == hi.a && lo.e == hi.e))
        runs.push_back(lo);
    if (runs.empty()) return empty_split_candidate(0);

    // Each end moves within its slack, stays interior and keeps a <= e. A run 6..10 with n = 20
    // tries a from 2 to 10 and e from max(a, 6) to 14. The windows of the two runs can overlap,
    // and a repeated pair would inflate the candidate count used below.
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (const Run& run : runs)
        for (int64_t a = std::max<int64_t>(run.a - END_SLACK, 1);
             a <= std::min<int64_t>(run.a + END_SLACK, n - 2); ++a)
            for (int64_t e = std::max<int64_t>({a, run.e - END_SLACK, 1});
                 e <= std::min<int64_t>(run.e + END_SLACK, n - 2); ++e)
                if (std::find(pairs.begin(), pairs.end(), std::make_pair(a, e)) == pairs.end())
                    pairs.emplace_back(a, e);

    // Entry i sums the bins before i, so bins a..e total pg[e + 1] - pg[a].
    std::vector<double> pg(n + 1), ph(n + 1);
    pg[0] = 0.0;
    ph[0] = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        pg[i + 1] = pg[i] + grad[i];
        ph[i + 1] = ph[i] + hess[i];
    }

    // The count of candidates charged to the gain saturates instead of wrapping, since a wrapped
    // count would look like a small search.
    uint64_t n_cand;
    if (__builtin_mul_overflow(uint64_t(n), std::max<uint64_t>(pairs.size(), 2), &n_cand))
        n_cand = std::numeric_limits<uint64_t>::max();
    n_cand = std::max<uint64_t>(n_cand, 2);
    // With H = 200, Hm = 50 and min_child_weight = 1, each child needs a hessian of 20 and each
    // outer side 9.
    const double min_side = std::fmax(min_child_weight, 0.1 * std::fmax(H, 0.0));
    const double outer_min = std::fmax(min_child_weight, 0.06 * std::fmax(H - Hm, 0.0));
    const double miss_pen = missing_mass_penalty(H, Hm);
    const uint64_t noise_base = split_noise_base(f, seed);
    const double G_nm = G - Gm, H_nm = H - Hm;
    auto T = [&](double g) { return threshold_grad(g, l1); };
    auto value = [&](double g, double h) { return T(g) / (lambda + h); };
    auto term = [&](double g, double h) { return T(g) * T(g) / (lambda + h); };

    double best = -std::numeric_limits<double>::infinity();
    int64_t best_a = 0, best_e = 0;
    bool best_left = false;
    double best_gi = 0.0, best_hi = 0.0;
    for (auto [a, e] : pairs) {
        const double G_below = pg[a], H_below = ph[a];
        const double G_in = pg[e + 1] - pg[a], H_in = ph[e + 1] - ph[a];
        const double G_above = pg[n] - pg[e + 1], H_above = ph[n] - ph[e + 1];
        const double G_out = G_nm - G_in, H_out = H_nm - H_in;
        // Written as a negated condition so that NaN sums are rejected too.
        if (!(H_in > 1e-12 && H_below >= outer_min && H_above >= outer_min)) continue;
        // Both outer sides must deviate from the mean slope in the same direction.
        if (!((G_below - slope * H_below) * (G_above - slope * H_above) > 0.0 && H_out > 1e-12))
            continue;
        // Both outer sides must look alike, and unlike the interval.
        const double d_io = std::fabs(value(G_out, H_out) - value(G_in, H_in));
        if (!(d_io > 1e-12 &&
              std::fabs(value(G_above, H_above) - value(G_below, H_below)) <= 0.7 * d_io + 1e-12))
            continue;
        // A three-way split that explains clearly more is not an interval.
        const double s2 = term(G_in, H_in) + term(G_out, H_out);
        const double s3 = term(G_below, H_below) + term(G_in, H_in) + term(G_above, H_above);
        const double s0 = T(G_nm) * T(G_nm) / (H_nm + lambda);
        // With s0 = 10 and s2 = 20, s3 may reach about 22 before the interval is refused.
        if (std::fmax(s3 - s2, 0.0) > 0.2 * std::fmax(s2 - s0, 0.0) + 1e-12) continue;

        // The interval is the left child, so missing rows counted inside it are rows that go left.
        for (bool missing_inside : {false, true}) {
            const double GI = missing_inside ? G_in + Gm : G_in;
            const double HI = missing_inside ? H_in + Hm : H_in;
            const double GO = missing_inside ? G_out : G_out + Gm;
            const double HO = missing_inside ? H_out : H_out + Hm;
            if (!(HI >= min_side && HO >= min_side)) continue;
            double g = newton_gain(G, H, GI, HI, GO, HO, lambda, l1, gamma);
            g = variance_penalty(g, HI, HO, H, lambda, gain_penalty);
            if (data.split_pessimism > 0.0)
                g = pessimism_shrink(g, HI, HO, H, lambda,
                                     pessimism_strength(data.split_pessimism, data.n_features, n_cand));
            g = contrast_penalised_gain(data, f, n_cand, g, GI, HI, GO, HO, lambda, l1);
            g -= miss_pen;
            // Noise scales only positive gains, and comes after every penalty. Its index is
            // distinct for each candidate because e < n: with n = 20, a = 3, e = 7 it adds 134, or
            // 135 with missing inside, so the draw does not depend on visiting order.
            if (rho > 0.0 && g > 0.0) {
                uint64_t u = noise_base + 2 * (uint64_t(a) * uint64_t(n) + uint64_t(e)) +
                             (missing_inside ? 1u : 0u);
                g = (rho * split_noise(u) + 1.0) * g;
            }
            // Strict comparison keeps the earlier candidate on ties.
            if (std::isfinite(g) && g > best) {
                best = g;
                best_a = a;
                best_e = e;
                best_left = missing_inside;
                best_gi = GI;
                best_hi = HI;
            }
        }
    }
    // Only a non-finite best means no candidate passed; a zero or negative gain is still returned.
    if (!std::isfinite(best)) return empty_split_candidate(0);

    SplitCandidate c = empty_split_candidate(f);
    c.gain = best;
    c.bin = 0;
    c.is_cat_split = true;
    c.missing_goes_left = best_left;
    c.left_grad_sum = best_gi;
    c.left_hess_sum = best_hi;
    // The mask ends at the word holding best_e. An interval 62..65 takes two words, with bits 62
    // and 63 in the first and 0 and 1 in the second.
    c.cat_left_mask.assign(uint64_t(best_e) / 64 + 1, 0);
    for (int64_t b = best_a; b <= best_e; ++b) c.cat_left_mask[b / 64] |= uint64_t{1} << (b % 64);
    return c;
}

}  // namespace korvane
